// The request head, split in place. Whatever a proxy in front of us could
// read differently is refused rather than guessed at: a lone CR, a field
// line without its colon or with a blank before it, a folded line, a
// second Host, fields past the ones we keep. One pass finds the end and the
// bad bytes; a second cuts the lines, with a table for the byte classes.
#include <string.h>

#include "net/request_head.h"
#include "core/internal.h"
#include "core/methods.h"
#include "core/text.h"

namespace {

enum { BYTE_TARGET = 1, BYTE_HOST = 2, BYTE_HEX = 4 };

constexpr int in(const char *set, int c) {
    for (; *set != '\0'; set++) {
        if (*set == c) return 1;
    }
    return 0;
}

constexpr byte_set make_classes() {
    byte_set t{};
    for (int c = 0; c < 256; c++) {
        int alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        int hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        int bits = 0;
        if ((c > 0x20 && c < 0x7f) || c >= 0x80) bits |= BYTE_TARGET;
        if (alnum || in("-._~!$&'()*+,;=", c)) bits |= BYTE_HOST;
        if (hex) bits |= BYTE_HEX;
        t.has[c] = (unsigned char)bits;
    }
    return t;
}

// Each byte's classes as bits.
constexpr byte_set classes = make_classes();

inline int is_a(char c, int kind) { return classes.has[(unsigned char)c] & kind; }

int refuse(head_refusal *refusal, int status, const char *message) {
    if (refusal != nullptr) {
        refusal->status = status;
        refusal->message = message;
    }
    return -1;
}

int scan_head_from(const unsigned char *b, int length, int p) {
    for (; p < length - 1; p++) {
        unsigned char c = b[p];
        if (c >= 32 && c != 127) continue;
        if (c == '\n') {
            if (b[p + 1] == '\n') return p + 2;
            if (b[p + 1] == '\r' && p + 2 < length && b[p + 2] == '\n') return p + 3;
        } else if (c == '\r') {
            if (b[p + 1] != '\n') return -1;
        } else if (c != '\t') {
            return -1;
        }
    }
    return 0;
}

// Terminates the line at p where its CR LF or LF is (*stop); the next
// line's start.
char *cut_line(char *p, char *end, char **stop) {
    char *lf = static_cast<char *>(memchr(p, '\n', (size_t)(end - p)));
    if (lf == nullptr) lf = end - 1;  // never: the head ends in LF
    *lf = '\0';
    *stop = lf;
    if (lf > p && lf[-1] == '\r') {
        lf[-1] = '\0';
        *stop = lf - 1;
    }
    return lf + 1;
}

int is_version(const char *text) {
    return strncmp(text, "HTTP/", 5) == 0 && text[5] >= '0' && text[5] <= '9' && text[6] == '.' &&
           text[7] >= '0' && text[7] <= '9' && text[8] == '\0';
}

// method SP target SP version, each separated by exactly one blank.
int parse_request_line(char *line, request_record *r, head_refusal *refusal) {
    char *p = line;
    while (is_token_byte(*p)) p++;
    if (p == line || *p != ' ') return refuse(refusal, 400, "Bad request line");
    *p++ = '\0';
    char *target = p;
    while (is_a(*p, BYTE_TARGET)) p++;
    if (p > target && *p == '\0') return refuse(refusal, 400, "Request line without a version");
    if (p == target || *p != ' ') return refuse(refusal, 400, "Bad request line");
    *p++ = '\0';
    if (!is_version(p)) return refuse(refusal, 400, "Bad HTTP version");
    r->method = line;
    r->uri = target;
    r->version = p + 5;
    return 1;
}

// name ":" OWS value OWS, the name a token right up to its colon.
int parse_field_line(char *line, char *stop, header_field *field) {
    char *p = line;
    while (is_token_byte(*p)) p++;
    if (p == line || *p != ':') return 0;
    *p++ = '\0';
    while (*p == ' ' || *p == '\t') p++;
    char *last = stop;
    while (last > p && (last[-1] == ' ' || last[-1] == '\t')) last--;
    *last = '\0';
    field->name = line;
    field->value = p;
    return 1;
}

int is_host_name(const char *name) {
    return (name[0] | 0x20) == 'h' && ascii_casecmp(name, "Host") == 0;
}

int is_host_span(const char *p, const char *end) {
    if (p < end && *p == '[') {
        const char *close = static_cast<const char *>(memchr(p, ']', (size_t)(end - p)));
        if (close == nullptr || close == p + 1) return 0;
        for (p++; p < close; p++) {
            if (!is_a(*p, BYTE_HEX) && *p != ':' && *p != '.') return 0;
        }
        p++;
    } else {
        while (p < end && *p != ':') {
            if (*p == '%') {
                if (end - p < 3 || !is_a(p[1], BYTE_HEX) || !is_a(p[2], BYTE_HEX)) return 0;
                p += 3;
            } else if (is_a(*p, BYTE_HOST)) {
                p++;
            } else {
                return 0;
            }
        }
    }
    if (p < end && *p == ':') {
        for (p++; p < end && *p >= '0' && *p <= '9';) p++;
    }
    return p == end;
}

// The length of "http://" or "https://" (any case) at the start of target.
size_t absolute_prefix(const char *target) {
    if (ascii_ncasecmp(target, "http://", 7) == 0) return 7;
    if (ascii_ncasecmp(target, "https://", 8) == 0) return 8;
    return 0;
}

// "http://authority/path?query": the authority moves to the front of the
// target, the path (a "/" when there is none) stays where it is. The
// authority, or null when it names no host.
char *take_absolute_form(request_record *r, size_t prefix) {
    char *target = r->uri;
    char *authority = target + prefix;
    size_t length = strcspn(authority, "/?");
    char *rest = authority + length;
    if (length == 0 || authority[0] == ':' || !is_host_span(authority, rest)) return nullptr;
    memmove(target, authority, length);
    target[length] = '\0';
    // The prefix freed at least seven bytes between the two.
    if (*rest != '/') *--rest = '/';
    r->uri = rest;
    return target;
}

int settle_target_and_host(request_record *r, header_field *host, int hosts,
                           head_refusal *refusal) {
    if (hosts > 1) return refuse(refusal, 400, "More than one Host");
    if (hosts == 0 && strcmp(r->version, "1.1") == 0) return refuse(refusal, 400, "No Host");
    if (host != nullptr && !is_host_value(host->value)) return refuse(refusal, 400, "Invalid Host");
    size_t prefix = absolute_prefix(r->uri);
    if (prefix == 0) return 1;
    char *authority = take_absolute_form(r, prefix);
    if (authority == nullptr) return refuse(refusal, 400, "Invalid authority in the target");
    // What the target names wins over the Host line.
    if (host != nullptr) host->value = authority;
    return 1;
}

}  // namespace

