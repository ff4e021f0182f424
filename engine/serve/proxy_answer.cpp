// A backend's answer passed back: its head with the hop-by-hop headers
// left out and Location and Set-Cookie made the served origin's, then its
// body as it comes (length, chunks or the close), or both directions of a
// switched protocol.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/logging.h"
#include "http/output.h"
#include "serve/proxy_link.h"
#include "http/request_body.h"
#include "net/request_head.h"
#include "net/socket_io.h"

enum { ANSWER_HEAD_MAX = REQUEST_BUFFER_SIZE, RELAY_CHUNK = 16384, TUNNEL_WAIT_MS = 200 };

struct backend_answer {
    char bytes[ANSWER_HEAD_MAX + 1];
    int have;         // bytes read so far
    int head_length;  // through the blank line; 0 until it came
    int status;
    const char *reason;
    int header_count;
    header_field headers[MAX_REQUEST_HEADERS];
};

// How the body is to be passed on.
struct answer_shape {
    int no_body;
    int chunked;
    int64_t length;  // -1: up to the close (or the last chunk)
    int stream;      // an event stream: no idle limit
};

// Splits the head in place; 0 when it is no HTTP answer.
static int parse_answer_head(backend_answer *a) {
    a->bytes[a->head_length - 1] = '\0';
    char *line = a->bytes, *next;
    if (strncmp(line, "HTTP/1.", 7) != 0 || line[8] != ' ') return 0;
    a->status = 0;
    for (int i = 9; i < 12; i++) {
        if (line[i] < '0' || line[i] > '9') return 0;
        a->status = a->status * 10 + (line[i] - '0');
    }
    a->header_count = 0;
    for (; line; line = next) {
        next = strchr(line, '\n');
        if (next) *next++ = '\0';
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
        if (line == a->bytes) {
            a->reason = line[12] == ' ' ? line + 13 : "";
            continue;
        }
        char *colon = strchr(line, ':');
        if (!colon || colon == line || a->header_count == MAX_REQUEST_HEADERS) return n == 0;
        *colon = '\0';
        char *value = colon + 1;
        while (*value == ' ' || *value == '\t') value++;
        a->headers[a->header_count++] = {line, value};
    }
    return 1;
}

// Reads until a whole final head (interim answers other than 101 are
// dropped): 1; 0 closed, broken or too long; -2 the time ran out.
static int read_answer_head(backend_link *link, backend_answer *a) {
    int limit = link->conn->server->request_timeout_ms;
    // The request's own scanner: a control byte or a lone CR, which could
    // split a line in two on the way to the client, refuses the answer.
    int scanned = 0;
    for (;;) {
        int end = scan_request_head(a->bytes, a->have, &scanned);
        if (end < 0) return 0;
        if (end > 0) {
            a->head_length = end;
            if (!parse_answer_head(a)) return 0;
            if (a->status >= 200 || a->status == 101) return 1;
            memmove(a->bytes, a->bytes + end, (size_t)(a->have - end));
            a->have -= end;
            scanned = 0;
            continue;
        }
        if (a->have == ANSWER_HEAD_MAX) return 0;
        int n = backend_receive(link, a->bytes + a->have, ANSWER_HEAD_MAX - a->have,
                                limit > 0 ? limit : 30000);
        if (n == -2) return -2;
        if (n <= 0) return 0;
        a->have += n;
    }
}

static const char *answer_header(const backend_answer *a, const char *name) {
    for (int i = 0; i < a->header_count; i++) {
        if (ascii_casecmp(a->headers[i].name, name) == 0) return a->headers[i].value;
    }
    return nullptr;
}

// The served origin as the client named it.
static void served_origin(const connection *conn, char *out, size_t size) {
    const char *host = find_header_value(&conn->request, "Host");
    snprintf(out, size, "%s://%s", conn->peer.is_tls ? "https" : "http", host ? host : "localhost");
}

static void add_rewritten(backend_link *link, response_head *head, const header_field *h) {
    enum { VALUE_MAX = REQUEST_BUFFER_SIZE };
    char value[VALUE_MAX];
    if (ascii_casecmp(h->name, "Location") == 0) {
        char origin[512];
        served_origin(link->conn, origin, sizeof origin);
        rewrite_location(h->value, &link->url, link->prefix, origin, value, sizeof value);
    } else if (ascii_casecmp(h->name, "Set-Cookie") == 0) {
        drop_cookie_domain(h->value, value, sizeof value);
    } else {
        add_head_line(head, "%s: %s", h->name, h->value);
        return;
    }
    add_head_line(head, "%s: %s", h->name, value);
}

static void add_answer_lines(backend_link *link, const backend_answer *a, response_head *head,
                             answer_shape *shape) {
    const char *listed = answer_header(a, "Connection");
    for (int i = 0; i < a->header_count; i++) {
        const header_field *h = &a->headers[i];
        if (ascii_casecmp(h->name, "Content-Length") == 0) {
            if (parse_length_value(h->value, &shape->length) != 0) shape->length = -1;
        } else if (ascii_casecmp(h->name, "Transfer-Encoding") == 0) {
            shape->chunked = strstr(h->value, "chunked") != nullptr;
        } else if (!is_hop_by_hop(h->name, listed)) {
            // The backend's own CORS decision stands instead of the server's.
            if (ascii_casecmp(h->name, "Access-Control-Allow-Origin") == 0) head->cors_placed = 1;
            add_rewritten(link, head, h);
        }
    }
    const char *type = answer_header(a, "Content-Type");
    shape->stream = type && ascii_ncasecmp(type, "text/event-stream", 17) == 0;
}

