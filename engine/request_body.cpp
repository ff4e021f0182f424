// The body of the current request. Its framing is settled once, right after
// the head is parsed, and refused when a reader could take it in two ways;
// the body is then taken from the bytes buffered after the head and from the
// socket, chunks decoded on the way, and whatever no handler consumed is read
// away before the next request is parsed, so a body is never taken for one.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "request_body.h"
#include "throttle.h"
#include "internal.h"
#include "connection.h"
#include "socket_io.h"
#include "text.h"

namespace {

// Where the chunked decoder stands; the data bytes themselves are handed
// out in place, everything else is stepped through a byte at a time.
enum chunk_state {
    CHUNK_SIZE_FIRST,  // the first digit of a chunk size
    CHUNK_SIZE,        // more digits, an extension or the line end
    CHUNK_EXTENSION,   // after ';' up to the line end
    CHUNK_SIZE_LF,
    CHUNK_DATA,
    CHUNK_DATA_CR,  // the line end after the data
    CHUNK_DATA_LF,
    TRAILER_START,  // a trailer line, or the empty line that ends the body
    TRAILER_LINE,
    TRAILER_LF,
    TRAILER_END_LF,
    BODY_DONE,
};

// A chunk-size line (with its extensions), or all trailers together, may
// not be longer: they are read but never used.
enum { FRAMING_LINE_LIMIT = 4096, READ_AWAY_CHUNK = 8192 };

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int is_line_byte(unsigned char c) { return c == '\t' || (c >= 32 && c != 127); }

// One byte of chunk framing; 0 when it breaks the framing.
int step_chunk_framing(body_reader *body, char byte) {
    unsigned char c = (unsigned char)byte;
    if (++body->framing_bytes > FRAMING_LINE_LIMIT) return 0;
    switch (body->state) {
        case CHUNK_SIZE_FIRST:
        case CHUNK_SIZE: {
            int digit = hex_value(byte);
            if (digit >= 0) {
                if (body->chunk_left > (INT64_MAX >> 4)) return 0;
                body->chunk_left = body->chunk_left * 16 + digit;
                body->state = CHUNK_SIZE;
                return 1;
            }
            if (body->state == CHUNK_SIZE_FIRST) return 0;
            if (byte == '\r') {
                body->state = CHUNK_SIZE_LF;
            } else if (byte == ';' || byte == ' ' || byte == '\t') {
                body->state = CHUNK_EXTENSION;
            } else {
                return 0;
            }
            return 1;
        }
        case CHUNK_EXTENSION:
            if (byte == '\r') body->state = CHUNK_SIZE_LF;
            return byte == '\r' || is_line_byte(c);
        case CHUNK_SIZE_LF:
            if (byte != '\n') return 0;
            body->state = body->chunk_left > 0 ? CHUNK_DATA : TRAILER_START;
            body->framing_bytes = 0;
            return 1;
        case CHUNK_DATA_CR:
            body->state = CHUNK_DATA_LF;
            return byte == '\r';
        case CHUNK_DATA_LF:
            body->state = CHUNK_SIZE_FIRST;
            body->framing_bytes = 0;
            return byte == '\n';
        case TRAILER_START:
            body->state = byte == '\r' ? TRAILER_END_LF : TRAILER_LINE;
            return byte == '\r' || is_line_byte(c);
        case TRAILER_LINE:
            if (byte == '\r') body->state = TRAILER_LF;
            return byte == '\r' || is_line_byte(c);
        case TRAILER_LF:
            body->state = TRAILER_START;
            return byte == '\n';
        case TRAILER_END_LF:
            body->state = BODY_DONE;
            return byte == '\n';
        default:
            return 0;
    }
}

int buffered_body_bytes(const connection *conn) {
    return conn->data_len - conn->request_len - conn->body.offset;
}

// One read from the socket; -1 (and the body failed) when nothing came.
int receive_body_bytes(connection *conn, char *into, int room) {
    int n = room > 0 ? socket_read(conn, into, room) : -1;
    if (conn->server->stop_flag.load() != 0) n = -1;
    if (n <= 0) {
        conn->body.failed = 1;
        return -1;
    }
    throttle_body_read(conn, n);
    return n;
}

int next_length_framed(connection *conn, char *scratch, int room, const char **bytes) {
    int64_t left = conn->body_length - conn->consumed_content;
    if (left <= 0) return 0;
    if (left < room) room = (int)left;
    int n;
    int buffered = buffered_body_bytes(conn);
    if (buffered > 0) {
        n = buffered < room ? buffered : room;
        *bytes = conn->buffer + conn->request_len + conn->body.offset;
        conn->body.offset += n;
    } else {
        // Straight into the caller's room: no byte past the body is read.
        n = receive_body_bytes(conn, scratch, room);
        if (n < 0) return -1;
        *bytes = scratch;
    }
    conn->consumed_content += n;
    return n;
}

// Chunked bytes are read into the buffer behind the head (which stays in
// place for the handler), so bytes past the end of the body stay buffered
// for the next request.
int refill_behind_head(connection *conn) {
    conn->data_len = conn->request_len;
    conn->body.offset = 0;
    int n = receive_body_bytes(conn, conn->buffer + conn->request_len,
                               conn->buf_size - conn->request_len);
    if (n < 0) return -1;
    conn->data_len += n;
    return n;
}

int next_chunked(connection *conn, int room, const char **bytes) {
    body_reader *body = &conn->body;
    while (body->state != BODY_DONE) {
        if (buffered_body_bytes(conn) <= 0 && refill_behind_head(conn) < 0) return -1;
        char *at = conn->buffer + conn->request_len + body->offset;
        int buffered = buffered_body_bytes(conn);
        if (body->state == CHUNK_DATA) {
            int n = buffered < room ? buffered : room;
            if (n > body->chunk_left) n = (int)body->chunk_left;
            body->offset += n;
            body->chunk_left -= n;
            conn->consumed_content += n;
            if (body->chunk_left == 0) body->state = CHUNK_DATA_CR;
            *bytes = at;
            return n;
        }
        for (int i = 0; i < buffered && body->state != CHUNK_DATA && body->state != BODY_DONE;
             i++) {
            body->offset++;
            if (!step_chunk_framing(body, at[i])) {
                body->failed = 1;
                return -1;
            }
        }
    }
    return 0;
}

int is_framing_name(const char *name, size_t length) {
    static const char *const names[] = {"Content-Length", "Transfer-Encoding"};
    for (const char *n : names) {
        if (length == strlen(n) && ascii_ncasecmp(name, n, length) == 0) return 1;
    }
    return 0;
}

// "Content-Length :" is no Content-Length to us, but may well be one to
// another reader; so is a framing header past the headers we keep.
int has_hidden_framing_header(const connection *conn) {
    const request_record *r = &conn->request;
    for (int i = 0; i < r->header_count; i++) {
        const char *name = r->headers[i].name;
        size_t length = strlen(name);
        if (length == 0 || name[length - 1] != ' ') continue;
        while (length > 0 && name[length - 1] == ' ') length--;
        if (is_framing_name(name, length)) return 1;
    }
    if (r->header_count < MAX_REQUEST_HEADERS) return 0;
    const char *last = r->headers[MAX_REQUEST_HEADERS - 1].value;
    const char *p = last + strlen(last);
    const char *end = conn->buffer + conn->request_len;
    while (p < end) {
        while (p < end && (*p == '\0' || *p == '\r' || *p == '\n')) p++;
        const char *colon = p;
        while (colon < end && *colon != ':' && *colon != '\n' && *colon != '\0') colon++;
        size_t length = (size_t)(colon - p);
        while (length > 0 && p[length - 1] == ' ') length--;
        if (colon < end && *colon == ':' && is_framing_name(p, length)) return 1;
        p = colon;
        while (p < end && *p != '\n' && *p != '\0') p++;
    }
    return 0;
}

int is_chunked_only(const char *value) {
    size_t length = strlen(value);
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) length--;
    return length == 7 && ascii_ncasecmp(value, "chunked", 7) == 0;
}

}  // namespace