int request_head_length(const char *bytes, int length) {
    return scan_head_from(reinterpret_cast<const unsigned char *>(bytes), length, 0);
}

int scan_request_head(const char *bytes, int length, int *scanned) {
    // A position within two bytes of the old end may complete an ending
    // only now; everything before it was looked at already.
    int from = *scanned > 2 ? *scanned - 2 : 0;
    int result = scan_head_from(reinterpret_cast<const unsigned char *>(bytes), length, from);
    *scanned = length;
    return result;
}

int is_host_value(const char *text) { return is_host_span(text, text + strlen(text)); }

int parse_request_head(char *bytes, int length, request_record *request, head_refusal *refusal) {
    int n = request_head_length(bytes, length);
    if (n < 0) return refuse(refusal, 400, "Control byte or lone CR in the head");
    if (n == 0) return 0;
    request->method = request->uri = request->version = nullptr;
    request->auth_user = nullptr;
    request->header_count = 0;

    char *end = bytes + n;
    char *line = bytes;
    char *stop;
    char *next = cut_line(line, end, &stop);
    // One empty line may come first: some clients end a body with one more.
    if (line[0] == '\0') {
        line = next;
        next = cut_line(line, end, &stop);
    }
    if (parse_request_line(line, request, refusal) < 0) return -1;
    int hosts = 0;
    header_field *host = nullptr;
    for (line = next; line < end; line = next) {
        next = cut_line(line, end, &stop);
        if (line[0] == '\0') break;  // the empty line that ends the head
        if (request->header_count == MAX_REQUEST_HEADERS)
            return refuse(refusal, 431, "Too many header fields");
        header_field *field = &request->headers[request->header_count];
        if (!parse_field_line(line, stop, field))
            return refuse(refusal, 400, "Bad header field line");
        request->header_count++;
        if (is_host_name(field->name)) {
            hosts++;
            host = field;
        }
    }
    return settle_target_and_host(request, host, hosts, refusal) > 0 ? n : -1;
}

