// One master thread accepts sockets into a ring of 20 slots; a fixed pool of
// workers takes them one at a time and serves every request on each.
#include <stdlib.h>
#include <string.h>

#include "workers.h"
#include "internal.h"
#include "access_list.h"
#include "connection.h"
#include "logging.h"
#include "text.h"
#include "tls.h"

static void prepare_socket(server_context *server, socket_entry *entry);
// The number of connections taken, or -1 when the descriptors ran out
// before the waiting connections did.
static int accept_new_connection(server_context *server, const socket_entry *listener);
static void enqueue_socket(server_context *server, const socket_entry *entries, int count);
static void close_connection(connection *conn);
static void close_socket_gracefully(connection *conn);

enum { DESCRIPTOR_PAUSE_MS = 100 };

// Out of descriptors, the waiting connection stays in the backlog and the
// listener stays readable, so going straight back to the wait would spin.
// The pause lets workers finish and free some; it is logged once per
// shortage, not once per pause, with the spare descriptor given back for
// the log file to open.
static void pause_for_descriptors(server_context *server, int *logged, int *spare) {
    if (!*logged) {
        char reason[256];
        bounded_copy(reason, sizeof reason, platform_error_text());
        platform_return_spare_descriptor(*spare);
        log_error(placeholder_connection(server), "accept: %s; pausing until connections close",
                  reason);
        *spare = platform_take_spare_descriptor();
        *logged = 1;
    }
    platform_sleep_ms(DESCRIPTOR_PAUSE_MS);
}

void master_thread(server_context *server) {
    platform_raise_thread_priority();
    int count = server->num_listeners;
    socket_wait_item *items =
        static_cast<socket_wait_item *>(calloc(count > 0 ? count : 1, sizeof *items));
    int shortage_logged = 0;
    int spare = platform_take_spare_descriptor();
    while (server->stop_flag.load() == 0) {
        for (int i = 0; i < count; i++) items[i].sock = server->listeners[i].sock;
        if (items && wait_listen_sockets(items, count) > 0) {
            int short_of_descriptors = 0;
            for (int i = 0; i < count; i++) {
                if (server->stop_flag.load() == 0 && items[i].readable) {
                    int taken = accept_new_connection(server, &server->listeners[i]);
                    if (taken < 0) short_of_descriptors = 1;
                    if (taken > 0 && shortage_logged) {
                        shortage_logged = 0;
                        if (spare < 0) spare = platform_take_spare_descriptor();
                    }
                }
            }
            if (short_of_descriptors) pause_for_descriptors(server, &shortage_logged, &spare);
        } else if (!items) {
            platform_sleep_ms(200);
        }
    }

    platform_return_spare_descriptor(spare);
    free(items);
    for (int i = 0; i < server->num_listeners; i++)
        platform_close_socket(server->listeners[i].sock);

    qv_mutex_lock(&server->queue_lock);
    qv_cond_broadcast(&server->queue_not_empty);
    while (server->num_threads > 0) qv_cond_wait(&server->thread_exit_cond, &server->queue_lock);
    qv_mutex_unlock(&server->queue_lock);
    // Only now: a request still in flight reads the listener records (the
    // TLS redirect), so the array outlives every worker.
    free(server->listeners);
    server->listeners = nullptr;
    server->num_listeners = 0;

    qv_mutex_destroy(&server->queue_lock);
    qv_cond_destroy(&server->thread_exit_cond);
    qv_cond_destroy(&server->queue_not_full);
    qv_cond_destroy(&server->queue_not_empty);
    if (server->tls_context) tls_teardown_locks();
    server->stop_flag.store(2);
}

// The master only accepts and checks the access list: everything else that
// a new socket needs is done by the worker that takes it (prepare_socket),
// so that one thread's accept loop is not what limits new connections.
// 0: no connection was waiting; 1: *entry holds an admitted one; -1: one
// was refused and closed; -2: no descriptor was left for one.
static int take_connection(server_context *server, const socket_entry *listener,
                           socket_entry *entry) {
    memset(entry, 0, sizeof *entry);
    entry->sock = platform_accept(listener->sock, &entry->remote_address);
    if (entry->sock == QV_INVALID_SOCKET) return platform_accept_lacked_descriptors() ? -2 : 0;

    if (check_access_list(server, ntohl(entry->remote_address.sin_addr.s_addr)) == 0) {
        char address[20];
        inet_ntop(AF_INET, &entry->remote_address.sin_addr, address, sizeof address);
        log_error(placeholder_connection(server), "%s is not allowed to connect", address);
        platform_close_socket(entry->sock);
        return -1;
    }
    entry->is_tls = listener->is_tls;
    entry->tls_redirect = listener->tls_redirect;
    return 1;
}