static int send_answer_head(backend_link *link, const backend_answer *a, answer_shape *shape) {
    connection *conn = link->conn;
    response_head head;
    start_response_head(&head, a->status, a->reason);
    shape->length = -1;
    add_answer_lines(link, a, &head, shape);
    shape->no_body = a->status < 200 || a->status == 204 || a->status == 304 ||
                     strcmp(conn->request.method, "HEAD") == 0;
    if (a->status == 101) {
        add_head_line(&head, "Connection: Upgrade");
        add_head_line(&head, "Upgrade: %s",
                      answer_header(a, "Upgrade") ? answer_header(a, "Upgrade") : "");
        conn->close_after = 1;
        return send_response_head(conn, &head) > 0;
    }
    if (shape->chunked) {
        shape->length = -1;
        add_head_line(&head, "Transfer-Encoding: chunked");
        conn->close_after = 1;
    } else if (shape->length >= 0) {
        add_length_line(&head, shape->length);
    } else if (!shape->no_body) {
        conn->close_after = 1;
    }
    add_head_line(&head, "Connection: %s", connection_header_value(conn));
    return send_response_head(conn, &head) > 0;
}

// The bytes of this piece that belong to the body (all of them unless the
// last chunk ends inside it); -1 when a chunked body's framing breaks.
static int body_part(answer_shape *shape, body_reader *chunks, const char *bytes, int n) {
    if (shape->chunked) return scan_chunked_bytes(chunks, bytes, n);
    if (shape->length >= 0 && n > shape->length) return (int)shape->length;
    return n;
}

// 1 once the whole body has gone out.
static int body_finished(const answer_shape *shape, const body_reader *chunks) {
    if (shape->chunked) return chunked_bytes_done(chunks);
    return shape->length == 0;
}

// What one relayed answer needs, on the heap for its time only: a buffer a
// thread keeps for good would be paid by every thread of the server,
// proxied or not.
struct relay_scratch {
    backend_answer answer;
    char piece[RELAY_CHUNK];
};

static void relay_body(backend_link *link, backend_answer *a, answer_shape *shape, char *piece) {
    connection *conn = link->conn;
    int limit = conn->server->request_timeout_ms;
    int idle = shape->stream ? -1 : (limit > 0 ? limit : 30000);
    link->watch_client = shape->stream;
    body_reader chunks;
    memset(&chunks, 0, sizeof chunks);
    const char *bytes = a->bytes + a->head_length;
    int n = a->have - a->head_length;
    while (!body_finished(shape, &chunks)) {
        if (n <= 0) {
            n = backend_receive(link, piece, RELAY_CHUNK, idle);
            bytes = piece;
            if (n <= 0) break;
        }
        int part = body_part(shape, &chunks, bytes, n);
        if (part < 0 || send_body(conn, bytes, part) != part) break;
        if (shape->length > 0) shape->length -= part;
        n = 0;
    }
    // A body cut short ends the connection: the client must not take what
    // follows for another answer.
    if (!body_finished(shape, &chunks) && (shape->chunked || shape->length > 0))
        conn->close_after = 1;
}

// Client bytes that came after the switching request's head.
static void pass_early_client_bytes(backend_link *link) {
    connection *conn = link->conn;
    int start = conn->request_len + conn->body.offset;
    if (conn->data_len > start)
        backend_send(link, conn->buffer + start, (size_t)(conn->data_len - start));
    conn->data_len = start;
}

// Both directions of a switched protocol, until either side closes.
static void tunnel(backend_link *link, backend_answer *a, char *piece) {
    connection *conn = link->conn;
    if (a->have > a->head_length &&
        send_body(conn, a->bytes + a->head_length, a->have - a->head_length) <= 0)
        return;
    pass_early_client_bytes(link);
    while (conn->server->stop_flag.load() == 0) {
        int moved = 0;
        int n = socket_read_now(conn, piece, RELAY_CHUNK);
        if (n == 0 || n == -1) return;
        if (n > 0 && !backend_send(link, piece, (size_t)n)) return;
        moved |= n > 0;
        int wants_write;
        int m = backend_read_now(link, piece, RELAY_CHUNK, &wants_write);
        if (m == 0 || m == -1) return;
        if (m > 0 && send_body(conn, piece, m) != m) return;
        moved |= m > 0;
        if (moved) continue;
        socket_wait_item items[2] = {{conn->peer.sock, 0}, {link->sock, 0}};
        platform_wait_sockets(items, 2, TUNNEL_WAIT_MS);
    }
}

static void relay_with(backend_link *link, relay_scratch *scratch) {
    backend_answer &a = scratch->answer;
    a.have = a.head_length = 0;
    int got = read_answer_head(link, &a);
    if (got <= 0) {
        log_error(link->conn, "proxy: %s from %.*s",
                  got == -2 ? "no answer in time" : "no valid answer", link->url.text.len,
                  link->url.text.ptr);
        send_backend_failure(link, got == -2 ? 504 : 502);
        return;
    }
    if (a.status == 101 && !link->upgrade) {
        send_backend_failure(link, 502);
        return;
    }
    answer_shape shape;
    memset(&shape, 0, sizeof shape);
    if (!send_answer_head(link, &a, &shape)) {
        link->conn->close_after = 1;
        return;
    }
    if (a.status == 101)
        tunnel(link, &a, scratch->piece);
    else if (!shape.no_body)
        relay_body(link, &a, &shape, scratch->piece);
}

void relay_backend_answer(backend_link *link) {
    relay_scratch *scratch = static_cast<relay_scratch *>(malloc(sizeof(relay_scratch)));
    if (!scratch) {
        log_error(link->conn, "%s", "proxy: out of memory");
        send_backend_failure(link, 502);
        return;
    }
    relay_with(link, scratch);
    free(scratch);
}
