// Translating between a stream's fields and the HTTP/1.1 heads that the
// request path reads and writes.
#include <stdio.h>
#include <string.h>

#include "http2/http2_messages.h"

// Fields that speak of one hop's connection; HTTP/2 has no place for them
// on the way in nor on the way out.
static const char *const connection_fields[] = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
};

// The length decides first, so "hostname" does not match "host", and `name` needs no closing zero.
static int is_named(const char *name, size_t length, const char *wanted) {
    return strlen(wanted) == length && ascii_ncasecmp(name, wanted, length) == 0;
}

static int is_connection_field(const char *name, size_t length) {
    for (const char *field : connection_fields) {
        if (is_named(name, length, field)) return 1;
    }
    return 0;
}

// A byte that would end or break a head line.
static int breaks_line(const char *text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\r' || text[i] == '\n' || text[i] == 0) return 1;
    }
    return 0;
}

static void set_text(grown_text *text, const char *value, size_t length) {
    // Starts the text over, so a second value replaces the first instead of being joined to it.
    text->length = 0;
    grown_text_add(text, value, length);
}

static void pseudo_field(h2_request *request, const char *name, size_t name_length,
                         const char *value, size_t value_length) {
    if (is_named(name, name_length, ":method")) {
        // A value as long as the array is refused too, as the closing zero needs the last byte.
        if (value_length >= sizeof request->method) {
            request->refused = 1;
            return;
        }
        memcpy(request->method, value, value_length);
        request->method[value_length] = 0;
    } else if (is_named(name, name_length, ":path")) {
        set_text(&request->path, value, value_length);
    } else if (is_named(name, name_length, ":authority")) {
        set_text(&request->authority, value, value_length);
    }
    // :scheme is https on every stream of this server; others are refused
    // by the library.
}

void h2_request_field(h2_request *request, const char *name, size_t name_length, const char *value,
                      size_t value_length) {
    // The name and value are copied into an HTTP/1.1 head, where a "\r\n" inside them would start
    // a header line of the client's own making.
    if (breaks_line(name, name_length) || breaks_line(value, value_length)) {
        request->refused = 1;
        return;
    }
    if (name_length > 0 && name[0] == ':') {
        pseudo_field(request, name, name_length, value, value_length);
        return;
    }
    // transfer-encoding in particular must not pass, since h2_request_head writes that line itself
    // when it is needed.
    if (is_connection_field(name, name_length) || is_named(name, name_length, "te") ||
        is_named(name, name_length, "expect") || is_named(name, name_length, "http2-settings"))
        return;
    // Kept out of `lines`, because h2_request_head writes the Host line from `authority`; a copy
    // there would give the head two. An :authority that comes later replaces this value.
    if (is_named(name, name_length, "host")) {
        // :authority wins where both came.
        if (request->authority.length == 0) set_text(&request->authority, value, value_length);
        return;
    }
    // The field is still copied below; the flag only tells h2_request_head that the body's length
    // is known.
    if (is_named(name, name_length, "content-length")) request->has_length = 1;
    grown_text_add(&request->lines, name, name_length);
    grown_text_add(&request->lines, ": ", 2);
    grown_text_add(&request->lines, value, value_length);
    grown_text_add(&request->lines, "\r\n", 2);
}

// Adds the head to `head`: GET, /a and authority h, with no body, give "GET /a HTTP/1.1", "Host:
// h", the copied fields, "Connection: close" and an empty line. Without an authority the Host line
// is there but empty. Returns 0 when the request was refused, lacks a method or path, or ran out
// of memory; in the last case `head` may hold a part.
int h2_request_head(const h2_request *request, int with_body, grown_text *head) {
    if (request->refused || !request->method[0] || request->path.length == 0 ||
        request->path.failed || request->authority.failed || request->lines.failed)
        return 0;
    grown_text_add(head, request->method, strlen(request->method));
    grown_text_add(head, " ", 1);
    grown_text_add(head, request->path.bytes, request->path.length);
    grown_text_add(head, " HTTP/1.1\r\nHost: ", 17);
    if (request->authority.length)
        grown_text_add(head, request->authority.bytes, request->authority.length);
    grown_text_add(head, "\r\n", 2);
    if (request->lines.length) grown_text_add(head, request->lines.bytes, request->lines.length);
    // An HTTP/1.1 reader needs a length or chunks to find the body's end, so the body must then be
    // passed on chunked (h2_stream::chunked_input).
    if (with_body && !request->has_length)
        grown_text_add(head, "Transfer-Encoding: chunked\r\n", 28);
    // One request per stream: the request path must not wait for another.
    grown_text_add(head, "Connection: close\r\n\r\n", 21);
    return !head->failed;
}

