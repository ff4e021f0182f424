// Reading requests from one socket: the head is buffered and parsed in
// place, handed to the server's request handler, logged, and dropped so that a pipelined next
// request can be read from the same buffer.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "http/connection.h"
#include "core/internal.h"
#include "core/logging.h"
#include "http/output.h"
#include "net/front.h"
#include "net/socket_io.h"
#include "core/text.h"
#include "http/request_body.h"
#include "net/request_head.h"
#include "core/methods.h"

enum { ERROR_TEXT_SIZE = 100 };

static serve_outcome process_new_connection(connection *conn);

// The TLS handshake has been made by the front, which also read what the
// buffer holds, and told plain requests on the TLS port apart.
serve_outcome serve_socket(connection *conn) {
    conn->request_time = (int64_t)time(nullptr);
    conn->request.peer_port = ntohs(conn->peer.remote_address.sin_port);
    conn->request.peer_ip = ntohl(conn->peer.remote_address.sin_addr.s_addr);
    conn->request.over_tls = conn->peer.is_tls ? 1 : 0;
    if (speaks_http2(conn->server, conn->tls_session)) {
        conn->server->http2.serve(conn);
        return SERVED_CLOSE;
    }
    return process_new_connection(conn);
}

static int read_request(connection *conn, char *buf, int bufsiz, int *nread) {
    int request_len = request_head_length(buf, *nread);
    // What the front read counts as this call's reads.
    int n = conn->link->read_ahead;
    bool read_made = conn->link->read_ahead != 0;
    conn->link->read_ahead = 0;
    if (n < 0) return -1;
    while (*nread < bufsiz && request_len == 0) {
        n = socket_read(conn, buf + *nread, bufsiz - *nread);
        read_made = true;
        if (conn->server->stop_flag.load(std::memory_order_relaxed)) n = -1;
        if (n <= 0) break;
        *nread += n;
        request_len = request_head_length(buf, *nread);
    }
    if (request_len <= 0 && (!read_made || n <= 0)) return -1;
    return request_len;
}

static void reset_request_fields(connection *conn) {
    conn->consumed_content = 0;
    conn->response_bytes = 0;
    conn->response_status = -1;
    conn->rate_limit = 0;
    conn->request_len = 0;
    conn->close_after = 0;
    conn->chunked_answer = 0;
    conn->nonce_stale = 0;
    conn->nonce_count_taken = 0;
    request_record *r = &conn->request;
    r->method = r->uri = r->version = r->query = nullptr;
    r->header_count = 0;
    conn->raw_target[0] = 0;
    conn->body_length = 0;
    memset(&conn->body, 0, sizeof conn->body);
    conn->framing_status = 0;
    conn->framing_message = nullptr;
    conn->write_folder = nullptr;
    conn->write_folder_length = 0;
}

// 1 with the request parsed; 0 with the refusal (500 when the head never
// came whole) in *refusal and its text in error_text.
static int getreq(connection *conn, char *error_text, size_t error_size, head_refusal *refusal) {
    error_text[0] = 0;
    reset_request_fields(conn);
    conn->request_len = read_request(conn, conn->buffer, conn->buf_size, &conn->data_len);
    *refusal = head_refusal{500, "Client closed connection"};
    if (conn->request_len > 0 || request_head_length(conn->buffer, conn->data_len) < 0) {
        if (parse_request_head(conn->buffer, conn->data_len, &conn->request, refusal) <= 0) {
            snprintf(error_text, error_size, "%s", refusal->message);
        } else {
            conn->framing_status = frame_request_body(conn, &conn->framing_message);
            conn->request_time = (int64_t)time(nullptr);
            conn->request_started_ms = platform_monotonic_ms();
        }
    } else {
        if (conn->request_len == 0 && conn->data_len == conn->buf_size)
            *refusal = oversized_head_refusal(conn->buffer, conn->data_len);
        snprintf(error_text, error_size, "%s", refusal->message);
    }
    return error_text[0] == 0;
}

int refuse_method(connection *conn, char *error_text, size_t error_size) {
    const char *method = conn->request.method;
    method_kind kind = kind_of_method(method);
    if (kind == METHOD_UNKNOWN) {
        snprintf(error_text, error_size, "Method not implemented: [%.40s]", method);
        send_error_page(conn, 501, "Not Implemented", "%s", error_text);
        return 1;
    }
    if (kind != METHOD_REFUSED) return 0;
    char allow[ALLOW_LIST_SIZE + 8];
    snprintf(allow, sizeof allow, "Allow: %s", allowed_methods(conn->server));
    snprintf(error_text, error_size, "Method not allowed: [%s]", method);
    send_error_page_with(conn, 405, "Method Not Allowed", allow, "%s", error_text);
    return 1;
}

