// Passing a request to its backend: the connection, the head with its
// hop-by-hop headers left out and the forwarding headers added, and the
// body as it comes.
#include "serve/proxy.h"

#include <stdio.h>
#include <string.h>

#include "http/host_check.h"
#include "core/logging.h"
#include "http/output.h"
#include "platform.h"
#include "serve/proxy_link.h"
#include "http/request_body.h"
#include "net/tls.h"
#include "core/context.h"

// CONNECT_WAIT_MS caps the wait for a connection even when the request time-out is longer.
// WAIT_STEP_MS cuts the waits of backend_receive and start_backend_tls into slices, so stop_flag
// is looked at about five times a second; backend_send does not slice its waits.
enum { CONNECT_WAIT_MS = 10000, WAIT_STEP_MS = 200 };

// Waits up to `milliseconds` for the backend or the client; 1 when the
// client has closed its side.
static int client_left(backend_link *link, int milliseconds) {
    socket_wait_item items[2] = {{link->sock, 0}, {link->conn->peer.sock, 0}};
    if (platform_wait_sockets(items, 2, milliseconds) <= 0 || !items[1].readable) return 0;
    // Readable can mean either bytes or a closed side, and only a look at the next byte tells them
    // apart. The peek leaves the byte in place for whoever reads the client next.
    char byte;
    int n = platform_peek_byte(link->conn->peer.sock, &byte);
    if (n == 0 || (n < 0 && !platform_socket_would_block())) return 1;
    // A client with bytes waiting stays readable, so watching it further would make every wait
    // return at once and turn backend_receive into a busy loop.
    if (n > 0) link->watch_client = 0;
    return 0;
}

// One read that does not wait: the count, 0 when the backend has ended its side, -1 failed, -2
// nothing to read yet. With -2, *wants_write tells the caller which direction to wait for, since a
// TLS read may first have to send.
int backend_read_now(backend_link *link, char *into, int room, int *wants_write) {
    *wants_write = 0;
    if (!link->tls) {
        int n = platform_recv(link->sock, into, room);
        if (n >= 0) return n;
        return platform_socket_would_block() ? -2 : -1;
    }
    int n = tls_read(link->tls, into, room);
    if (n > 0) return n;
    int kind = tls_wait_kind(link->tls, n);
    // A failure kind with a count of 0 is reported as the end of the stream, as a plain socket
    // reports it; only a negative count is an error.
    if (kind == TLS_FAILED) return n == 0 ? 0 : -1;
    *wants_write = kind == TLS_WANTS_WRITE;
    return -2;
}

// Reads as soon as anything arrives, with the results of backend_read_now; here -2 means that the
// time ran out. -1 also covers a server that is stopping and a client that has left. A negative
// `milliseconds` waits without a limit.
int backend_receive(backend_link *link, char *into, int room, int milliseconds) {
    // 0 stands for no deadline. With 500 ms the waits last at most 200, 200 and 100 ms, and then
    // the next empty read returns -2.
    int64_t deadline = milliseconds >= 0 ? platform_monotonic_ms() + milliseconds : 0;
    for (;;) {
        int wants_write;
        int n = backend_read_now(link, into, room, &wants_write);
        if (n != -2) return n;
        if (link->conn->server->stop_flag.load() != 0) return -1;
        int step = WAIT_STEP_MS;
        if (deadline) {
            int64_t left = deadline - platform_monotonic_ms();
            if (left <= 0) return -2;
            if (left < step) step = (int)left;
        }
        // client_left waits only for reading, so a TLS session that has to write needs the
        // single-socket wait, even while the client is being watched.
        if (!link->watch_client || wants_write) {
            if (platform_wait_socket(link->sock, wants_write, step) < 0) return -1;
        } else if (client_left(link, step)) {
            return -1;
        }
    }
}

// One write that does not wait: the count, or -1 failed, -2 it would wait
// (for a read when *wants_read).
static int write_now(backend_link *link, const char *bytes, int length, int *wants_read) {
    *wants_read = 0;
    if (!link->tls) {
        int n = platform_send(link->sock, bytes, length);
        // A count of 0 means that nothing was taken, not that the peer is gone, so it is retried
        // like a full send buffer.
        return n > 0 ? n : (n == 0 || platform_socket_would_block() ? -2 : -1);
    }
    int n = tls_write(link->tls, bytes, length);
    if (n > 0) return n;
    int kind = tls_wait_kind(link->tls, n);
    if (kind == TLS_FAILED) return -1;
    *wants_read = kind == TLS_WANTS_READ;
    return -2;
}