void h2_request_free(h2_request *request) {
    grown_text_free(&request->path);
    grown_text_free(&request->authority);
    grown_text_free(&request->lines);
}

// ---------------------------------------------------------------- answers

static size_t line_end(const char *text, size_t from, size_t length) {
    while (from < length && text[from] != '\n') from++;
    return from;
}

// line_end stops at '\n', so trimming '\r' here makes "\r\n" and a bare "\n" end a line alike.
static size_t trimmed_length(const char *text, size_t length) {
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == ' ' || text[length - 1] == '\t'))
        length--;
    return length;
}

// The status line: "HTTP/1.1 200 OK"; the status text, three digits, is
// left in place as the :status field's value.
static int read_status(char *head, size_t end, h2_field *status_field, int *status) {
    // "HTTP/1.1 200" is 12 bytes, so the digits at 9 to 11 lie within the line. What follows them
    // is ignored, as HTTP/2 carries no reason text.
    if (end < 12 || memcmp(head, "HTTP/1.", 7) != 0 || head[8] != ' ') return 0;
    const char *digits = head + 9;
    for (int i = 0; i < 3; i++) {
        if (digits[i] < '0' || digits[i] > '9') return 0;
    }
    *status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    *status_field = h2_field{":status", 7, digits, 3};
    return 1;
}

// One "Name: value" line into *field, its name lowered in place; 0 when
// the line is not a field.
static int read_field(char *line, size_t length, h2_field *field) {
    // The first colon splits the line, so a value may hold others.
    char *colon = static_cast<char *>(memchr(line, ':', length));
    if (!colon || colon == line) return 0;
    size_t name_length = (size_t)(colon - line);
    for (size_t i = 0; i < name_length; i++) {
        if (line[i] == ' ' || line[i] == '\t') return 0;
        // HTTP/2 requires field names in lower case.
        if (line[i] >= 'A' && line[i] <= 'Z') line[i] = (char)(line[i] - 'A' + 'a');
    }
    const char *value = colon + 1;
    // "Age: 5" has 6 bytes and a name of 3, which leaves 2 for the value; skipping the space
    // leaves "5".
    size_t value_length = length - name_length - 1;
    while (value_length > 0 && (*value == ' ' || *value == '\t')) {
        value++;
        value_length--;
    }
    *field = h2_field{line, name_length, value, trimmed_length(value, value_length)};
    return 1;
}

// The fields point into `head`, which must stay in place and unchanged for as long as they are
// used. Returns their count, :status first, or -1 for a head that is broken, has no empty line or
// holds more fields than `room`.
int h2_answer_fields(char *head, size_t length, h2_field *fields, int room, int *status,
                     int *chunked) {
    *chunked = 0;
    size_t end = line_end(head, 0, length);
    // line_end answers `length` when there is no '\n', so a status line without its end is
    // refused.
    if (room < 1 || end >= length || !read_status(head, end, &fields[0], status)) return -1;
    int count = 1;
    for (size_t at = end + 1; at < length; at = end + 1) {
        end = line_end(head, at, length);
        size_t line_length = trimmed_length(head + at, end - at);
        if (line_length == 0) return count;  // the empty line ends the head
        h2_field field;
        if (!read_field(head + at, line_length, &field)) return -1;
        // Noted before the line below drops the field, as it is the only sign that the body must
        // be unchunked.
        if (is_named(field.name, field.name_length, "transfer-encoding"))
            *chunked = field.value_length > 0;
        if (is_connection_field(field.name, field.name_length)) continue;
        if (count == room) return -1;
        fields[count++] = field;
    }
    return -1;  // no empty line
}

// ---------------------------------------------------------------- chunked bodies

