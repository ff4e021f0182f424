// The master thread runs the first connection front and shuts the server
// down; a fixed pool of workers serves the connections whose request heads
// the fronts have read (or that a worker with nothing queued takes off the
// listener itself), one at a time, and hands each back to its front when
// it is to wait for its next request.
#include <stdlib.h>
#include <string.h>

#include "net/workers.h"
#include "core/internal.h"
#include "core/context.h"
#include "net/front.h"
#include "core/logging.h"
#include "net/tls.h"

static void run_other_front(void *arg) {
    front_thread *front = static_cast<front_thread *>(arg);
    run_front(front);
    server_context *server = front_server(front);
    qv_mutex_lock(&server->queue_lock);
    server->fronts_running--;
    qv_cond_signal(&server->thread_exit_cond);
    qv_mutex_unlock(&server->queue_lock);
}

static void start_other_fronts(server_context *server) {
    for (int i = 1; i < server->num_fronts; i++) {
        qv_mutex_lock(&server->queue_lock);
        server->fronts_running++;
        qv_mutex_unlock(&server->queue_lock);
        long rc = qv_start_thread(run_other_front, front_at(server, i));
        if (rc != 0) {
            qv_mutex_lock(&server->queue_lock);
            server->fronts_running--;
            qv_mutex_unlock(&server->queue_lock);
            log_error(placeholder_connection(server), "Can't start worker thread: %ld", rc);
        }
    }
}

void master_thread(server_context *server) {
    platform_raise_thread_priority();
    start_other_fronts(server);
    run_front(front_at(server, 0));
    stop_fronts(server);

    qv_mutex_lock(&server->queue_lock);
    qv_cond_broadcast(&server->queue_not_empty);
    while (server->num_threads > 0) qv_cond_wait(&server->thread_exit_cond, &server->queue_lock);
    qv_mutex_unlock(&server->queue_lock);
    // Only now: a request still in flight reads the listener records (the
    // TLS redirect), and workers hand connections to the fronts.
    free_fronts(server);
    free(server->listeners);
    server->listeners = nullptr;
    server->num_listeners = 0;

    qv_mutex_destroy(&server->queue_lock);
    qv_cond_destroy(&server->thread_exit_cond);
    qv_cond_destroy(&server->queue_not_empty);
    if (server->tls_context) tls_teardown_locks();
    server->stop_flag.store(2);
}

void worker_thread(server_context *server) {
    connection *conn = create_connection(server, 0);
    if (!conn) {
        log_error(placeholder_connection(server), "%s", "Can't create new connection struct, OOM");
    } else {
        for (;;) {
            // Those the fronts queued come first: they arrived earlier.
            front_slot *slot = take_ready_slot(server, 0);
            if (!slot) {
                int accepted = accept_for_worker(server, conn, &slot);
                if (accepted > 0) {
                    release_slot(conn, slot, conn->server->serve_connection(conn));
                    continue;
                }
                if (accepted == 0) continue;
                slot = take_ready_slot(server, 1);
                if (!slot) break;
            }
            if (adopt_slot(conn, slot))
                release_slot(conn, slot, conn->server->serve_connection(conn));
        }
        free(conn);
    }
    qv_mutex_lock(&server->queue_lock);
    if (server->num_threads > 0) server->num_threads--;
    qv_cond_signal(&server->thread_exit_cond);
    qv_mutex_unlock(&server->queue_lock);
}