// Sends all the bytes or returns 0. The time limit holds for each wait and not for the whole text,
// so a slow backend that keeps taking bytes is not cut off. `sent` moves only on success, so a
// write that had to wait is repeated with the same bytes.
int backend_send(backend_link *link, const char *bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        size_t left = length - sent;
        int wants_read;
        // The write calls take an int, so a longer rest goes out in pieces of at most 1 GiB.
        int n = write_now(link, bytes + sent, left > (1 << 30) ? 1 << 30 : (int)left, &wants_read);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n == -1 || link->conn->server->stop_flag.load() != 0) return 0;
        int limit = link->conn->server->request_timeout_ms;
        if (platform_wait_socket(link->sock, !wants_read, limit > 0 ? limit : 30000) <= 0) return 0;
    }
    return 1;
}

// Answers the client with a short text naming the backend and the route. 504 has a fixed reason;
// for other statuses link->why is used when a step of the connection filled it in. Call it only
// while no response has been started.
void send_backend_failure(backend_link *link, int status) {
    connection *conn = link->conn;
    char body[PROXY_HOST_MAX + PROXY_BASE_MAX + sizeof link->why + 256];
    const char *why = status == 504  ? "did not answer in time"
                      : link->why[0] ? link->why
                                     : "cannot be reached or gave no valid answer";
    int length =
        bounded_format(conn, body, sizeof body, "%d %s: the backend %.*s for %.*s %s\n", status,
                       status == 504 ? "Gateway Timeout" : "Bad Gateway", link->url.text.len,
                       link->url.text.ptr, link->prefix.len, link->prefix.ptr, why);
    response_head head;
    start_response_head(&head, status, status == 504 ? "Gateway Timeout" : "Bad Gateway");
    add_head_line(&head, "Content-Type: text/plain; charset=utf-8");
    add_length_line(&head, length);
    add_head_line(&head, "Connection: %s", connection_header_value(conn));
    send_response_head(conn, &head);
    send_body(conn, body, length);
}

// The target as the backend is to see it: as it arrived, with the route's
// prefix replaced by the backend's base path when it has one.
static void backend_target(const backend_link *link, char *out, size_t size) {
    const char *raw = link->conn->raw_target;
    // With the prefix "/api" and the base "/v1", "/api/x?q=1" becomes "/v1/x?q=1"; without a base
    // it stays as it is. Skipping prefix.len bytes stays inside the text because target_is_plain
    // has already found the prefix at the start of the raw target.
    if (link->url.base[0] == '\0')
        snprintf(out, size, "%s", raw);
    else
        snprintf(out, size, "%s%s", link->url.base, raw + link->prefix.len);
}

