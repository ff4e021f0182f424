// The parts of the WebDAV methods that more than one of them needs.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "http/request_body.h"
#include "serve/folder_scan.h"
#include "dav/webdav.h"
#include "dav/write_place.h"
#include "core/internal.h"
#include "http/connection.h"
#include "auth/digest.h"
#include "serve/path_mapping.h"
#include "http/output.h"
#include "core/text.h"
#include "dav/xml_check.h"

namespace {

// Holds the steps that WebDAV writes and listings have in common. A write can pass its mapped path
// through the refuse_ guards, fill a temporary file claimed beside the target, close it with
// finish_file and turn a failed system call into a status with status_of_error. Listings collect
// XML in a dav_text; its failure flag may be left to send_multistatus, which turns it into a 500
// and frees the text either way. The only state kept from one call to the next is the atomic
// counter behind the temporary names.
enum { TEMP_NAME_PART = 64, TEMP_ATTEMPTS = 16 };

const char temp_tag[] = QV_TEMP_TAG;

// The counter is shared by all threads, so calls within one clock tick, even for one connection,
// still differ in what they mix in.
unsigned long long temp_name_seed(const connection *conn) {
    static std::atomic<unsigned long long> sequence{0};
    unsigned long long x =
        (unsigned long long)std::chrono::steady_clock::now().time_since_epoch().count();
    x ^= (unsigned long long)(uintptr_t)conn << 16;
    x ^= sequence.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
    x ^= (unsigned long long)time(nullptr) << 32;
    // Mix the bits so that neighbouring seeds give unrelated names.
    x ^= x >> 33;
    // A shift-xor and an odd multiplier can both be undone modulo 2^64, so the mixing never makes
    // two different seeds equal.
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// Length of at most `limit` bytes of name that does not end inside a UTF-8
// sequence, so the Windows build can still convert the temporary name.
size_t utf8_prefix_length(const char *name, size_t limit) {
    size_t len = strlen(name);
    if (len <= limit) return len;
    // name[len] is the first byte cut off; while it is a continuation byte (10xxxxxx), the cut
    // would split a character. With a limit of 64 and a three-byte character at bytes 62 to 64,
    // the length steps back to 62.
    len = limit;
    while (len > 0 && ((unsigned char)name[len] & 0xC0) == 0x80) len--;
    return len;
}

// Tries fresh temporary names beside the target until `claim` takes one
// (0) or fails for another reason than the name being taken.
template <typename Claim>
int claim_temp_name(connection *conn, const char *target, char temp[QV_PATH_MAX], Claim claim) {
    // Two backward scans split the target: past trailing separators to `end`, then to the start of
    // the last name. "/srv/dav/x/" gives end 10 and folder_len 9, so the folder part keeps its
    // separator.
    size_t folder_len = strlen(target);
    while (folder_len > 0 && platform_is_separator(target[folder_len - 1])) folder_len--;
    size_t end = folder_len;
    while (folder_len > 0 && !platform_is_separator(target[folder_len - 1])) folder_len--;
    char name[QV_PATH_MAX];
    bounded_copy(name, sizeof name, target + folder_len);
    name[end - folder_len] = '\0';
    size_t name_len = utf8_prefix_length(name, TEMP_NAME_PART);
    const size_t decoration = 1 + sizeof temp_tag - 1 + 16;  // dots, tag and random digits
    if (folder_len + name_len + decoration >= QV_PATH_MAX) name_len = 0;  // deep paths: short name
    // Even without the target's name the folder may leave too little room; snprintf would then cut
    // off random digits, so this fails first.
    if (folder_len + name_len + decoration >= QV_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; attempt++) {
        snprintf(temp, QV_PATH_MAX, "%.*s.%.*s%s%016llx", (int)folder_len, target, (int)name_len,
                 name, temp_tag, temp_name_seed(conn));
        // `claim` must leave errno set when it fails, since only EEXIST leads to another attempt.
        // When every attempt meets a taken name, the caller gets -1 with EEXIST.
        if (claim(temp) == 0) return 0;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

void copy_error_text(char out[DAV_ERROR_TEXT_SIZE]) {
    bounded_copy(out, DAV_ERROR_TEXT_SIZE, platform_error_text());
}

void read_away_refused_body(connection *conn) {
    if (!request_body_complete(conn)) read_away_body_within(conn, REFUSED_BODY_LIMIT);
}

int refuse_password_file(connection *conn, const char *path) {
    // Letting a writer replace a password file would let it hand out write
    // access; the file systems of macOS and Windows ignore case.
    if (!is_password_file(path, 1)) return 0;
    return refuse_forbidden(conn);
}

int refuse_hidden_target(connection *conn, const char *path) {
    // "x.bak/" is hidden as x.bak is.
    char name[QV_PATH_MAX];
    bounded_copy(name, sizeof name, path);
    cut_trailing_separators(name);
    if (!is_hidden_path(conn, name)) return 0;
    return refuse_forbidden(conn);
}

// Only the last name is judged, so a '/' at the end changes nothing and a folder higher up does
// not count.
int refuse_temp_name(connection *conn, const char *path) {
    char name[QV_PATH_MAX];
    bounded_copy(name, sizeof name, path);
    size_t length = cut_trailing_separators(name);
    while (length > 0 && !platform_is_separator(name[length - 1])) length--;
    if (!is_temp_name(name + length)) return 0;
    return refuse_forbidden(conn);
}

// Lines the uri up with the path's end and compares bytes, a '/' in the uri matching any platform
// separator. "/srv/www/a/b.txt" with "/a/b.txt" leaves 16 - 8 = 8, which is "/srv/www". A uri of
// nothing but slashes takes nothing off.
size_t served_part_length(const char *path, const char *uri) {
    size_t path_length = strlen(path), uri_length = strlen(uri);
    while (path_length > 0 && platform_is_separator(path[path_length - 1])) path_length--;
    while (uri_length > 0 && uri[uri_length - 1] == '/') uri_length--;
    if (uri_length > path_length) return path_length;
    const char *tail = path + path_length - uri_length;
    for (size_t i = 0; i < uri_length; i++) {
        char a = tail[i], b = uri[i];
        if (a != b && !(platform_is_separator(a) && b == '/')) return path_length;
    }
    return path_length - uri_length;
}

size_t served_base(const char *folder, int folder_length, const char *path, const char *uri) {
    if (folder != nullptr && strncmp(path, folder, (size_t)folder_length) == 0)
        return (size_t)folder_length;
    size_t length = served_part_length(path, uri);
    // An uncut length has two causes: the names differ, or the uri is only slashes and stands for
    // the served folder itself. strspn tells them apart.
    if (length < strlen(path) || uri[strspn(uri, "/")] == '\0') return length;
    // A uri that the path does not end with: the folder that holds the last
    // name stands for the served folder, as nothing tells where that ends.
    while (length > 0 && platform_is_separator(path[length - 1])) length--;
    while (length > 0 && !platform_is_separator(path[length - 1])) length--;
    // Drops the separator too: "/data/x/f.txt" with the uri "/other.txt" is scanned back to 8 and
    // gives 7, "/data/x".
    return length > 0 ? length - 1 : 0;
}

// A null uri is passed as an empty one, for which the whole path becomes the base unless
// write_folder matches first.
size_t write_base_of(connection *conn, const char *path) {
    return served_base(conn->write_folder, conn->write_folder_length, path,
                       conn->request.uri ? conn->request.uri : "");
}

// Works on the text alone: "/a//./b/" becomes "/a/b" and "./" becomes ".", while ".." is copied
// like a name and not resolved.
void comparable_path(const char *path, char out[QV_PATH_MAX]) {
    size_t o = 0;
    const char *p = path;
    int absolute = platform_is_separator(*p);
    if (absolute) out[o++] = '/';
    while (*p != '\0') {
        while (platform_is_separator(*p)) p++;
        const char *end = p;
        while (*end != '\0' && !platform_is_separator(*end)) end++;
        size_t length = (size_t)(end - p);
        int dot = length == 1 && p[0] == '.';
        // The 2 leaves room for a joining '/' and the terminator.
        if (length > 0 && !dot && o + length + 2 < QV_PATH_MAX) {
            if (o > 0 && out[o - 1] != '/') out[o++] = '/';
            memcpy(out + o, p, length);
            o += length;
        }
        p = end;
    }
    if (o == 0) out[o++] = absolute ? '/' : '.';
    out[o] = '\0';
}

void send_empty_answer(connection *conn, int status, const char *reason) {
    send_tagged_empty_answer(conn, status, reason, "");
}

void send_tagged_empty_answer(connection *conn, int status, const char *reason,
                              const char *tag_line) {
    response_head head;
    start_response_head(&head, status, reason);
    if (tag_line[0] != '\0') add_head_line(&head, "%s", tag_line);
    add_length_line(&head, 0);
    conn->response_status = status;
    add_head_line(&head, "Connection: %s", connection_header_value(conn));
    send_response_head(conn, &head);
}

// Errors not listed become 500, among them the EEXIST left when the attempts at a temporary name
// run out.
int status_of_error(int error) {
    switch (error) {
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return 507;
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:  // a folder of the way became a link
            return 403;
        case ENOENT:
        case ENOTDIR:
            return 409;
        default:
            return 500;
    }
}

int refuse_request(connection *conn, int status, const char *text) {
    send_error_page(conn, status, reason_of_status(status), "%s", text);
    return 0;
}

FILE *create_temp_file(connection *conn, qv_folder *folder, const char *target,
                       char temp[QV_PATH_MAX]) {
    FILE *file = nullptr;
    // The lambda hands the open file out through the captured `file`. It passes only the last
    // name, to be taken within the held folder.
    int claimed = claim_temp_name(conn, target, temp, [&file, folder](const char *name) {
        file = platform_folder_create_file(folder, last_path_name(name));
        return file ? 0 : -1;
    });
    return claimed == 0 ? file : nullptr;
}

// The rename itself is the claim, so a name in use has to make the move fail with EEXIST for the
// loop to try another.
int move_aside(connection *conn, qv_folder *folder, const char *target, char aside[QV_PATH_MAX]) {
    const char *name = last_path_name(target);
    return claim_temp_name(conn, target, aside, [folder, name](const char *temp) {
        return platform_folder_move(folder, name, folder, last_path_name(temp), 0);
    });
}

// fclose runs even after a failed flush, since the handle must be released, and it can report an
// error of its own. The pointer is dead afterwards, whatever is returned.
int finish_file(FILE *file) {
    int failed = fflush(file) != 0 || ferror(file);
    if (fclose(file) != 0) failed = 1;
    return failed ? -1 : 0;
}

const percent_rule dav_href_rule = {"-._~/", 1};

// Formats twice: once into nothing to measure, then into the grown buffer. The measuring pass uses
// up its argument list, hence the copy. `length` leaves out the terminator, so the next text
// overwrites it.
void dav_text_add(dav_text *text, const char *format, ...) {
    if (text->failed) return;
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        text->failed = 1;
    } else {
        grow_text(text, (size_t)n + 1);
        if (!text->failed) {
            vsnprintf(text->bytes + text->length, text->capacity - text->length, format, ap);
            text->length += (size_t)n;
        }
    }
    va_end(ap);
}

void dav_text_add_href(dav_text *text, const char *uri) {
    size_t length = strlen(uri);
    // Each byte can become three ("%20" for a blank), so the worst case is reserved up front.
    grow_text(text, 3 * length + 1);
    if (text->failed) return;
    text->length += percent_encode(uri, length, &dav_href_rule, text->bytes + text->length,
                                   text->capacity - text->length, nullptr);
}

void dav_text_free(dav_text *text) { grown_text_free(text); }

void uri_key(const char *uri, char key[QV_PATH_MAX]) {
    bounded_copy(key, QV_PATH_MAX, uri);
    cut_trailing_separators(key);
}

// The byte after the shared prefix decides: "/a/b" is below "/a", but "/ab" is not. The last test
// serves an outer uri that ends in '/', such as "/".
int uri_same_or_below(const char *inner, const char *outer) {
    size_t n = strlen(outer);
    if (strncmp(inner, outer, n) != 0) return 0;
    return inner[n] == '\0' || inner[n] == '/' || (n > 0 && outer[n - 1] == '/');
}

// The '>' that closes the start tag `p` is in (quotes may hold a '>'), or
// the text's end.
static const char *start_tag_close(const char *p) {
    // Remembers which quote opened the value, so the other kind inside it is plain text: in
    // a="it's>" only the second '"' ends it.
    char quote = 0;
    for (; *p != '\0' && (quote != 0 || *p != '>'); p++) {
        if (quote == 0 && (*p == '"' || *p == '\''))
            quote = *p;
        else if (quote == *p)
            quote = 0;
    }
    return p;
}

const char *xml_element_end(const char *content) {
    // Counts the child elements still open; an end tag met at 0 is the element's own. In
    // "x<b>y</b></a>" the depth goes to 1, back to 0, and "</a>" is returned. Comments, CDATA and
    // processing instructions are jumped over, as a '<' in them is no tag.
    int depth = 0;
    for (const char *p = strchr(content, '<'); p != nullptr; p = strchr(p + 1, '<')) {
        if (strncmp(p, "<!--", 4) == 0) {
            p = strstr(p, "-->");
        } else if (strncmp(p, "<![CDATA[", 9) == 0) {
            p = strstr(p, "]]>");
        } else if (p[1] == '?') {
            p = strstr(p, "?>");
        } else if (p[1] == '/') {
            if (depth-- == 0) return p;
        } else {
            const char *q = start_tag_close(p + 1);
            if (*q == '\0') return nullptr;
            if (q[-1] != '/') depth++;
            p = q;
        }
        // A construct that is never closed ends the search here, before the loop step would use
        // the null pointer.
        if (p == nullptr) return nullptr;
    }
    return nullptr;
}

void add_declarations(dav_text *out, const char *name, const char *except) {
    const char *close = strchr(name, '>');
    for (const char *p = name; close != nullptr && p < close;) {
        const char *at = strstr(p, "xmlns");
        if (at == nullptr || at > close) return;
        const char *eq = strchr(at, '=');
        if (eq == nullptr || (eq[1] != '"' && eq[1] != '\'')) return;
        const char *end = strchr(eq + 2, eq[1]);
        if (end == nullptr) return;
        // The same prefix declared where the text goes would be a second
        // attribute of one name.
        char attribute[128];
        // The leading blank and the '=' make the whole name count: " xmlns:a=" is not found in "
        // xmlns:ab=".
        snprintf(attribute, sizeof attribute, " %.*s=", (int)(eq - at), at);
        const char *except_close = except ? strchr(except, '>') : nullptr;
        const char *taken = except ? strstr(except, attribute) : nullptr;
        // A match beyond the other tag's '>' belongs to later text and does not count.
        if (taken == nullptr || (except_close != nullptr && taken > except_close))
            dav_text_add(out, " %.*s", (int)(end + 1 - at), at);
        // The '>' found earlier lay inside this quoted value, so the tag's end is looked for again
        // after it.
        if (end > close) close = strchr(end, '>');
        p = end + 1;
    }
}

const char *xml_start_tag_end(const xml_element *element) {
    // Starting right after the name puts the scan outside any quotes, as start_tag_close needs.
    const char *p = start_tag_close(element->local + element->local_len);
    if (*p != '>' || p[-1] == '/') return nullptr;
    return p + 1;
}

void dav_text_add_empty_property(dav_text *text, const xml_element *name) {
    // The prefix d is bound by the opening that send_multistatus puts around the text, so only
    // other names need a declaration of their own.
    if (xml_text_is(name->ns, name->ns_len, "DAV:")) {
        dav_text_add(text, "<d:%.*s/>", name->local_len, name->local);
    } else if (name->ns_len == 0) {
        dav_text_add(text, "<%.*s xmlns=\"\"/>", name->local_len, name->local);
    } else {
        // The namespace is copied as it was written, with its own quotes, so
        // that its references stay valid as they are.
        dav_text_add(text, "<p:%.*s xmlns:p=%c%.*s%c/>", name->local_len, name->local,
                     name->ns_quote, name->ns_len, name->ns, name->ns_quote);
    }
}

void send_multistatus(connection *conn, dav_text *responses) {
    static const char opening[] =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n";
    static const char closing[] = "</d:multistatus>\n";
    // Checked before the head is sent, while the status can still be 500.
    if (responses->failed) {
        dav_text_free(responses);
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
        return;
    }
    // Must equal the bytes of the three sends below; each "- 1" leaves out a literal's terminator.
    size_t length = sizeof opening - 1 + responses->length + sizeof closing - 1;
    response_head head;
    start_response_head(&head, 207, "Multi-Status");
    add_head_line(&head, "Content-Type: text/xml; charset=utf-8");
    add_length_line(&head, (int64_t)length);
    conn->response_status = 207;
    add_head_line(&head, "Connection: %s", connection_header_value(conn));
    send_response_head(conn, &head);
    send_body(conn, opening, (int64_t)sizeof opening - 1);
    if (responses->length > 0) send_body(conn, responses->bytes, (int64_t)responses->length);
    send_body(conn, closing, (int64_t)sizeof closing - 1);
    dav_text_free(responses);
}
