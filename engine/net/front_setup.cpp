// Making the connection fronts at start, and ending them at the stop.
#include <stdlib.h>

#include <new>

#include "net/front_internal.h"
#include "core/context.h"
#include "core/internal.h"
#include "core/logging.h"
#include "net/tls.h"

enum {
    // Streams held at most, shared out among the fronts, unless
    // max_event_streams says otherwise; never more than a quarter of the
    // connections, so that streams alone never lock other clients out.
    DEFAULT_EVENT_STREAMS = 256,
};

int planned_front_count(int own_listeners) {
    // Fronts answer small files themselves, so they are the threads that
    // take most of the load, but one per core is too many: the client (a
    // browser, a load generator) and the workers want cores too, and a front
    // that shares its core sleeps and wakes for nearly every connection (in
    // a profile the switch back in took 14% of the server's CPU with 15
    // fronts, 6% with 8). Measured on fifteen cores beside a 12-thread
    // client, in five alternating runs, 8 fronts against 15 made 1-13% more
    // new connections a second at 200 connections, -5% to +14% at 50, with
    // 4-15% less CPU per request, and 6% fewer kept-alive answers. Half the
    // cores, then. On one shared listener more than eight only contend for
    // its lock.
    int n = platform_cpu_count();
    if (n > 2) n = (n + 1) / 2;
    int most = own_listeners ? 16 : 8;
    if (n > most) n = most;
    // Each costs two descriptors, which under a low limit serve more as
    // connections.
    int by_limit = platform_descriptor_limit() / 128;
    if (n > by_limit) n = by_limit;
    return n < 1 ? 1 : n;
}

static int event_stream_bound(server_context *server) {
    int64_t given = option_number(server, MAX_EVENT_STREAMS);
    if (given > 0) return (int)given;
    int quarter = server->connection_bound / 4;
    return quarter < DEFAULT_EVENT_STREAMS ? quarter : DEFAULT_EVENT_STREAMS;
}

int create_fronts(server_context *server, int n) {
    server->spare_descriptor.store(-1);
    server->fronts = new (std::nothrow) front_thread[n]();
    if (!server->fronts) return 0;
    server->num_fronts = n;
    for (int i = 0; i < n; i++) {
        front_thread *front = &server->fronts[i];
        front->server = server;
        front->stream_comment_ms = (int)option_number(server, STREAM_COMMENT_MS);
        front->oldest_idle.store(INT64_MAX);
        front->oldest_returning.store(INT64_MAX);
        front->oldest_stream.store(INT64_MAX);
        front->conn = create_connection(server, 1);  // it parses heads in a copy
        premapped_request *ahead =
            static_cast<premapped_request *>(calloc(1, sizeof(premapped_request)));
        if (front->conn && ahead) {
            front->conn->on_front = 1;
            front->conn->premapped = ahead;
        } else {
            free(front->conn);  // its requests go to the workers
            free(ahead);
            front->conn = nullptr;
        }
        front->poller = poller_create();
        front->listener_tags = static_cast<char *>(calloc((size_t)(server->num_listeners + 1), 1));
        if (!front->poller || !front->listener_tags || qv_mutex_create(&front->inbox_lock) != 0) {
            log_error(placeholder_connection(server), "Can't create connection front: %s",
                      platform_error_text());
            poller_destroy(front->poller);
            free(front->listener_tags);
            if (front->conn) free(front->conn->premapped);
            free(front->conn);
            front->poller = nullptr;
            front->listener_tags = nullptr;
            front->conn = nullptr;
            server->num_fronts = i;
            free_fronts(server);
            return 0;
        }
    }
    server->spare_descriptor.store(platform_take_spare_descriptor());
    // Room for the files the workers and fronts serve and the logs besides
    // the connections.
    int workers = (int)option_number(server, NUM_THREADS);
    int reserve = 32 + 2 * ((workers > 0 ? workers : 0) + n) + server->num_listeners;
    server->connection_bound = platform_descriptor_limit() - reserve;
    if (server->connection_bound < 16) server->connection_bound = 16;
    server->event_stream_bound = event_stream_bound(server);
    return 1;
}

front_thread *front_at(server_context *server, int index) { return &server->fronts[index]; }
server_context *front_server(front_thread *front) { return front->server; }
void wake_front(front_thread *front) { poller_wake(front->poller); }

void stop_fronts(server_context *server) {
    // The other fronts end their loops within one wait step.
    for (int i = 1; i < server->num_fronts; i++) poller_wake(server->fronts[i].poller);
    qv_mutex_lock(&server->queue_lock);
    while (server->fronts_running > 0) qv_cond_wait(&server->thread_exit_cond, &server->queue_lock);
    front_slot *queued = server->ready_first;
    server->ready_first = server->ready_last = nullptr;
    qv_mutex_unlock(&server->queue_lock);
    // Heads that no worker took are not served.
    while (queued) {
        front_slot *next = queued->next;
        if (queued->tls_session) tls_free_session(queued->tls_session);
        platform_close_socket(queued->entry.sock);
        server->open_connections.fetch_sub(1);
        free_slot(queued);
        queued = next;
    }
    for (int i = 0; i < server->num_listeners; i++)
        platform_close_socket(server->listeners[i].sock);
}

void free_fronts(server_context *server) {
    for (int i = 0; i < server->num_fronts; i++) {
        front_thread *front = &server->fronts[i];
        poller_destroy(front->poller);
        free(front->listener_tags);
        if (front->conn) free(front->conn->premapped);
        free(front->conn);
        qv_mutex_destroy(&front->inbox_lock);
    }
    platform_return_spare_descriptor(server->spare_descriptor.exchange(-1));
    delete[] server->fronts;
    server->fronts = nullptr;
    server->num_fronts = 0;
}
