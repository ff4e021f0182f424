// Where a registered tag goes into an HTML page, found without reading the
// page whole.
#include "serve/page_tag.h"

#include <string.h>

#include "core/text.h"

int page_tag_goes_into(const server_context *server, list_item type) {
    static const char html[] = "text/html";
    const int n = sizeof html - 1;
    return server->page_tag.tag != nullptr && type.ptr != nullptr && type.len >= n &&
           ascii_ncasecmp(type.ptr, html, n) == 0 &&
           (type.len == n || type.ptr[n] == ';' || type.ptr[n] == ' ');
}

namespace {

const char body_end[] = "</body";
const size_t body_end_length = sizeof body_end - 1;
// "</body" and the byte that must follow it.
const size_t match_length = body_end_length + 1;
enum { SCAN_BLOCK = 8192 };

int ends_tag_name(char c) {
    return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

int matches_at(const char *p) {
    return ascii_ncasecmp(p, body_end, body_end_length) == 0 && ends_tag_name(p[body_end_length]);
}

// The last match that starts before `limit` and lies wholly in the bytes;
// -1 when there is none.
long long last_match(const char *bytes, size_t length, size_t limit) {
    if (length < match_length || limit == 0) return -1;
    size_t start = length - match_length;
    if (start >= limit) start = limit - 1;
    for (size_t p = start + 1; p-- > 0;) {
        if (bytes[p] == '<' && matches_at(bytes + p)) return (long long)p;
    }
    return -1;
}

}  // namespace

size_t script_insertion_offset(const char *bytes, size_t length) {
    long long at = last_match(bytes, length, length);
    return at < 0 ? length : (size_t)at;
}

int64_t file_script_insertion_offset(qv_file *file, int64_t size) {
    // Each block reaches a few bytes into the one after it, so a tag that
    // straddles two blocks is still seen whole.
    char block[SCAN_BLOCK + match_length];
    int64_t cursor = size;
    while (cursor > 0) {
        int64_t low = cursor > SCAN_BLOCK ? cursor - SCAN_BLOCK : 0;
        int64_t high = cursor + (int64_t)match_length - 1;
        if (high > size) high = size;
        size_t want = (size_t)(high - low);
        if (platform_read_file(file, low, block, (long)want) != (long)want) return size;
        long long at = last_match(block, want, (size_t)(cursor - low));
        if (at >= 0) return low + at;
        cursor = low;
    }
    return size;
}
