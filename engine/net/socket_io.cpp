// A worker's reads and writes: one transport call at a time, with waits
// for the socket in between.
#include "net/socket_io.h"
#include "core/internal.h"
#include "net/memory_peer.h"
#include "net/transport.h"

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

static transport transport_of(const connection *conn) {
    return transport{conn->peer.sock, conn->tls_session, conn->memory};
}

// One read: the count, 0 closed, -1 failed; or -2 (TRANSPORT_WOULD_WAIT)
// when it would wait, for what in *wait (0 read, 1 write).
static int read_once(connection *conn, char *into, int room, int *wait) {
    transport t = transport_of(conn);
    return transport_read(&t, into, room, wait);
}

int socket_read_by(connection *conn, char *into, int room, int64_t deadline) {
    int64_t wait_end = 0;
    for (;;) {
        int wait;
        int n = read_once(conn, into, room, &wait);
        if (n != -2) return n;
        if (wait_end == 0) {
            wait_end = deadline_after(conn, 0);
            if (deadline != 0 && (wait_end == 0 || deadline < wait_end)) wait_end = deadline;
        }
        if (wait_until(conn, wait, wait_end) <= 0) return -1;
    }
}

int socket_read(connection *conn, char *into, int room) {
    return socket_read_by(conn, into, room, 0);
}

int socket_read_now(connection *conn, char *into, int room) {
    int wait;
    return read_once(conn, into, room, &wait);
}

// The end of the wait a worker's write may make now: within its rate
// window, which moves on once the window's bytes were enough; -1 when the
// client took too little within the window that just ended.
static int64_t write_wait_end(connection *conn, int64_t wait_end) {
    if (conn->on_front || conn->rate_limit > 0) return wait_end;
    int64_t now = platform_monotonic_ms();
    int64_t start = conn->write_window_start;
    if (start == 0 || now - start > 2 * WRITE_WINDOW_MS) {
        conn->write_window_start = start = now;
        conn->write_window_bytes = 0;
    } else if (now - start >= WRITE_WINDOW_MS) {
        if (conn->write_window_bytes < (int64_t)WRITE_MINIMUM_RATE * WRITE_WINDOW_MS / 1000)
            return -1;
        conn->write_window_start = start = now;
        conn->write_window_bytes = 0;
    }
    int64_t window_end = start + WRITE_WINDOW_MS;
    return wait_end == 0 || window_end < wait_end ? window_end : wait_end;
}

// `milliseconds` 0: as long as the request time-out and the rate allow.
static int write_waiting(connection *conn, const char *bytes, int length, bool more,
                         int milliseconds) {
    transport t = transport_of(conn);
    int64_t limit = 0;
    for (;;) {
        int wait;
        int n = transport_write(&t, bytes, length, more, &wait);
        if (conn->memory) return n;
        if (n > 0) {
            conn->write_window_bytes += n;
            return n;
        }
        if (n != TRANSPORT_WOULD_WAIT) return -1;
        if (limit == 0) limit = deadline_after(conn, milliseconds);
        int64_t wait_end = milliseconds > 0 ? limit : write_wait_end(conn, limit);
        if (wait_end < 0) return -1;  // the window ended with too little taken
        int ready = wait_until(conn, wait, wait_end);
        if (ready > 0) continue;
        if (ready < 0 || conn->server->stop_flag.load(std::memory_order_relaxed) != 0) return -1;
        if (milliseconds > 0) return 0;
        if (limit != 0 && platform_monotonic_ms() >= limit) return -1;
        // A rate window ended: the next wait looks at what it carried.
    }
}

int socket_write(connection *conn, const char *bytes, int length, bool more) {
    return write_waiting(conn, bytes, length, more, 0);
}

int socket_write_within(connection *conn, const char *bytes, int length, int milliseconds) {
    return write_waiting(conn, bytes, length, false, milliseconds);
}