enum {
    // Being 0, this is where a decoder with a zeroed state starts.
    CHUNK_SIZE_FIRST,  // the first digit of a chunk's size
    CHUNK_SIZE,        // more digits
    CHUNK_EXTENSION,   // the rest of the size line
    CHUNK_DATA,
    CHUNK_DATA_END,  // the line end after a chunk's data
    CHUNK_DATA_LF,
    CHUNK_TRAILER_START,
    CHUNK_TRAILER,
    CHUNK_FINAL_LF,
    CHUNK_DONE,
    CHUNK_BROKEN,
};

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk of size 0 is the last, and only trailers and the final empty line follow it.
static int after_size(int64_t left) { return left == 0 ? CHUNK_TRAILER_START : CHUNK_DATA; }

// The next state for one framing byte.
static int framing_step(h2_unchunker *d, char c) {
    int digit = hex_value(c);
    switch (d->state) {
        case CHUNK_SIZE_FIRST:
            if (digit < 0) return CHUNK_BROKEN;
            d->left = digit;
            return CHUNK_SIZE;
        case CHUNK_SIZE:
            if (digit >= 0) {
                // INT64_MAX >> 4 is the largest value that can take one more digit: times 16 plus
                // 15 it gives exactly INT64_MAX. In the plain case "1A" gives 1, then 1 * 16 + 10
                // = 26.
                if (d->left > (INT64_MAX >> 4)) return CHUNK_BROKEN;
                d->left = d->left * 16 + digit;
                return CHUNK_SIZE;
            }
            if (c == '\n') return after_size(d->left);
            // '\r' needs no state of its own, because the extension state skips everything up to
            // '\n'.
            return c == '\r' || c == ';' || c == ' ' || c == '\t' ? CHUNK_EXTENSION : CHUNK_BROKEN;
        case CHUNK_EXTENSION:
            return c == '\n' ? after_size(d->left) : CHUNK_EXTENSION;
        case CHUNK_DATA_END:
            if (c == '\r') return CHUNK_DATA_LF;
            return c == '\n' ? CHUNK_SIZE_FIRST : CHUNK_BROKEN;
        case CHUNK_DATA_LF:
            return c == '\n' ? CHUNK_SIZE_FIRST : CHUNK_BROKEN;
        // Entered at the start of each trailer line: an empty line ends the body, and any other is
        // skipped to its '\n'.
        case CHUNK_TRAILER_START:
            if (c == '\r') return CHUNK_FINAL_LF;
            return c == '\n' ? CHUNK_DONE : CHUNK_TRAILER;
        case CHUNK_TRAILER:
            return c == '\n' ? CHUNK_TRAILER_START : CHUNK_TRAILER;
        case CHUNK_FINAL_LF:
            return c == '\n' ? CHUNK_DONE : CHUNK_BROKEN;
        default:
            return d->state;
    }
}

// Decodes in place and returns the count of body bytes, now at the front of `bytes`. The state
// stays in `d`, so input may be split anywhere, even inside a size. "3\r\nabc\r\n0\r\n\r\n"
// returns 3 with "abc" in front and ends in CHUNK_DONE; bytes after that point are not looked at.
size_t h2_unchunk(h2_unchunker *d, char *bytes, size_t n) {
    size_t out = 0;
    size_t at = 0;
    while (at < n && d->state != CHUNK_DONE && d->state != CHUNK_BROKEN) {
        if (d->state == CHUNK_DATA) {
            size_t take = n - at;
            if ((int64_t)take > d->left) take = (size_t)d->left;
            // `out` cannot pass `at`, so no unread byte is overwritten, but the two ranges may
            // overlap, which memcpy does not allow.
            memmove(bytes + out, bytes + at, take);
            out += take;
            at += take;
            d->left -= (int64_t)take;
            if (d->left == 0) d->state = CHUNK_DATA_END;
            continue;
        }
        d->state = framing_step(d, bytes[at++]);
    }
    return out;
}

// H2_UNCHUNK_GOING once the input has ended means that the body was cut short.
int h2_unchunk_state(const h2_unchunker *d) {
    if (d->state == CHUNK_DONE) return H2_UNCHUNK_DONE;
    return d->state == CHUNK_BROKEN ? H2_UNCHUNK_BROKEN : H2_UNCHUNK_GOING;
}
