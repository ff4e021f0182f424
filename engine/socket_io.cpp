// Reading and writing a connection's socket without blocking calls.
#include "socket_io.h"
#include "internal.h"
#include "memory_transport.h"
#include "tls.h"

// A front never waits long for a client: what a file's socket does not
// take at once goes on as the file's rest, and any other write that cannot
// go out waits this long at most, not the request time-out, before the
// front gives up on the client.
enum { WAIT_STEP_MS = 200, FRONT_WAIT_MS = 200 };

// Waits until the deadline (none when 0) in steps, so that a stop is
// noticed within one of them.
static int wait_until(connection *conn, int want_write, int64_t deadline) {
    if (conn->memory) return memory_ready(conn->memory, want_write);
    for (;;) {
        if (conn->server->stop_flag.load(std::memory_order_relaxed) != 0) return 0;
        int step = WAIT_STEP_MS;
        if (deadline != 0) {
            int64_t left = deadline - platform_monotonic_ms();
            if (left <= 0) return 0;
            if (left < step) step = (int)left;
        }
        int ready = platform_wait_socket(conn->peer.sock, want_write, step);
        if (ready != 0) return ready;
    }
}

static int64_t deadline_after(const connection *conn, int milliseconds) {
    int limit = conn->server->request_timeout_ms;
    if (conn->on_front && (limit <= 0 || limit > FRONT_WAIT_MS)) limit = FRONT_WAIT_MS;
    if (limit > 0 && (milliseconds <= 0 || milliseconds > limit)) milliseconds = limit;
    return milliseconds > 0 ? platform_monotonic_ms() + milliseconds : 0;
}

int wait_for_socket(connection *conn, int want_write, int milliseconds) {
    return wait_until(conn, want_write, deadline_after(conn, milliseconds));
}

// What a call that gave `n` is waiting for: 0 read, 1 write, -1 nothing
// (it failed, or the peer closed).
static int pending_wait(connection *conn, int n) {
    if (conn->tls_session) {
        int kind = tls_wait_kind(conn->tls_session, n);
        if (kind == TLS_WANTS_READ) return 0;
        return kind == TLS_WANTS_WRITE ? 1 : -1;
    }
    return n < 0 && platform_socket_would_block() ? 0 : -1;
}

// One read: the count, 0 closed, -1 failed; or -2 when it would wait, for
// what in *wait (0 read, 1 write).
static int read_once(connection *conn, char *into, int room, int *wait) {
    if (conn->memory) {
        *wait = -1;  // memory never has to wait
        return memory_read(conn->memory, into, room);
    }
    int n = conn->tls_session ? tls_read(conn->tls_session, into, room)
                              : platform_recv(conn->peer.sock, into, room);
    if (n > 0) return n;
    *wait = pending_wait(conn, n);
    if (*wait >= 0) return -2;
    return n < 0 ? -1 : 0;
}

int socket_read(connection *conn, char *into, int room) {
    int64_t deadline = 0;
    for (;;) {
        int wait;
        int n = read_once(conn, into, room, &wait);
        if (n != -2) return n;
        if (deadline == 0) deadline = deadline_after(conn, 0);
        if (wait_until(conn, wait, deadline) <= 0) return -1;
    }
}

int socket_read_now(connection *conn, char *into, int room) {
    int wait;
    return read_once(conn, into, room, &wait);
}

int socket_write(connection *conn, const char *bytes, int length, bool more) {
    if (conn->memory) return memory_write(conn->memory, bytes, length);
    int64_t deadline = 0;
    for (;;) {
        int n;
        if (conn->tls_session)
            n = tls_write(conn->tls_session, bytes, length);
        else if (more)
            n = platform_send_more(conn->peer.sock, bytes, length);
        else
            n = platform_send(conn->peer.sock, bytes, length);
        if (n > 0) return n;
        int wait =
            conn->tls_session ? pending_wait(conn, n) : (platform_socket_would_block() ? 1 : -1);
        if (wait < 0) return -1;
        if (deadline == 0) deadline = deadline_after(conn, 0);
        if (wait_until(conn, wait, deadline) <= 0) return -1;
    }
}
