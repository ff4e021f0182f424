// Accepting: the fronts take connections off their listeners (and a worker
// with nothing queued takes one itself), refuse clients the access list
// excludes, and pause when descriptors run short.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "net/front_internal.h"
#include "net/access_list.h"
#include "core/internal.h"
#include "core/logging.h"
#include "core/text.h"
#include "net/tls.h"

enum {
    ACCEPT_BATCH = 64,
    DESCRIPTOR_PAUSE_MS = 100,
    ROOM_WAIT_MS = 2,
};

// A listener of its own, where the fronts have one each, or the shared one.
static int listens_to(const socket_entry *listener, int front_index) {
    return listener->front < 0 || listener->front == front_index;
}

void listen_on(front_thread *front, int on) {
    server_context *server = front->server;
    int index = (int)(front - server->fronts);
    for (int i = 0; i < server->num_listeners; i++) {
        if (!listens_to(&server->listeners[i], index)) continue;
        if (on)
            poller_add_listener(front->poller, server->listeners[i].sock, front->listener_tags + i);
        else
            poller_remove_listener(front->poller, server->listeners[i].sock);
    }
    front->listening = on;
}

// Out of descriptors, the waiting connection stays in the backlog and the
// listener stays readable; the listeners are left out of the wait for a
// while instead, so that the thread does not spin. The shortage is logged
// once, not once per pause, with the spare descriptor given back for the
// log file to open. The shortage is marked with every other front out of
// accept: an accept that was already under way when the descriptors ran
// out must not count as one that worked again.
static void pause_for_descriptors(front_thread *front) {
    server_context *server = front->server;
    char reason[256];
    bounded_copy(reason, sizeof reason, platform_error_text());
    {
        std::unique_lock<std::shared_mutex> alone(server->accept_gate);
        if (server->descriptor_shortage.exchange(1) == 0) {
            platform_return_spare_descriptor(server->spare_descriptor.exchange(-1));
            log_error(placeholder_connection(server), "accept: %s; pausing until connections close",
                      reason);
            server->spare_descriptor.store(platform_take_spare_descriptor());
        }
    }
    listen_on(front, 0);
    front->listen_again = platform_monotonic_ms() + DESCRIPTOR_PAUSE_MS;
}

// Takes a waiting connection off the listener, under the accept gate held
// shared. 0: nothing was waiting; 1: taken, in *entry; 2: refused by the
// access list, logged and closed; -1: no descriptor was left.
static int accept_client(server_context *server, const socket_entry *listener,
                         socket_entry *entry) {
    memset(entry, 0, sizeof *entry);
    entry->sock = platform_accept(listener->sock, &entry->remote_address);
    if (entry->sock == QV_INVALID_SOCKET) return platform_accept_lacked_descriptors() ? -1 : 0;
    if (server->descriptor_shortage.load() && server->descriptor_shortage.exchange(0)) {
        if (server->spare_descriptor.load() < 0) {
            int spare = platform_take_spare_descriptor();
            int none = -1;
            if (!server->spare_descriptor.compare_exchange_strong(none, spare))
                platform_return_spare_descriptor(spare);
        }
    }

    if (check_access_list(server, ntohl(entry->remote_address.sin_addr.s_addr)) == 0) {
        char address[20];
        inet_ntop(AF_INET, &entry->remote_address.sin_addr, address, sizeof address);
        log_error(placeholder_connection(server), "%s is not allowed to connect", address);
        platform_close_socket(entry->sock);
        return 2;
    }
    entry->is_tls = listener->is_tls;
    entry->tls_redirect = listener->tls_redirect;
    return 1;
}

// 0: nothing was waiting; 1: taken (or refused and closed); -1: no
// descriptor was left.
static int accept_one(front_thread *front, const socket_entry *listener) {
    server_context *server = front->server;
    socket_entry entry;
    int taken = accept_client(server, listener, &entry);
    if (taken != 1) return taken == 2 ? 1 : taken;

    front_slot *slot = static_cast<front_slot *>(calloc(1, sizeof(front_slot)));
    void *session = nullptr;
    if (slot && entry.is_tls) session = tls_new_session(server->tls_context, entry.sock);
    if (!slot || (entry.is_tls && !session)) {
        free(slot);
        platform_close_socket(entry.sock);
        return 1;
    }
    server->open_connections.fetch_add(1);
    slot->entry = entry;
    slot->front = front;
    slot->tls_session = session;
    slot->state = CONN_ACCEPTING;
    int64_t now = platform_monotonic_ms();
    if (session) {
        enter_state(front, slot, CONN_HANDSHAKING, now);
        go_on_with_handshake(front, slot);
    } else {
        enter_waiting(front, slot, now);
        read_head(front, slot);  // the head has often arrived with the connection
    }
    return 1;
}

// 1 when the batch ended because no descriptor was left.
static int accept_batch(front_thread *front, const socket_entry *listener) {
    server_context *server = front->server;
    std::shared_lock<std::shared_mutex> gate(server->accept_gate);
    for (int i = 0; i < ACCEPT_BATCH && server->stop_flag.load() == 0; i++) {
        if (server->open_connections.load() >= server->connection_bound) make_room(front);
        int taken = accept_one(front, listener);
        if (taken == 0) return 0;
        if (taken > 0) continue;
        // Out of descriptors: the oldest idle connection of all makes room.
        // While another front closes it, this one leaves the listeners
        // alone for a moment rather than close a younger one of its own.
        int room = make_room(front);
        if (room < 0) return 1;
        if (room == 0) {
            listen_on(front, 0);
            front->listen_again = platform_monotonic_ms() + ROOM_WAIT_MS;
            return 0;
        }
    }
    return 0;
}

void accept_waiting(front_thread *front, int index) {
    if (accept_batch(front, &front->server->listeners[index])) pause_for_descriptors(front);
}

int accept_for_worker(server_context *server, connection *conn, front_slot **out) {
    if (server->stop_flag.load() != 0 || server->num_fronts == 0) return -1;
    if (server->open_connections.load() >= server->connection_bound) return -1;
    // One worker at a time: fifty calls at once on one listener spend
    // their time on its lock.
    if (server->worker_accepting.exchange(1, std::memory_order_acquire) != 0) return -1;
    // The connection belongs to the front whose listener it came from;
    // where each has its own, the worker looks at one front's in turn.
    unsigned turn = server->next_front.fetch_add(1, std::memory_order_relaxed);
    int index = (int)(turn % (unsigned)server->num_fronts);
    socket_entry entry;
    int taken = 0;
    {
        std::shared_lock<std::shared_mutex> gate(server->accept_gate);
        for (int i = 0; i < server->num_listeners && taken != 1; i++) {
            if (server->listeners[i].is_tls || !listens_to(&server->listeners[i], index)) continue;
            do {
                taken = accept_client(server, &server->listeners[i], &entry);
            } while (taken == 2);
        }
    }
    server->worker_accepting.store(0, std::memory_order_release);
    if (taken != 1) return -1;
    front_slot *slot = static_cast<front_slot *>(calloc(1, sizeof(front_slot)));
    if (!slot) {
        platform_close_socket(entry.sock);
        return 0;
    }
    server->open_connections.fetch_add(1);
    slot->entry = entry;
    slot->front = &server->fronts[index];
    slot->state = CONN_WITH_WORKER;  // the worker's from the start
    *out = slot;
    return read_first_head(conn, slot);
}