head_refusal oversized_head_refusal(const char *bytes, int length) {
    if (memchr(bytes, '\n', (size_t)length) != nullptr)
        return head_refusal{431, "Request head too large"};
    const char *p = bytes;
    const char *end = bytes + length;
    while (p < end && is_token_byte(*p)) p++;
    if (p > bytes && p < end && *p == ' ') return head_refusal{414, "Request target too long"};
    return head_refusal{400, "Bad request line"};
}

namespace {

// What the raw head says of its body, found in one pass over its lines:
// whether it names a transfer coding or an Expect, and its Content-Length
// lines (the value behind the colon of the last one).
struct raw_framing {
    int codings, expects, lengths;
    const char *length_value;
    const char *length_end;  // the end of that value's line
};

int line_is_named(const char *line, const char *end, const char *name) {
    size_t n = strlen(name);
    return (size_t)(end - line) > n && line[n] == ':' && ascii_ncasecmp(line, name, n) == 0;
}

raw_framing read_raw_framing(const char *bytes, int length) {
    raw_framing f = {};
    for (const char *line = bytes; line < bytes + length;) {
        const char *end = (const char *)memchr(line, '\n', (size_t)(bytes + length - line));
        if (end == nullptr) end = bytes + length;
        if (line_is_named(line, end, "transfer-encoding")) f.codings++;
        if (line_is_named(line, end, "expect")) f.expects++;
        if (line_is_named(line, end, "content-length")) {
            f.lengths++;
            f.length_value = line + strlen("content-length") + 1;
            f.length_end = end;
        }
        line = end + 1;
    }
    return f;
}

int is_blank(char c) { return c == ' ' || c == '\t'; }

// The WebDAV methods read their body before they answer; the others are
// answered first (a POST gets its file, its body read away after), and
// a client may send the body only once it has the answer.
int reads_body_first(const char *bytes, int head_length) {
    const char *p = bytes, *end = bytes + head_length;
    while (p < end && (*p == '\r' || *p == '\n')) p++;
    char method[16];
    size_t n = 0;
    while (p + n < end && p[n] != ' ' && n + 1 < sizeof method) {
        method[n] = p[n];
        n++;
    }
    method[n] = '\0';
    return kind_of_method(method) == METHOD_WEBDAV;
}

}  // namespace

int body_bytes_to_wait_for(const char *bytes, int head_length) {
    if (!reads_body_first(bytes, head_length)) return 0;
    raw_framing f = read_raw_framing(bytes, head_length);
    if (f.codings > 0 || f.expects > 0 || f.lengths != 1) return 0;
    const char *value = f.length_value, *end = f.length_end;
    while (value < end && is_blank(*value)) value++;
    while (end > value && (is_blank(end[-1]) || end[-1] == '\r')) end--;
    int length = plain_decimal(value, end, REQUEST_BUFFER_SIZE);
    if (length < 0) return 0;
    return head_length + length <= REQUEST_BUFFER_SIZE ? length : 0;
}