// The framing itself; frame_request_body marks a refused body unreadable,
// so that whatever answers the request, the connection ends after it.
static int settle_framing(connection *conn, const char **message) {
    const request_record *r = &conn->request;
    const char *encoding = nullptr;
    int encodings = 0;
    int64_t length = -1;
    for (int i = 0; i < r->header_count; i++) {
        const char *name = r->headers[i].name, *value = r->headers[i].value;
        if (ascii_casecmp(name, "Transfer-Encoding") == 0) {
            encoding = value;
            encodings++;
        } else if (ascii_casecmp(name, "Content-Length") == 0) {
            int64_t declared;
            if (parse_length_value(value, &declared) != 0) {
                *message = "Invalid Content-Length";
                return 400;
            }
            if (length >= 0 && declared != length) {
                *message = "Conflicting Content-Length";
                return 400;
            }
            length = declared;
        }
    }
    if (has_hidden_framing_header(conn)) {
        *message = "Unreadable framing header";
        return 400;
    }
    if (encodings > 0 && length >= 0) {
        *message = "Transfer-Encoding with Content-Length";
        return 400;
    }
    if (encodings > 0) {
        if (encodings > 1 || !is_chunked_only(encoding)) {
            *message = "Unsupported Transfer-Encoding";
            return 501;
        }
        conn->body.chunked = 1;
        conn->body.state = CHUNK_SIZE_FIRST;
        conn->body_length = -1;
        return 0;
    }
    if (length < 0) {
        // Without a length only these two are taken to carry a body (and
        // the connection ends after them); other requests have none.
        const char *m = r->method;
        length = (ascii_casecmp(m, "POST") == 0 || ascii_casecmp(m, "PUT") == 0) ? -1 : 0;
    }
    conn->body_length = length;
    return 0;
}