// The forwarding headers: the client's address after those of earlier
// proxies, the scheme and the Host it asked for.
static void add_forwarding_lines(backend_link *link, grown_text *head) {
    connection *conn = link->conn;
    char client[64], line[REQUEST_BUFFER_SIZE];
    platform_address_text(&conn->peer.remote_address, client, sizeof client);
    const char *earlier = find_header_value(&conn->request, "X-Forwarded-For");
    const char *host = find_header_value(&conn->request, "Host");
    int n = snprintf(line, sizeof line, "X-Forwarded-For: %s%s%s\r\nX-Forwarded-Proto: %s\r\n",
                     earlier ? earlier : "", earlier ? ", " : "", client,
                     conn->peer.is_tls ? "https" : "http");
    // snprintf returns the length that the full text would have had, so the count is held to what
    // the buffer really contains.
    if (n > 0) grown_text_add(head, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    if (host) {
        n = snprintf(line, sizeof line, "X-Forwarded-Host: %s\r\n", host);
        if (n > 0)
            grown_text_add(head, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
}

// A request header that the backend gets as it came.
static int header_passes(const backend_link *link, const char *name) {
    const request_record *r = &link->conn->request;
    // Host and the forwarding headers are written anew for the backend, and a second copy from the
    // client would contradict them. Expect is not sent on at all.
    static const char *const replaced[] = {"Host", "Expect", "X-Forwarded-For", "X-Forwarded-Proto",
                                           "X-Forwarded-Host"};
    for (const char *own : replaced) {
        if (ascii_casecmp(name, own) == 0) return 0;
    }
    // HTTP lets Connection name further headers that are meant for this hop only, so its value is
    // needed for the decision as well as the name.
    if (is_hop_by_hop(name, find_header_value(r, "Connection"))) return 0;
    // A chunked body is framed by its chunks, and a length beside them would give the backend two
    // answers to where the body ends.
    if (link->chunked && ascii_casecmp(name, "Content-Length") == 0) return 0;
    // Credentials that this server's own password check took are not the
    // backend's.
    return !(r->auth_user && ascii_casecmp(name, "Authorization") == 0);
}

// Collects the whole head in memory before sending, so a head that could not be built completely
// never reaches the backend in part.
static int send_request_head(backend_link *link) {
    const request_record *r = &link->conn->request;
    char target[REQUEST_BUFFER_SIZE + PROXY_BASE_MAX + 1], line[REQUEST_BUFFER_SIZE + 64];
    backend_target(link, target, sizeof target);
    grown_text head = {};
    int n = snprintf(line, sizeof line, "%s %s HTTP/1.1\r\nHost: %s:%d\r\n", r->method, target,
                     link->url.host, link->url.port);
    grown_text_add(&head, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    for (int i = 0; i < r->header_count; i++) {
        if (!header_passes(link, r->headers[i].name)) continue;
        n = snprintf(line, sizeof line, "%s: %s\r\n", r->headers[i].name, r->headers[i].value);
        grown_text_add(&head, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
    add_forwarding_lines(link, &head);
    // Upgrade and Connection are hop-by-hop, so header_passes leaves them out and they are written
    // here. link->upgrade is set only when the request has an Upgrade header, so the value is not
    // null. Other requests ask for a close, as each backend connection serves a single request.
    if (link->upgrade) {
        n = snprintf(line, sizeof line, "Connection: Upgrade\r\nUpgrade: %s\r\n",
                     find_header_value(r, "Upgrade"));
        grown_text_add(&head, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    } else {
        grown_text_add(&head, "Connection: close\r\n", 19);
    }
    if (link->chunked) grown_text_add(&head, "Transfer-Encoding: chunked\r\n", 28);
    grown_text_add(&head, "\r\n", 2);
    int ok = !head.failed && backend_send(link, head.bytes, head.length);
    grown_text_free(&head);
    return ok;
}

// Sink for take_body; 0 reports that the backend could not be written to. For a chunked request
// each piece becomes a chunk of its own: 26 bytes go out as "1a", a line break, the bytes and
// another line break.
static int body_to_backend(void *data, const char *bytes, size_t count) {
    backend_link *link = static_cast<backend_link *>(data);
    if (!link->chunked) return backend_send(link, bytes, count);
    char size_line[24];
    int n = snprintf(size_line, sizeof size_line, "%lx\r\n", (unsigned long)count);
    return backend_send(link, size_line, (size_t)n) && backend_send(link, bytes, count) &&
           backend_send(link, "\r\n", 2);
}

static int send_request_body(backend_link *link) {
    if (!request_body_declared(link->conn)) return 1;
    if (!take_body(link->conn, body_to_backend, link)) return 0;
    // The zero-size chunk ends a chunked body. It is sent only after take_body succeeded, so a
    // body that broke off does not look complete to the backend.
    return !link->chunked || backend_send(link, "0\r\n\r\n", 5);
}

// A target whose bytes, decoded, are not the path that the password and
// route checks saw (dot segments, an escaped prefix) could reach another
// route or an unprotected path on the backend: it is refused.
static int target_is_plain(const connection *conn, list_item prefix) {
    const char *raw = conn->raw_target;
    // The route was found by the decoded uri, so the raw target must be checked for the prefix
    // too: an escaped spelling such as "/%61pi/x" matches the route "/api" but fails here.
    if (!raw || strncmp(raw, prefix.ptr, (size_t)prefix.len) != 0) return 0;
    const char *query = strchr(raw, '?');
    int length = query ? (int)(query - raw) : (int)strlen(raw);
    char decoded[REQUEST_BUFFER_SIZE];
    int n = decode_url_escapes(raw, length, decoded, sizeof decoded, 0);
    // request.uri is decoded and cleaned, while `decoded` is only decoded. "/api/%2e%2e/x" gives
    // "/api/../x" against "/api/x" and is refused; "/api/a%20b" gives the same text on both sides
    // and passes. The query takes no part.
    return n >= 0 && strcmp(decoded, conn->request.uri) == 0;
}

int resolve_backend(const backend_url *url, sockaddr_in *to) {
    memset(to, 0, sizeof *to);
    addrinfo hints, *found = nullptr;
    memset(&hints, 0, sizeof hints);
    // Asking for IPv4 alone is what makes the copy into a sockaddr_in below valid. A name that has
    // only IPv6 addresses therefore fails to resolve.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(url->host, nullptr, &hints, &found) != 0 || !found) return 0;
    memcpy(to, found->ai_addr, sizeof *to);
    freeaddrinfo(found);
    // No service was given to getaddrinfo, so the port has to be filled in, and only after the
    // copy, which would overwrite it.
    to->sin_port = htons((unsigned short)url->port);
    return 1;
}

int is_this_machine(const sockaddr_in *address) {
    // The whole 127 block is loopback, not just its first address; any other address must belong
    // to one of the network interfaces.
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) return 1;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    return is_interface_address(text);
}

// The handshake with an https backend, its certificate checked: 1; 0 with
// the reason in link->why; -2 when it took longer than the request time-out.
static int start_backend_tls(backend_link *link) {
    server_context *server = link->conn->server;
    // The session belongs to the link from here on, also when the handshake fails; close_backend
    // frees it.
    link->tls = tls_new_client_session(server->backend_tls_context, link->sock, link->url.host);
    if (!link->tls) {
        snprintf(link->why, sizeof link->why, "%s", "could not be given a TLS session");
        return 0;
    }
    int limit = server->request_timeout_ms > 0 ? server->request_timeout_ms : 30000;
    int64_t deadline = platform_monotonic_ms() + limit;
    for (;;) {
        int step = tls_connect_step(link->tls, link->why, sizeof link->why);
        if (step == 1) return 1;
        if (step == TLS_FAILED || server->stop_flag.load() != 0) return 0;
        int64_t left = deadline - platform_monotonic_ms();
        if (left <= 0) return -2;
        // The result of the wait is not needed: the next handshake step finds a broken socket, and
        // the deadline ends a silent one.
        platform_wait_socket(link->sock, step == TLS_WANTS_WRITE,
                             left < WAIT_STEP_MS ? (int)left : WAIT_STEP_MS);
    }
}

// 1 connected (over TLS for https), 0 time ran out, -1 failed.
static int open_backend(backend_link *link) {
    sockaddr_in to;
    if (!resolve_backend(&link->url, &to)) return -1;
    // The name pointed at this machine at start; what it points at now is
    // what counts.
    if (link->url.tls && !option_flag(link->conn->server, PROXY_REMOTE_BACKENDS) &&
        !is_this_machine(&to)) {
        snprintf(link->why, sizeof link->why, "%s", "is no longer on this machine");
        return -1;
    }
    int limit = link->conn->server->request_timeout_ms;
    // A request time-out of 3000 ms is used as it is; 60000 or 0 (none set) gives 10000. The TLS
    // handshake afterwards has a time limit of its own.
    int opened = platform_connect(
        &to, limit > 0 && limit < CONNECT_WAIT_MS ? limit : CONNECT_WAIT_MS, &link->sock);
    if (opened <= 0 || !link->url.tls) return opened;
    int secured = start_backend_tls(link);
    // Keeps the two failures apart for answer_by_proxy: a handshake that ran out of time becomes 0
    // and so a 504, a refused one becomes -1 and so a 502.
    return secured == -2 ? 0 : secured == 1 ? 1 : -1;
}

// Ends the session before the socket it runs over. The socket field is not reset, so this may be
// called only once for a link.
static void close_backend(backend_link *link) {
    tls_free_session(link->tls);
    link->tls = nullptr;
    if (link->sock != QV_INVALID_SOCKET) platform_close_socket(link->sock);
}

// Returns 0 with nothing sent when no route fits the uri or its backend cannot be parsed, so the
// caller must answer in another way. 1 means that the request has been dealt with here, failures
// included.
int answer_by_proxy(connection *conn) {
    const char *routes = get_option(conn->server, PROXY_ROUTES);
    backend_link link;
    memset(&link, 0, sizeof link);
    link.conn = conn;
    // The memset leaves 0, which can be a real socket, so the field needs the invalid mark for
    // close_backend to skip a link that never connected.
    link.sock = QV_INVALID_SOCKET;
    list_item backend;
    if (!routes || !find_proxy_route(routes, conn->request.uri, &link.prefix, &backend) ||
        !parse_backend_url(backend, &link.url))
        return 0;
    if (!target_is_plain(conn, link.prefix)) {
        send_error_page(conn, 400, "Bad Request", "%s", "Not a plain path for a proxied prefix");
        return 1;
    }
    link.chunked = conn->body.chunked;
    const char *upgrade = find_header_value(&conn->request, "Upgrade");
    const char *connection_value = find_header_value(&conn->request, "Connection");
    link.upgrade = upgrade && connection_value && connection_lists(connection_value, "upgrade");
    int opened = open_backend(&link);
    if (opened <= 0) {
        log_error(conn, "proxy: cannot connect to %.*s%s%s", backend.len, backend.ptr,
                  link.why[0] ? ": " : "", link.why);
        send_backend_failure(&link, opened == 0 ? 504 : 502);
        close_backend(&link);
        return 1;
    }
    if (!send_request_head(&link) || !send_request_body(&link)) {
        // A status that is no longer negative means that an answer has already begun, and a second
        // one would corrupt it.
        if (conn->response_status < 0) send_backend_failure(&link, 502);
        // Part of the request body may still be unread, and on a kept connection it would be taken
        // for the next request.
        conn->close_after = 1;
    } else {
        relay_backend_answer(&link);
    }
    close_backend(&link);
    return 1;
}