// The version must be one we speak, the method one we answer, the target
// a path or the asterisk form, and the body framed so that it cannot be
// told apart from what follows it; a request refused for its framing ends
// the connection.
static void check_request_head(connection *conn, char *error_text, size_t error_size) {
    const char *version = conn->request.version;
    if (strcmp(version, "1.0") != 0 && strcmp(version, "1.1") != 0) {
        snprintf(error_text, error_size, "Bad HTTP version: [%s]", version);
        send_error_page(conn, 505, "Bad HTTP version", "%s", error_text);
        return;
    }
    if (refuse_method(conn, error_text, error_size)) return;
    const char *target = conn->request.uri;
    if (target[0] != '/' && strcmp(target, "*") != 0) {
        snprintf(error_text, error_size, "Invalid URI: [%s]", target);
        send_error_page(conn, 400, "Bad Request", "%s", error_text);
        return;
    }
    if (conn->framing_status != 0) {
        snprintf(error_text, error_size, "%s", conn->framing_message);
        conn->close_after = 1;
        send_error_page(conn, conn->framing_status, reason_of_status(conn->framing_status), "%s",
                        error_text);
    }
}

// Whether the request left input on its way that nobody read.
static int input_left_unread(const connection *conn, bool request_read) {
    return !request_read || !request_body_complete(conn);
}

static void drop_finished_request(connection *conn) {
    int discard = finished_request_length(conn);
    memmove(conn->buffer, conn->buffer + discard, conn->data_len - discard);
    conn->data_len -= discard;
}

// A kept connection's next request often follows its answer within a
// round trip. While another worker is free to take new connections, this
// one waits a moment for it on the socket, which spares the connection a
// trip to its front and back; a head that has not come whole by then is
// waited for in the front as before. 1 when the buffer holds a whole head
// (or is full, which the request loop refuses as the front would).
static int next_head_arrived(connection *conn) {
    server_context *server = conn->server;
    int linger = server->keep_alive_linger_ms;
    if (linger <= 0 || server->idle_workers.load(std::memory_order_relaxed) == 0) return 0;
    // A TLS session may hold a record that the socket no longer shows.
    int waited = 0;
    if (!conn->tls_session) {
        if (wait_for_socket(conn, 0, linger) <= 0) return 0;
        waited = 1;
    }
    for (;;) {
        int n =
            socket_read_now(conn, conn->buffer + conn->data_len, conn->buf_size - conn->data_len);
        if (n > 0) {
            conn->data_len += n;
            if (request_head_length(conn->buffer, conn->data_len) != 0) return 1;
            if (conn->data_len == conn->buf_size) {
                conn->link->read_ahead = 1;
                return 1;
            }
            continue;
        }
        // Closed, failed or still silent: the front finds out for itself.
        if (n != -2 || waited) return 0;
        if (wait_for_socket(conn, 0, linger) <= 0) return 0;
        waited = 1;
    }
}

// Serves requests while their heads are in the buffer; the front waits for
// the next one, so no worker is held by a client that has nothing to say.
static serve_outcome process_new_connection(connection *conn) {
    bool go_on;
    do {
        char error_text[ERROR_TEXT_SIZE];
        head_refusal refusal;
        bool request_read = getreq(conn, error_text, sizeof error_text, &refusal) != 0;
        if (!request_read) {
            // The short reason "Server Error" is this answer's own; clients
            // and logs have always seen it so.
            conn->close_after = 1;
            const char *reason =
                refusal.status == 500 ? "Server Error" : reason_of_status(refusal.status);
            send_error_page(conn, refusal.status, reason, "%s", error_text);
        } else {
            check_request_head(conn, error_text, sizeof error_text);
        }
        if (error_text[0] == 0) {
            conn->server->request_handler(conn);
            end_answer_body(conn);
            if (conn->server->hooks.request_done_hook) {
                conn->server->hooks.request_done_hook(conn, conn->response_status);
            }
            write_access_record(conn);
        }
        free(conn->request.auth_user);
        conn->request.auth_user = nullptr;
        if (conn->premapped) conn->premapped->valid = 0;

        go_on =
            !conn->server->stop_flag.load(std::memory_order_relaxed) && keep_alive_allowed(conn);
        // What nobody read of the body must not be parsed as the next request.
        if (go_on && request_read && !request_body_complete(conn)) go_on = read_away_body(conn);
        conn->link->drain_left = input_left_unread(conn, request_read) ? DRAIN_BYTES : 0;
        drop_finished_request(conn);
        conn->link->since = platform_monotonic_ms();
        // A stream whose head the client did not take at once is no stream.
        if (conn->link->stream_kind != STREAM_NONE && !conn->spool) return SERVED_STREAM;
        if (conn->link->stream_kind != STREAM_NONE) return SERVED_CLOSE;
        if (!conn->link->file) hand_spool_to_front(conn);
        if (conn->link->file) {
            conn->link->keep_after = go_on;
            return SERVED_FILE_REST;
        }
        // A front serves one request and goes back to its other connections.
        if (go_on && conn->on_front && conn->data_len < conn->buf_size) return SERVED_KEEP;
        // A next head not yet whole is waited for in the front, which also
        // closes a kept connection that sends nothing more: the loop goes
        // on only with bytes of a next request in the buffer.
        if (go_on && conn->data_len < conn->buf_size &&
            request_head_length(conn->buffer, conn->data_len) == 0 && !next_head_arrived(conn)) {
            return SERVED_KEEP;
        }
    } while (go_on);
    return SERVED_CLOSE;
}