int frame_request_body(connection *conn, const char **message) {
    int status = settle_framing(conn, message);
    if (status != 0) conn->body.failed = 1;
    return status;
}

int request_body_declared(const connection *conn) {
    return conn->body.chunked || conn->body_length >= 0;
}

int request_body_complete(const connection *conn) {
    if (conn->body.failed) return 0;
    if (conn->body.chunked) return conn->body.state == BODY_DONE;
    return conn->body_length >= 0 && conn->consumed_content >= conn->body_length;
}

int next_body_bytes(connection *conn, char *scratch, int room, const char **bytes) {
    if (conn->body.failed || room <= 0) return -1;
    if (!request_body_declared(conn)) return -1;
    if (conn->body.chunked) return next_chunked(conn, room, bytes);
    return next_length_framed(conn, scratch, room, bytes);
}

int body_can_be_read_away(const connection *conn) {
    if (request_body_complete(conn)) return 1;
    if (conn->body.failed || !request_body_declared(conn)) return 0;
    const char *expect = find_header_value(&conn->request, "Expect");
    if (expect != nullptr && ascii_casecmp(expect, "100-continue") == 0 &&
        !conn->body.continue_sent)
        return 0;
    if (conn->body.chunked) return 1;  // tried; the limit applies as it is read
    return conn->body_length - conn->consumed_content <= BODY_READ_AWAY_LIMIT;
}

int read_away_body(connection *conn) {
    if (!body_can_be_read_away(conn)) return 0;
    const char *timeout = get_option(conn->server, REQUEST_TIMEOUT_MS);
    int milliseconds = timeout != nullptr ? atoi(timeout) : 30000;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int64_t taken = 0;
    char scratch[READ_AWAY_CHUNK];
    while (!request_body_complete(conn)) {
        const char *bytes;
        int n = next_body_bytes(conn, scratch, sizeof scratch, &bytes);
        if (n < 0) return 0;
        taken += n;
        // Each read waits at most the time-out, so a client that trickles
        // its body holds the worker no longer than about twice that.
        if (taken > BODY_READ_AWAY_LIMIT || std::chrono::steady_clock::now() > deadline) {
            conn->body.failed = 1;
            return 0;
        }
    }
    return 1;
}

int finished_request_length(const connection *conn) {
    if (conn->request_len <= 0 || !request_body_complete(conn)) return conn->data_len;
    int length = conn->request_len + conn->body.offset;
    return length < conn->data_len ? length : conn->data_len;
}

int scan_chunked_bytes(body_reader *reader, const char *bytes, int length) {
    int at = 0;
    while (at < length && reader->state != BODY_DONE) {
        if (reader->state == CHUNK_DATA) {
            int64_t take = length - at;
            if (take > reader->chunk_left) take = reader->chunk_left;
            reader->chunk_left -= take;
            at += (int)take;
            if (reader->chunk_left == 0) reader->state = CHUNK_DATA_CR;
            continue;
        }
        if (!step_chunk_framing(reader, bytes[at++])) return -1;
    }
    return at;
}

int chunked_bytes_done(const body_reader *reader) { return reader->state == BODY_DONE; }
