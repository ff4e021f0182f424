// The body of the current request. Its framing is settled once, right after
// the head is parsed, and refused when a reader could take it in two ways;
// the body is then taken from the bytes buffered after the head and from the
// socket, chunks decoded on the way, and whatever no handler consumed is read
// away before the next request is parsed, so a body is never taken for one.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "http/request_body.h"
#include "net/throttle.h"
#include "core/internal.h"
#include "core/context.h"
#include "core/methods.h"
#include "http/output.h"
#include "net/socket_io.h"
#include "core/text.h"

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
enum { FRAMING_LINE_LIMIT = 4096, READ_AWAY_CHUNK = 8192, TAKEN_BODY_CHUNK = 8192 };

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

// One read from the socket; -1 (and the body failed) when nothing came,
// also when the body comes slower than its minimum rate.
int receive_body_bytes(connection *conn, char *into, int room) {
    body_reader *body = &conn->body;
    if (body->started_ms == 0) body->started_ms = platform_monotonic_ms();
    int64_t deadline = body_read_deadline(body->started_ms, body->received);
    int n = room > 0 ? socket_read_by(conn, into, room, deadline) : -1;
    if (n > 0) body->received += n;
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

struct coding_tally {
    int chunked, others, last_chunked;
};

// Each coding of one Transfer-Encoding line, in order.
void count_codings(const char *value, coding_tally *tally) {
    for (const char *p = value; *p != '\0';) {
        p += strspn(p, " \t,");
        if (*p == '\0') break;
        size_t length = strcspn(p, ",");
        size_t coding = length;
        while (coding > 0 && (p[coding - 1] == ' ' || p[coding - 1] == '\t')) coding--;
        tally->last_chunked = coding == 7 && ascii_ncasecmp(p, "chunked", 7) == 0;
        if (tally->last_chunked)
            tally->chunked++;
        else
            tally->others++;
        p += length;
    }
}

// Every Transfer-Encoding line read as one list: 0 when the body is
// chunked and nothing else; 400 when chunked is not last, or comes twice,
// so that the body's end cannot be found; 501 for another coding before
// it, which we cannot undo.
int settle_codings(const request_record *r, const char **message) {
    coding_tally tally = {0, 0, 0};
    for (int i = 0; i < r->header_count; i++) {
        if (ascii_casecmp(r->headers[i].name, "Transfer-Encoding") == 0)
            count_codings(r->headers[i].value, &tally);
    }
    if (!tally.last_chunked || tally.chunked > 1) {
        *message = "Transfer-Encoding not ending in chunked";
        return 400;
    }
    if (tally.others > 0) {
        *message = "Unsupported Transfer-Encoding";
        return 501;
    }
    return 0;
}

}  // namespace

// The framing itself; frame_request_body marks a refused body unreadable,
// so that whatever answers the request, the connection ends after it.
static int settle_framing(connection *conn, const char **message) {
    const request_record *r = &conn->request;
    int encodings = 0;
    int64_t length = -1;
    for (int i = 0; i < r->header_count; i++) {
        const char *name = r->headers[i].name, *value = r->headers[i].value;
        if (ascii_casecmp(name, "Transfer-Encoding") == 0) {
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
    if (encodings > 0 && length >= 0) {
        *message = "Transfer-Encoding with Content-Length";
        return 400;
    }
    if (encodings > 0) {
        // An HTTP/1.0 peer on the way may not know the chunked framing.
        if (strcmp(r->version, "1.0") == 0) {
            *message = "Transfer-Encoding on HTTP/1.0";
            return 400;
        }
        int status = settle_codings(r, message);
        if (status != 0) return status;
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

// A client that waits for a 100 Continue it was never sent may never send
// the body.
static int continue_was_sent_if_asked(const connection *conn) {
    const char *expect = find_header_value(&conn->request, "Expect");
    return expect == nullptr || ascii_casecmp(expect, "100-continue") != 0 ||
           conn->body.continue_sent;
}

static int can_be_read_away_within(const connection *conn, int64_t limit) {
    if (request_body_complete(conn)) return 1;
    if (conn->body.failed || !request_body_declared(conn)) return 0;
    if (!continue_was_sent_if_asked(conn)) return 0;
    if (conn->body.chunked) return 1;  // tried; the limit applies as it is read
    return conn->body_length - conn->consumed_content <= limit;
}

int body_can_be_read_away(const connection *conn) {
    return can_be_read_away_within(conn, BODY_READ_AWAY_LIMIT);
}

int read_away_body(connection *conn) { return read_away_body_within(conn, BODY_READ_AWAY_LIMIT); }

int read_away_body_within(connection *conn, int64_t limit) {
    if (!can_be_read_away_within(conn, limit)) return 0;
    int milliseconds = (int)option_number(conn->server, REQUEST_TIMEOUT_MS);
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
        if (taken > limit || std::chrono::steady_clock::now() > deadline) {
            conn->body.failed = 1;
            return 0;
        }
    }
    return 1;
}

int64_t body_read_deadline(int64_t started_ms, int64_t received) {
    return started_ms + BODY_GRACE_MS + received * 1000 / BODY_MINIMUM_RATE;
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

int take_body(connection *conn, body_sink sink, void *data) {
    const char *expect = find_header_value(&conn->request, "Expect");
    if (expect && ascii_casecmp(expect, "100-continue") == 0) {
        conn->body.continue_sent = 1;
        response_head head;
        start_response_head(&head, 100, "Continue");
        send_response_head(conn, &head);
    }
    if (!request_body_declared(conn)) return 0;
    char chunk[TAKEN_BODY_CHUNK];
    for (;;) {
        // Bytes that came with the head are handed over where they lie.
        const char *bytes;
        int n = next_body_bytes(conn, chunk, sizeof chunk, &bytes);
        if (n == 0) return 1;
        if (n < 0 || !sink(data, bytes, (size_t)n)) return 0;
    }
}

int append_to_buffer(void *sink, const char *bytes, size_t count) {
    append_buffer *buffer = static_cast<append_buffer *>(sink);
    append_bytes(buffer, bytes, count);
    return !buffer->full;
}

void close_if_body_unread(connection *conn) {
    if (conn->body_length < 0) {
        conn->close_after = 1;
        return;
    }
    if (conn->consumed_content >= conn->body_length) return;
    if ((int64_t)conn->data_len - conn->request_len < conn->body_length) conn->close_after = 1;
}

int refuse_forbidden(connection *conn) {
    close_if_body_unread(conn);
    send_error_page(conn, 403, "Forbidden", "%s", "");
    return 1;
}