// Connections that arrive together are taken in one go and queued under one
// hold of the lock; the bound keeps one busy listener from starving the stop
// check.
static int accept_new_connection(server_context *server, const socket_entry *listener) {
    socket_entry batch[SOCKET_QUEUE_SIZE];
    int n = 0, total = 0, lacked = 0;
    for (int i = 0; i < 64 && server->stop_flag.load() == 0; i++) {
        int taken = take_connection(server, listener, &batch[n]);
        if (taken == 0) break;
        if (taken == -2) {
            lacked = 1;
            break;
        }
        if (taken == 1) total++;
        if (taken == 1 && ++n == SOCKET_QUEUE_SIZE) {
            enqueue_socket(server, batch, n);
            n = 0;
        }
    }
    if (n > 0) enqueue_socket(server, batch, n);
    return lacked ? -1 : total;
}

static void prepare_socket(server_context *server, socket_entry *entry) {
    socklen_t length = sizeof entry->local_address;
    getsockname(entry->sock, reinterpret_cast<sockaddr *>(&entry->local_address), &length);
    int on = 1;
    setsockopt(entry->sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on),
               sizeof on);
    const char *timeout = get_option(server, REQUEST_TIMEOUT_MS);
    platform_set_socket_timeouts(entry->sock, timeout ? atoi(timeout) : 30000);
    platform_set_no_delay(entry->sock);
}

// Queues entries in order under one hold of the lock, waiting for room.
static void enqueue_socket(server_context *server, const socket_entry *entries, int count) {
    // Workers are woken after the lock is released where possible: a worker
    // woken while the master still holds it would only block on it again.
    int unsignalled = 0;
    qv_mutex_lock(&server->queue_lock);
    for (int i = 0; i < count; i++) {
        while (server->stop_flag.load() == 0 &&
               server->queue_head - server->queue_tail >= SOCKET_QUEUE_SIZE) {
            for (; unsignalled > 0; unsignalled--) qv_cond_signal(&server->queue_not_empty);
            qv_cond_wait(&server->queue_not_full, &server->queue_lock);
        }
        if (server->queue_head - server->queue_tail < SOCKET_QUEUE_SIZE) {
            server->socket_queue[server->queue_head % SOCKET_QUEUE_SIZE] = entries[i];
            server->queue_head++;
        } else {
            platform_close_socket(entries[i].sock);  // stopping, and no room
        }
        unsignalled++;
    }
    qv_mutex_unlock(&server->queue_lock);
    for (; unsignalled > 0; unsignalled--) qv_cond_signal(&server->queue_not_empty);
}

static bool dequeue_socket(server_context *server, socket_entry *out) {
    qv_mutex_lock(&server->queue_lock);
    while (server->queue_head == server->queue_tail && server->stop_flag.load() == 0) {
        qv_cond_wait(&server->queue_not_empty, &server->queue_lock);
    }
    bool taken = false;
    if (server->queue_tail < server->queue_head) {
        *out = server->socket_queue[server->queue_tail % SOCKET_QUEUE_SIZE];
        server->queue_tail++;
        if (server->queue_tail > SOCKET_QUEUE_SIZE) {
            server->queue_tail -= SOCKET_QUEUE_SIZE;
            server->queue_head -= SOCKET_QUEUE_SIZE;
        }
        taken = true;
    }
    qv_mutex_unlock(&server->queue_lock);
    qv_cond_signal(&server->queue_not_full);
    if (server->stop_flag.load() != 0) {
        // The server is stopping: an entry taken now is closed unserved.
        if (taken) platform_close_socket(out->sock);
        return false;
    }
    return true;
}

static connection *new_connection(server_context *server) {
    // The record, its request buffer and the copy of the raw target live in
    // one allocation for the worker's whole life.
    size_t size = sizeof(connection) + 2 * REQUEST_BUFFER_SIZE;
    connection *conn = static_cast<connection *>(calloc(1, size));
    if (!conn) return nullptr;
    conn->buf_size = REQUEST_BUFFER_SIZE;
    conn->buffer = reinterpret_cast<char *>(conn + 1);
    conn->raw_target = conn->buffer + REQUEST_BUFFER_SIZE;
    conn->server = server;
    conn->request.app_data = server->user_data;
    return conn;
}

void worker_thread(server_context *server) {
    connection *conn = new_connection(server);
    if (!conn) {
        log_error(placeholder_connection(server), "%s", "Can't create new connection struct, OOM");
    } else {
        while (dequeue_socket(server, &conn->peer)) {
            prepare_socket(server, &conn->peer);
            serve_socket(conn);
            close_connection(conn);
        }
        free(conn);
    }
    qv_mutex_lock(&server->queue_lock);
    if (server->num_threads > 0) server->num_threads--;
    qv_cond_signal(&server->thread_exit_cond);
    qv_mutex_unlock(&server->queue_lock);
}

static void close_connection(connection *conn) {
    conn->close_after = 1;
    if (conn->peer.sock != QV_INVALID_SOCKET) {
        close_socket_gracefully(conn);
        conn->peer.sock = QV_INVALID_SOCKET;
    }
    if (conn->tls_session) {
        tls_free_session(conn->tls_session);
        conn->tls_session = nullptr;
    }
}

static void close_socket_gracefully(connection *conn) {
    // When the request left input unread, the client may still be sending
    // (a refused body, say); it gets a second to finish before the close.
    platform_close_gracefully(conn->peer.sock, conn->input_pending ? 1000 : 0, 1 << 20);
}
