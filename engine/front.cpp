// The connection front. Each front thread waits on its own poller for its
// listeners and the connections it holds: it accepts, refuses clients the
// access list excludes, runs TLS handshakes and reads request heads without
// blocking, and once a head is whole (or can never be: a bad byte, a full
// buffer, the peer gone, time up) answers it itself when it asks for a
// small file, or queues the connection for the workers.
// Every held connection has a deadline, kept in lists in order of the
// state's start, so that the oldest is always first.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "front.h"
#include "context.h"
#include "throttle.h"
#include "internal.h"
#include "access_list.h"
#include "connection.h"
#include "dispatch.h"
#include "request_head.h"
#include "live_reload.h"
#include "logging.h"
#include "request_body.h"
#include "text.h"
#include "tls.h"

enum {
    EVENT_BATCH = 128,
    // What a front answers itself is a file of up to front_answer_bytes,
    // whose rest it sends on without waiting should the client not take it
    // at once; but no more than this where files are copied through writes,
    // or a page is sent from memory with the reload script in it.
    QUICK_COPY_BYTES = 16384,
    ACCEPT_BATCH = 64,
    DESCRIPTOR_PAUSE_MS = 100,
    ROOM_WAIT_MS = 2,
    DRAIN_MS = 1000,
    DRAIN_BYTES = 1 << 20,
    SEND_CHUNK = 65536,
    // Events a stream's client has yet to take: with more than this when
    // the next comes it is dropped (EventSource connects again), so that
    // streams that never read cost little however many of them there are.
    STREAM_ROOM = 64 * 1024,
    // Streams held at most, shared out among the fronts, unless
    // max_event_streams says otherwise; never more than a quarter of the
    // connections, so that streams alone never lock other clients out.
    DEFAULT_EVENT_STREAMS = 256,
    RELEASE_AFTER_FREED = 1024,
    RELEASE_INTERVAL_MS = 1000,
};

struct front_thread {
    server_context *server;
    qv_poller *poller;
    char *listener_tags;  // one byte per listener: its events' tag
    int listening;        // the listeners are in the poller
    int64_t listen_again;
    // Waiting slots are kept apart by whether they have had an answer: only
    // those that have are idle, and the oldest of them make room at the
    // bound.
    slot_list handshaking, waiting, kept, heads, sending, draining, streams;
    front_slot *closed;  // freed once no event of the current wait names them
    int64_t next_stream_check;
    int stream_comment_ms;  // a stream idle this long gets a comment line
    // When its oldest stream began (INT64_MAX: none), for a front whose new
    // stream passes the bound to find the oldest of all; and how many of
    // its oldest streams other fronts asked it to drop.
    std::atomic<int64_t> oldest_stream;
    std::atomic<int> stream_drops;
    int freed_since_release;  // connections freed since memory was last given back
    int64_t last_release;
    // Filled by workers and by stream_broadcast, emptied by this thread.
    qv_mutex inbox_lock;
    front_slot *returned_first, *returned_last;
    char *broadcast;
    int broadcast_length;
    int inbox_closed;               // the thread has stopped: workers close for themselves
    std::atomic<int> inbox_filled;  // set with the inbox's lock, when it holds anything
    std::atomic<int> stream_total;
    // When its oldest idle connection began to wait (INT64_MAX: none), for
    // the other fronts to find the oldest of all; and how many of its
    // oldest they asked it to close.
    std::atomic<int64_t> oldest_idle;
    std::atomic<int> close_requests;
    // The same stamp for the kept connections that workers have handed back
    // and this thread has yet to take (INT64_MAX: none), lowered with the
    // inbox's lock; the other fronts look at both stamps.
    std::atomic<int64_t> oldest_returning;
    // The record this thread answers quick requests with (null: it has
    // none, and workers answer them too).
    connection *conn;
    char scratch[REQUEST_BUFFER_SIZE];
};

static void publish_oldest_idle(front_thread *front) {
    front_slot *first = front->kept.first;
    front->oldest_idle.store(first ? first->since : INT64_MAX, std::memory_order_relaxed);
}

// The oldest idle connection another front holds, those on their way back
// to it included.
static int64_t oldest_idle_of(const front_thread *front) {
    int64_t kept = front->oldest_idle.load(std::memory_order_relaxed);
    int64_t returning = front->oldest_returning.load(std::memory_order_relaxed);
    return returning < kept ? returning : kept;
}

// Links the slot behind every slot of the list whose `since` is no later;
// usually at the end.
static void insert_by_since(front_slot **first, front_slot **last, front_slot *slot) {
    front_slot *before = *last;
    while (before && before->since > slot->since) before = before->prev;
    slot->prev = before;
    slot->next = before ? before->next : *first;
    if (before)
        before->next = slot;
    else
        *first = slot;
    if (slot->next)
        slot->next->prev = slot;
    else
        *last = slot;
}

// A front's own changes come in the order of its clock; a connection a
// worker hands back began to wait when the worker let go of it, which may
// be before slots this front has moved since.
static void list_insert(slot_list *list, front_slot *slot) {
    insert_by_since(&list->first, &list->last, slot);
}

static void list_remove(slot_list *list, front_slot *slot) {
    if (slot->prev)
        slot->prev->next = slot->next;
    else
        list->first = slot->next;
    if (slot->next)
        slot->next->prev = slot->prev;
    else
        list->last = slot->prev;
    slot->prev = slot->next = nullptr;
}

// A slot's count of answers does not change while it is in a list.
static slot_list *list_of(front_thread *front, const front_slot *slot, slot_state state) {
    switch (state) {
        case SLOT_HANDSHAKE:
            return &front->handshaking;
        case SLOT_WAITING:
            return slot->served > 0 ? &front->kept : &front->waiting;
        case SLOT_HEAD:
            return &front->heads;
        case SLOT_SENDING:
            return &front->sending;
        case SLOT_DRAINING:
            return &front->draining;
        case SLOT_STREAM:
            return &front->streams;
        default:
            return nullptr;
    }
}

// Takes the slot out of its state's list, if that state has one.
static void leave_list(front_thread *front, front_slot *slot) {
    slot_list *from = list_of(front, slot, slot->state);
    if (from) list_remove(from, slot);
}

// Moves the slot into `state`, at the end of that state's list: the state
// starts now.
static void enter_state(front_thread *front, front_slot *slot, slot_state state, int64_t now) {
    leave_list(front, slot);
    slot->state = state;
    slot->since = now;
    slot_list *to = list_of(front, slot, state);
    if (to) list_insert(to, slot);
    publish_oldest_idle(front);
}

static void arm(front_thread *front, front_slot *slot, int want_write);
static void read_head(front_thread *front, front_slot *slot);
static void pass_on(front_thread *front, front_slot *slot, int read_ahead);
static void close_slot(front_thread *front, front_slot *slot);
static void publish_oldest_stream(front_thread *front);

// ---------------------------------------------------------------- the ready queue

// Puts the slot at the end of a queue linked through queue_next; the
// caller holds the queue's lock.
static void queue_append(front_slot **first, front_slot **last, front_slot *slot) {
    slot->queue_next = nullptr;
    if (*last)
        (*last)->queue_next = slot;
    else
        *first = slot;
    *last = slot;
}

// Requests that wait for a busy pool are taken in the order they came.
// Fronts with listeners of their own see them in whatever order the fronts
// happen to run, so while no worker is idle each is stamped with when the
// system received it; with a worker idle it is taken at once, and the
// clock's time serves. A queued slot is in none of its front's lists: it
// is linked into the queue, in order of that stamp, as it would be into
// one of them.
static int64_t arrival_of(server_context *server, const front_slot *slot) {
    int64_t now = platform_monotonic_ms();
    if (server->idle_workers.load(std::memory_order_relaxed) > 0) return now;
    int64_t ago = platform_ms_since_receipt(slot->entry.sock);
    return ago >= 0 && ago <= now ? now - ago : now;
}

static void queue_for_worker(server_context *server, front_slot *slot) {
    slot->since = arrival_of(server, slot);
    qv_mutex_lock(&server->queue_lock);
    insert_by_since(&server->ready_first, &server->ready_last, slot);
    qv_mutex_unlock(&server->queue_lock);
    qv_cond_signal(&server->queue_not_empty);
}

front_slot *take_ready_slot(server_context *server, int wait) {
    qv_mutex_lock(&server->queue_lock);
    if (wait) {
        server->idle_workers.fetch_add(1, std::memory_order_relaxed);
        while (!server->ready_first && server->stop_flag.load() == 0)
            qv_cond_wait(&server->queue_not_empty, &server->queue_lock);
        server->idle_workers.fetch_sub(1, std::memory_order_relaxed);
    }
    front_slot *slot = nullptr;
    if (server->stop_flag.load() == 0 && server->ready_first) {
        slot = server->ready_first;
        server->ready_first = slot->next;
        if (server->ready_first)
            server->ready_first->prev = nullptr;
        else
            server->ready_last = nullptr;
        slot->next = nullptr;
    }
    qv_mutex_unlock(&server->queue_lock);
    return slot;
}

// A connection leaves the front for a worker. The poller forgets it while
// the worker has it.
static void hand_to_worker(front_thread *front, front_slot *slot, int read_ahead) {
    leave_list(front, slot);
    slot->state = SLOT_SERVING;
    slot->read_ahead = read_ahead;
    publish_oldest_idle(front);
    poller_forget(front->poller, slot->entry.sock);
    queue_for_worker(front->server, slot);
}

// ---------------------------------------------------------------- closing

static void free_slot(front_slot *slot) {
    platform_close_file(slot->file);
    free(slot->bytes);
    free(slot->out);
    free(slot);
}

static void close_slot(front_thread *front, front_slot *slot) {
    leave_list(front, slot);
    publish_oldest_idle(front);
    if (slot->state == SLOT_STREAM) {
        front->stream_total.fetch_sub(1);
        publish_oldest_stream(front);
    }
    poller_forget(front->poller, slot->entry.sock);
    if (slot->tls_session) tls_free_session(slot->tls_session);
    slot->tls_session = nullptr;
    if (slot->state == SLOT_DRAINING) {
        platform_close_gracefully(slot->entry.sock, 0, slot->drain_left);
    } else {
        platform_close_socket(slot->entry.sock);
    }
    slot->state = SLOT_CLOSED;
    slot->queue_next = front->closed;
    front->closed = slot;
    front->server->open_connections.fetch_sub(1);
}

static void free_closed(front_thread *front) {
    while (front->closed) {
        front_slot *slot = front->closed;
        front->closed = slot->queue_next;
        free_slot(slot);
        front->freed_since_release++;
    }
    // After a storm of connections (thousands of streams that came and
    // went), what they took goes back to the system, not just to the heap.
    if (front->freed_since_release < RELEASE_AFTER_FREED) return;
    int64_t now = platform_monotonic_ms();
    if (now - front->last_release < RELEASE_INTERVAL_MS) return;
    front->freed_since_release = 0;
    front->last_release = now;
    platform_release_free_memory();
}

// Closes this front's connection that has waited longest for its next
// request after an answer; 0 when it holds none. A new connection is never
// idle in this sense: it has not had its answer yet.
static int close_own_oldest(front_thread *front) {
    if (!front->kept.first) return 0;
    close_slot(front, front->kept.first);
    return 1;
}

// At the bound, the idle connection that has waited longest of all the
// fronts' makes room for a new client. When another front holds it, that
// front is asked to close it and does so within its next turn. 1: the room
// is made here and now; 0: another front was asked; -1: no connection is
// idle anywhere.
static int make_room(front_thread *front) {
    server_context *server = front->server;
    front_thread *oldest = front;
    int64_t since = front->kept.first ? front->kept.first->since : INT64_MAX;
    for (int i = 0; i < server->num_fronts; i++) {
        front_thread *other = &server->fronts[i];
        if (other == front) continue;
        int64_t at = oldest_idle_of(other);
        if (at < since) {
            since = at;
            oldest = other;
        }
    }
    if (oldest == front) return close_own_oldest(front) ? 1 : -1;
    oldest->close_requests.fetch_add(1);
    poller_wake(oldest->poller);
    return 0;
}

// Each request asked for the oldest of all as the asker saw them. By now
// this front may have closed its oldest for an earlier request, and
// another front hold an older one: the request goes on to that front
// rather than closing a younger one here.
static void close_requested(front_thread *front) {
    if (front->close_requests.load(std::memory_order_relaxed) == 0) return;
    for (int n = front->close_requests.exchange(0); n > 0 && make_room(front) >= 0; n--) {}
}

// ---------------------------------------------------------------- reading

// One read from the slot's socket: the count, 0 when the peer closed, -1 on
// failure, -2 when it would block (*want_write says for what).
static int slot_read(front_slot *slot, char *into, int room, int *want_write) {
    *want_write = 0;
    if (slot->tls_session) {
        int n = tls_read(slot->tls_session, into, room);
        if (n > 0) return n;
        int wait = tls_wait_kind(slot->tls_session, n);
        if (wait == TLS_WANTS_READ) return -2;
        if (wait == TLS_WANTS_WRITE) {
            *want_write = 1;
            return -2;
        }
        return n == 0 ? 0 : -1;
    }
    int n = platform_recv(slot->entry.sock, into, room);
    if (n >= 0) return n;
    return platform_socket_would_block() ? -2 : -1;
}

static int append_bytes(front_slot *slot, const char *bytes, int n) {
    char *grown = static_cast<char *>(realloc(slot->bytes, (size_t)(slot->length + n)));
    if (!grown) return 0;
    memcpy(grown + slot->length, bytes, (size_t)n);
    slot->bytes = grown;
    slot->length += n;
    return 1;
}

// The head is whole and its body is still coming: the worker reads (and
// fails) that as any body.
static int body_is_awaited(front_slot *slot) {
    if (slot->whole == 0) return 0;
    slot->whole = 0;
    return 1;
}

// The head could not be read to its end: a connection kept after an answer
// that sent nothing more is simply closed; otherwise a worker answers as
// for any failed read.
static void head_failed(front_thread *front, front_slot *slot) {
    if (slot->length == 0 && slot->served > 0) {
        close_slot(front, slot);
    } else {
        hand_to_worker(front, slot, body_is_awaited(slot) ? 1 : -1);
    }
}

// Whether the slot holds a whole head (or one that can never be), and the
// small body it declares: a worker takes no request whose client may still
// be sending it slowly.
static int request_is_whole(front_slot *slot) {
    if (slot->whole == 0) {
        int verdict = scan_request_head(slot->bytes, slot->length, &slot->scanned);
        if (verdict < 0) return 1;
        if (verdict == 0) return 0;
        slot->whole = verdict + body_bytes_to_wait_for(slot->bytes, verdict);
    }
    if (slot->length < slot->whole) return 0;
    slot->whole = 0;
    return 1;
}

static void read_head(front_thread *front, front_slot *slot) {
    for (;;) {
        int room = REQUEST_BUFFER_SIZE - slot->length;
        int want_write;
        int n = slot_read(slot, front->scratch, room, &want_write);
        if (n == -2) {
            arm(front, slot, want_write);
            return;
        }
        if (n <= 0 || !append_bytes(slot, front->scratch, n)) {
            head_failed(front, slot);
            return;
        }
        if (request_is_whole(slot) || slot->length >= REQUEST_BUFFER_SIZE) {
            pass_on(front, slot, 1);
            return;
        }
        if (slot->state == SLOT_WAITING)
            enter_state(front, slot, SLOT_HEAD, platform_monotonic_ms());
        // A short plain read took all there was; TLS may hold more than
        // the socket shows.
        if (!slot->tls_session && n < room) {
            arm(front, slot, 0);
            return;
        }
    }
}

static void arm(front_thread *front, front_slot *slot, int want_write) {
    if (poller_arm(front->poller, slot->entry.sock, slot, want_write, slot->known_to_poller) != 0) {
        close_slot(front, slot);
        return;
    }
    slot->known_to_poller = 1;
}

// ---------------------------------------------------------------- TLS handshakes

// Whoever types http:// before the address of the TLS port sends a plain
// request there. A TLS record never starts with a letter, and an HTTP
// request always does, so the first byte, looked at before the handshake,
// tells them apart. Such a request is served in plain as a redirecting
// listener's would be: the answer sends the browser to the same address
// over https. 1 when the handshake is to go on.
static int handshake_wanted(front_thread *front, front_slot *slot) {
    char first;
    int n = platform_peek_byte(slot->entry.sock, &first);
    if (n < 0 && platform_socket_would_block()) {
        arm(front, slot, 0);
        return 0;
    }
    slot->peeked = 1;
    if (n == 1 && first >= 'A' && first <= 'Z') {
        tls_free_session(slot->tls_session);
        slot->tls_session = nullptr;
        slot->entry.is_tls = 0;
        slot->entry.tls_redirect = 1;
        enter_state(front, slot, SLOT_WAITING, platform_monotonic_ms());
        read_head(front, slot);
        return 0;
    }
    return 1;
}

int speaks_http2(const server_context *server, void *tls_session) {
    return tls_session && server->http2.serve && tls_alpn_is(tls_session, "h2");
}

static void go_on_with_handshake(front_thread *front, front_slot *slot) {
    if (!slot->peeked && !handshake_wanted(front, slot)) return;
    int rc = tls_accept_step(slot->tls_session);
    if (rc == 1 && speaks_http2(front->server, slot->tls_session)) {
        // An HTTP/2 connection has no request heads for the front to wait
        // for: a worker serves it from its first byte.
        hand_to_worker(front, slot, 0);
    } else if (rc == 1) {
        enter_state(front, slot, SLOT_WAITING, platform_monotonic_ms());
        read_head(front, slot);
    } else if (rc == TLS_WANTS_READ || rc == TLS_WANTS_WRITE) {
        arm(front, slot, rc == TLS_WANTS_WRITE);
    } else {
        close_slot(front, slot);  // nothing is sent for a failed handshake
    }
}

// ---------------------------------------------------------------- accepting

// A listener of its own, where the fronts have one each, or the shared one.
static int listens_to(const socket_entry *listener, int front_index) {
    return listener->front < 0 || listener->front == front_index;
}

static void listen_on(front_thread *front, int on) {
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
    slot->state = SLOT_SERVING;  // in no list yet
    int64_t now = platform_monotonic_ms();
    if (session) {
        enter_state(front, slot, SLOT_HANDSHAKE, now);
        go_on_with_handshake(front, slot);
    } else {
        enter_state(front, slot, SLOT_WAITING, now);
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

static void accept_waiting(front_thread *front, int index) {
    if (accept_batch(front, &front->server->listeners[index])) pause_for_descriptors(front);
}

// ---------------------------------------------------------------- sending a file's rest

// Sends what the socket takes now; 1 when the file's rest is done with
// (sent, or the socket or the file failed), 0 when it is to wait.
static int send_some_rest(front_thread *front, front_slot *slot) {
    int64_t before = slot->left;
    int rc = platform_send_file(slot->entry.sock, slot->file, &slot->offset, &slot->left);
    if (rc == 0) {
        // No direct path on this system: the copy goes through the buffer.
        while (slot->left > 0) {
            int want = slot->left < SEND_CHUNK ? (int)slot->left : SEND_CHUNK;
            if (want > (int)sizeof front->scratch) want = (int)sizeof front->scratch;
            long got = platform_read_file(slot->file, slot->offset, front->scratch, want);
            if (got <= 0) return 1;
            int sent = platform_send(slot->entry.sock, front->scratch, (int)got);
            if (sent < 0) return platform_socket_would_block() ? 0 : 1;
            slot->offset += sent;
            slot->left -= sent;
            if (sent < (int)got) break;
        }
        rc = slot->left > 0 ? -1 : 1;
    }
    if (slot->left < before) enter_state(front, slot, SLOT_SENDING, platform_monotonic_ms());
    return rc == -1 ? 0 : 1;
}

// After the answer: the next request, or the end of the connection.
static void after_answer(front_thread *front, front_slot *slot, int keep, int64_t now) {
    if (!keep) {
        if (slot->drain_left > 0) {
            platform_shutdown_send(slot->entry.sock);
            enter_state(front, slot, SLOT_DRAINING, now);
            slot->drain_until = now + DRAIN_MS;
            arm(front, slot, 0);
        } else {
            close_slot(front, slot);
        }
        return;
    }
    slot->scanned = 0;
    slot->whole = 0;
    if (slot->length > 0 && request_is_whole(slot)) {
        pass_on(front, slot, 0);
        return;
    }
    enter_state(front, slot, slot->length > 0 ? SLOT_HEAD : SLOT_WAITING, now);
    if (slot->tls_session)
        read_head(front, slot);  // the library may hold bytes the socket no longer shows
    else
        arm(front, slot, 0);
}

static void send_rest(front_thread *front, front_slot *slot) {
    if (!send_some_rest(front, slot)) {
        arm(front, slot, 1);
        return;
    }
    int whole = slot->left == 0;
    platform_close_file(slot->file);
    slot->file = nullptr;
    after_answer(front, slot, whole && slot->keep_after, platform_monotonic_ms());
}

// ---------------------------------------------------------------- draining

static void drain(front_thread *front, front_slot *slot) {
    while (slot->drain_left > 0) {
        int n = platform_recv(slot->entry.sock, front->scratch, (int)sizeof front->scratch);
        if (n > 0) {
            slot->drain_left -= n;
            continue;
        }
        if (n < 0 && platform_socket_would_block()) {
            arm(front, slot, 0);
            return;
        }
        break;  // the client has closed too, or failed
    }
    close_slot(front, slot);
}

// ---------------------------------------------------------------- streams

// Writes what the stream has pending; 0 when the client is gone.
static int flush_stream(front_slot *slot) {
    int written = 0;
    while (written < slot->out_length) {
        int n;
        if (slot->tls_session) {
            n = tls_write(slot->tls_session, slot->out + written, slot->out_length - written);
            if (n <= 0) {
                int wait = tls_wait_kind(slot->tls_session, n);
                if (wait == TLS_FAILED) return 0;
                break;
            }
        } else {
            n = platform_send(slot->entry.sock, slot->out + written, slot->out_length - written);
            if (n < 0) {
                if (!platform_socket_would_block()) return 0;
                break;
            }
        }
        written += n;
    }
    if (written > 0) {
        memmove(slot->out, slot->out + written, (size_t)(slot->out_length - written));
        slot->out_length -= written;
        slot->last_write = platform_monotonic_ms();
    }
    return 1;
}

static void stream_write(front_thread *front, front_slot *slot, const char *bytes, int length) {
    if (slot->out_length > STREAM_ROOM) {
        close_slot(front, slot);  // it does not read what it is sent
        return;
    }
    char *grown = static_cast<char *>(realloc(slot->out, (size_t)(slot->out_length + length)));
    if (!grown) {
        close_slot(front, slot);
        return;
    }
    slot->out = grown;
    memcpy(slot->out + slot->out_length, bytes, (size_t)length);
    slot->out_length += length;
    if (!flush_stream(slot)) {
        close_slot(front, slot);
        return;
    }
    arm(front, slot, slot->out_length > 0);
}

// A stream's client sends nothing: readable means it has closed (or sent
// something, which is read and dropped).
static void stream_event(front_thread *front, front_slot *slot, int events) {
    if (events & POLLER_READABLE) {
        int want_write;
        int n;
        while ((n = slot_read(slot, front->scratch, (int)sizeof front->scratch, &want_write)) > 0) {
        }
        if (n != -2) {
            close_slot(front, slot);
            return;
        }
    }
    if (!flush_stream(slot)) {
        close_slot(front, slot);
        return;
    }
    arm(front, slot, slot->out_length > 0);
}

static void broadcast_to_streams(front_thread *front, const char *bytes, int length) {
    front_slot *next;
    for (front_slot *slot = front->streams.first; slot; slot = next) {
        next = slot->next;
        stream_write(front, slot, bytes, length);
    }
}

// The next look is due when the stream written longest ago needs its
// comment line, so that held streams cost one wake-up per interval, not
// one a second.
static void keep_streams_open(front_thread *front, int64_t now) {
    if (now < front->next_stream_check) return;
    int64_t next_due = INT64_MAX;
    front_slot *next;
    for (front_slot *slot = front->streams.first; slot; slot = next) {
        next = slot->next;
        if (now - slot->last_write >= front->stream_comment_ms) {
            slot->last_write = now;
            stream_write(front, slot, ":\n", 2);
        }
        int64_t due_at = slot->last_write + front->stream_comment_ms;
        if (due_at < next_due) next_due = due_at;
    }
    front->next_stream_check = next_due;
}

static void publish_oldest_stream(front_thread *front) {
    // Numbered rather than stamped: streams come many in a millisecond.
    front_slot *first = front->streams.first;
    front->oldest_stream.store(first ? first->stream_order : INT64_MAX);
}

// Past the bound, the stream held longest of all goes: a page open for long
// has most likely been left, and its EventSource connects again. When
// another front holds it, that front drops it within its next turn.
static void drop_oldest_stream(front_thread *front) {
    server_context *server = front->server;
    if (stream_count(server) <= server->event_stream_bound) return;
    front_thread *oldest = front;
    int64_t since = front->oldest_stream.load();
    for (int i = 0; i < server->num_fronts; i++) {
        int64_t at = server->fronts[i].oldest_stream.load();
        if (at < since) {
            since = at;
            oldest = &server->fronts[i];
        }
    }
    if (oldest == front) {
        if (front->streams.first) close_slot(front, front->streams.first);
        return;
    }
    oldest->stream_drops.fetch_add(1);
    poller_wake(oldest->poller);
}

static void drop_requested_streams(front_thread *front) {
    if (front->stream_drops.load(std::memory_order_relaxed) == 0) return;
    // The request may find the bound kept by now, or this front's oldest
    // gone and another's the oldest: the rule is asked again for each.
    for (int n = front->stream_drops.exchange(0); n > 0; n--) drop_oldest_stream(front);
}

// ---------------------------------------------------------------- hand-backs

// A connection served elsewhere, or by this thread itself, goes on here
// in the state its answer left it in.
static void take_back(front_thread *front, front_slot *slot, slot_state wanted, int64_t now) {
    switch (wanted) {
        case SLOT_SENDING:
            enter_state(front, slot, SLOT_SENDING, now);
            arm(front, slot, 1);
            break;
        case SLOT_STREAM:
            // The oldest go first: a page open for long has most likely
            // been left, and its EventSource finds the server again.
            slot->stream_order = front->server->streams_held.fetch_add(1);
            enter_state(front, slot, SLOT_STREAM, now);
            publish_oldest_stream(front);
            slot->last_write = now;
            if (now + front->stream_comment_ms < front->next_stream_check)
                front->next_stream_check = now + front->stream_comment_ms;
            front->stream_total.fetch_add(1);
            arm(front, slot, 0);
            drop_oldest_stream(front);
            break;
        case SLOT_DRAINING:
            after_answer(front, slot, 0, now);
            break;
        default:
            after_answer(front, slot, 1, now);
            break;
    }
}

// A new stream's first event tells it the number of the last burst; every
// later burst comes after it.
static void welcome_stream(front_thread *front, front_slot *slot) {
    char hello[256];
    size_t n = format_stream_hello(front->server, hello, sizeof hello);
    if (n == 0) {
        close_slot(front, slot);
        return;
    }
    stream_write(front, slot, hello, (int)n);
}

// With live reload, the bursts sent so far go to the streams already here
// before the new ones get their first event, all under the lock bursts are
// sent under: a burst sent while a new stream was on its way here is in
// its first event, and is not sent to it again.
static void take_returned(front_thread *front) {
    if (front->inbox_filled.load(std::memory_order_acquire) == 0) return;
    server_context *server = front->server;
    int events = live_reload_active(server);
    if (events) lock_reload_events(server);
    qv_mutex_lock(&front->inbox_lock);
    front_slot *slot = front->returned_first;
    front->returned_first = front->returned_last = nullptr;
    char *broadcast = front->broadcast;
    int broadcast_length = front->broadcast_length;
    front->broadcast = nullptr;
    front->broadcast_length = 0;
    front->inbox_filled.store(0, std::memory_order_relaxed);
    front->oldest_returning.store(INT64_MAX, std::memory_order_relaxed);
    qv_mutex_unlock(&front->inbox_lock);

    if (broadcast) {
        broadcast_to_streams(front, broadcast, broadcast_length);
        free(broadcast);
    }
    while (slot) {
        front_slot *next = slot->queue_next;
        slot_state wanted = slot->state;
        slot->state = SLOT_SERVING;
        take_back(front, slot, wanted, slot->since);
        if (wanted == SLOT_STREAM && slot->state == SLOT_STREAM && slot->reload_stream)
            welcome_stream(front, slot);
        slot = next;
    }
    if (events) unlock_reload_events(server);
}

// A kept connection on its way back to its front is idle already: the
// other fronts must see it among the oldest while the front has yet to
// take it back, which on a busy machine can be a while.
static void lower_oldest_returning(front_thread *front, int64_t since) {
    int64_t at = front->oldest_returning.load(std::memory_order_relaxed);
    while (since < at &&
           !front->oldest_returning.compare_exchange_weak(at, since, std::memory_order_relaxed)) {}
}

// Hands the slot to its front in `state`, which began at `since`; 0 when
// the front has stopped.
static int give_back(front_slot *slot, slot_state state, int64_t since) {
    front_thread *front = slot->front;
    slot->since = since;
    qv_mutex_lock(&front->inbox_lock);
    int open = !front->inbox_closed;
    if (open) {
        slot->state = state;
        queue_append(&front->returned_first, &front->returned_last, slot);
        front->inbox_filled.store(1, std::memory_order_release);
        // Taken back with nothing read ahead, it goes into the kept list.
        if (slot->length == 0 && list_of(front, slot, state) == &front->kept)
            lower_oldest_returning(front, slot->since);
    }
    qv_mutex_unlock(&front->inbox_lock);
    if (open) poller_wake(front->poller);
    return open;
}

void adopt_slot(connection *conn, front_slot *slot) {
    conn->peer = slot->entry;
    conn->tls_session = slot->tls_session;
    slot->tls_session = nullptr;
    int length = slot->length < conn->buf_size ? slot->length : conn->buf_size;
    if (length > 0) memcpy(conn->buffer, slot->bytes, (size_t)length);
    conn->data_len = length;
    conn->read_ahead = slot->read_ahead;
    free(slot->bytes);
    slot->bytes = nullptr;
    slot->length = 0;
    slot->scanned = 0;
    slot->whole = 0;
    conn->input_pending = 0;
    conn->rest_file = nullptr;
    conn->became_stream = STREAM_NONE;
    conn->write_window_start = 0;
}

// The worker's end of a connection: the record lets go of the socket, and
// the slot takes what is left of it.
static void detach(connection *conn, front_slot *slot) {
    slot->tls_session = conn->tls_session;
    conn->tls_session = nullptr;
    conn->peer.sock = QV_INVALID_SOCKET;
}

// The front has stopped and refused the hand-back: the record takes the
// socket back, to end the connection itself.
static void reattach(connection *conn, front_slot *slot) {
    conn->tls_session = slot->tls_session;
    slot->tls_session = nullptr;
    conn->peer.sock = slot->entry.sock;
}

static void end_connection(connection *conn, front_slot *slot) {
    server_context *server = conn->server;
    conn->close_after = 1;
    platform_close_file(conn->rest_file);
    conn->rest_file = nullptr;
    platform_close_file(conn->spool);
    conn->spool = nullptr;
    if (conn->peer.sock != QV_INVALID_SOCKET) {
        // When the request left input unread, the client may still be
        // sending (a refused body, say); it gets a second to finish before
        // the close, which the front waits out.
        if (conn->input_pending && server->stop_flag.load() == 0) {
            slot->drain_left = DRAIN_BYTES;
            detach(conn, slot);
            if (give_back(slot, SLOT_DRAINING, platform_monotonic_ms())) return;
            reattach(conn, slot);
        }
        platform_close_gracefully(conn->peer.sock, 0, DRAIN_BYTES);
        conn->peer.sock = QV_INVALID_SOCKET;
    }
    if (conn->tls_session) tls_free_session(conn->tls_session);
    conn->tls_session = nullptr;
    server->open_connections.fetch_sub(1);
    free_slot(slot);
}

// What is left of a served connection: 0 when it has ended; otherwise the
// slot holds the socket again, and *state says how its front goes on.
static int settle_slot(connection *conn, front_slot *slot, serve_outcome outcome,
                       slot_state *state) {
    if (outcome == SERVED_CLOSE || conn->server->stop_flag.load() != 0) {
        end_connection(conn, slot);
        return 0;
    }
    slot->served++;
    // What the buffer holds past the finished request is the next one's.
    if (conn->data_len > 0) {
        slot->bytes = static_cast<char *>(malloc((size_t)conn->data_len));
        if (!slot->bytes) {
            end_connection(conn, slot);
            return 0;
        }
        memcpy(slot->bytes, conn->buffer, (size_t)conn->data_len);
        slot->length = conn->data_len;
    }
    *state = SLOT_WAITING;
    if (outcome == SERVED_FILE_REST) {
        slot->file = conn->rest_file;
        slot->offset = conn->rest_offset;
        slot->left = conn->rest_length;
        slot->keep_after = conn->rest_keep;
        slot->drain_left = conn->input_pending ? DRAIN_BYTES : 0;
        conn->rest_file = nullptr;
        *state = SLOT_SENDING;
    } else if (outcome == SERVED_STREAM) {
        *state = SLOT_STREAM;
        slot->reload_stream = conn->became_stream == STREAM_RELOAD;
    }
    detach(conn, slot);
    return 1;
}

static void give_back_or_end(connection *conn, front_slot *slot, slot_state state) {
    if (give_back(slot, state, conn->answered_at)) return;
    // The front has stopped: the connection ends here.
    reattach(conn, slot);
    conn->rest_file = slot->file;
    slot->file = nullptr;
    end_connection(conn, slot);
}

void release_slot(connection *conn, front_slot *slot, serve_outcome outcome) {
    slot_state state;
    if (settle_slot(conn, slot, outcome, &state)) give_back_or_end(conn, slot, state);
}

// ---------------------------------------------------------------- answering on the front

// Whether the whole head in the slot asks for a small file, which this
// thread answers itself (see pass_on). The head is parsed in a copy.
static int is_quick(front_thread *front, const front_slot *slot) {
    int64_t limit = front->server->front_answer_bytes;
    if (!front->conn || limit <= 0 || slot->tls_session || slot->entry.tls_redirect ||
        slot->length <= 0)
        return 0;
    if (network_is_throttled(front->server)) return 0;  // throttled answers wait
    connection *probe = front->conn;
    int length = slot->length < probe->buf_size ? slot->length : probe->buf_size;
    memcpy(probe->buffer, slot->bytes, (size_t)length);
    if (parse_request_head(probe->buffer, length, &probe->request, nullptr) <= 0) return 0;
    int direct = platform_sends_files_directly() && !front->server->reload;
    if (!direct && limit > QUICK_COPY_BYTES) limit = QUICK_COPY_BYTES;
    return is_quick_request(probe, limit);
}

// The slot's head is whole. A small file is answered here and now: giving
// it to a worker costs more than the answer (a wake-up and two thread
// switches), and such an answer neither waits for the client (what the
// socket does not take at once is sent on as any file's rest) nor takes
// long to make. Everything else goes to the workers.
static void pass_on(front_thread *front, front_slot *slot, int read_ahead) {
    if (!is_quick(front, slot)) {
        hand_to_worker(front, slot, read_ahead);
        return;
    }
    leave_list(front, slot);
    slot->state = SLOT_SERVING;
    slot->read_ahead = read_ahead;
    publish_oldest_idle(front);
    poller_forget(front->poller, slot->entry.sock);
    connection *conn = front->conn;
    adopt_slot(conn, slot);
    slot_state state;
    if (!settle_slot(conn, slot, serve_socket(conn), &state)) return;
    // Bytes of a next request wait for the next turn: pipelined requests
    // must not nest calls here one inside the other.
    if (slot->length > 0)
        give_back_or_end(conn, slot, state);
    else
        take_back(front, slot, state, conn->answered_at);
}

// ---------------------------------------------------------------- workers that accept

// The bytes that came with a connection a worker accepted: 1 when the
// worker is to serve it (a whole head, a full buffer, or a client that
// closed at once, answered as a front's failed read is); 0 when it went to
// a front to wait for the rest of its head.
static int read_first_head(connection *conn, front_slot *slot) {
    adopt_slot(conn, slot);
    int n = platform_recv(slot->entry.sock, conn->buffer, conn->buf_size);
    if (n <= 0 && !(n < 0 && platform_socket_would_block())) {
        conn->read_ahead = -1;
        return 1;
    }
    if (n > 0) {
        conn->data_len = n;
        conn->read_ahead = 1;
        int head = request_head_length(conn->buffer, n);
        if (n == conn->buf_size || head < 0) return 1;
        if (head > 0 && n >= head + body_bytes_to_wait_for(conn->buffer, head)) return 1;
        slot->bytes = static_cast<char *>(malloc((size_t)n));
        if (slot->bytes) {
            memcpy(slot->bytes, conn->buffer, (size_t)n);
            slot->length = n;
        }
    }
    conn->peer.sock = QV_INVALID_SOCKET;
    if (give_back(slot, SLOT_WAITING, platform_monotonic_ms())) return 0;
    conn->peer.sock = slot->entry.sock;  // the front has stopped
    end_connection(conn, slot);
    return 0;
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
    slot->state = SLOT_SERVING;
    *out = slot;
    return read_first_head(conn, slot);
}

void keep_as_stream(connection *conn) { conn->became_stream = STREAM_HELD; }
void keep_as_reload_stream(connection *conn) { conn->became_stream = STREAM_RELOAD; }

void stream_broadcast(server_context *server, const char *bytes, int length) {
    if (length <= 0) return;
    if (server->http2.broadcast) server->http2.broadcast(server, bytes, length);
    for (int i = 0; i < server->num_fronts; i++) {
        front_thread *front = &server->fronts[i];
        if (front->stream_total.load() == 0) continue;
        qv_mutex_lock(&front->inbox_lock);
        char *grown = static_cast<char *>(
            realloc(front->broadcast, (size_t)(front->broadcast_length + length)));
        if (grown) {
            memcpy(grown + front->broadcast_length, bytes, (size_t)length);
            front->broadcast = grown;
            front->broadcast_length += length;
            front->inbox_filled.store(1, std::memory_order_release);
        }
        qv_mutex_unlock(&front->inbox_lock);
        poller_wake(front->poller);
    }
}

int stream_count(server_context *server) {
    int total = 0;
    for (int i = 0; i < server->num_fronts; i++) total += server->fronts[i].stream_total.load();
    return total;
}

// ---------------------------------------------------------------- the loop

static void handle_event(front_thread *front, const poller_event *event) {
    server_context *server = front->server;
    char *tag = static_cast<char *>(event->tag);
    if (tag >= front->listener_tags && tag < front->listener_tags + server->num_listeners) {
        if (front->listening) accept_waiting(front, (int)(tag - front->listener_tags));
        return;
    }
    front_slot *slot = static_cast<front_slot *>(event->tag);
    switch (slot->state) {
        case SLOT_HANDSHAKE:
            go_on_with_handshake(front, slot);
            break;
        case SLOT_WAITING:
        case SLOT_HEAD:
            read_head(front, slot);
            break;
        case SLOT_SENDING:
            send_rest(front, slot);
            break;
        case SLOT_DRAINING:
            drain(front, slot);
            break;
        case SLOT_STREAM:
            stream_event(front, slot, event->events);
            break;
        default:
            break;  // closed, or gone to a worker since the wait
    }
}

static int64_t due(const slot_list *list, int64_t limit) {
    return list->first ? list->first->since + limit : INT64_MAX;
}

// Ends what has run out of time; the lists are in order of their states'
// start, so only their first entries are looked at.
static void expire(front_thread *front, int64_t now) {
    int64_t limit = front->server->request_timeout_ms;
    int64_t idle = front->server->keep_alive_timeout_ms;
    if (idle > 0) {
        while (due(&front->kept, idle) <= now) head_failed(front, front->kept.first);
    }
    if (limit > 0) {
        while (due(&front->handshaking, limit) <= now) close_slot(front, front->handshaking.first);
        while (due(&front->waiting, limit) <= now) head_failed(front, front->waiting.first);
        while (due(&front->heads, limit) <= now) {
            front_slot *slot = front->heads.first;
            hand_to_worker(front, slot, body_is_awaited(slot) ? 1 : -1);
        }
        while (due(&front->sending, limit) <= now) close_slot(front, front->sending.first);
    }
    while (front->draining.first && front->draining.first->drain_until <= now)
        close_slot(front, front->draining.first);
    keep_streams_open(front, now);
}

// Until the nearest deadline, or without end when nothing has one: every
// other change (a connection handed back, a broadcast, a request for room,
// the stop) wakes the poller, so an idle server sleeps.
static int wait_time(front_thread *front, int64_t now) {
    int64_t limit = front->server->request_timeout_ms;
    int64_t idle = front->server->keep_alive_timeout_ms;
    int64_t next = idle > 0 ? due(&front->kept, idle) : INT64_MAX;
    if (limit > 0) {
        const slot_list *lists[] = {&front->handshaking, &front->waiting, &front->heads,
                                    &front->sending};
        for (const slot_list *list : lists) {
            int64_t at = due(list, limit);
            if (at < next) next = at;
        }
    }
    if (front->draining.first && front->draining.first->drain_until < next)
        next = front->draining.first->drain_until;
    if (front->streams.first && front->next_stream_check < next) next = front->next_stream_check;
    if (!front->listening && front->listen_again < next) next = front->listen_again;
    // Memory of a storm's connections goes back once its interval is over,
    // also when nothing else wakes the front by then.
    int64_t release_at = front->last_release + RELEASE_INTERVAL_MS;
    if (front->freed_since_release >= RELEASE_AFTER_FREED && release_at < next) next = release_at;
    if (next == INT64_MAX) return -1;
    if (next <= now) return 0;
    return next - now > INT32_MAX ? INT32_MAX : (int)(next - now);
}

static void close_all(front_thread *front) {
    slot_list *lists[] = {&front->handshaking, &front->waiting,  &front->kept,   &front->heads,
                          &front->sending,     &front->draining, &front->streams};
    for (slot_list *list : lists) {
        while (list->first) close_slot(front, list->first);
    }
    // Workers that finish from now on close their connections themselves.
    qv_mutex_lock(&front->inbox_lock);
    front->inbox_closed = 1;
    front_slot *slot = front->returned_first;
    front->returned_first = front->returned_last = nullptr;
    free(front->broadcast);
    front->broadcast = nullptr;
    front->broadcast_length = 0;
    qv_mutex_unlock(&front->inbox_lock);
    while (slot) {
        front_slot *next = slot->queue_next;
        slot->state = SLOT_SERVING;
        close_slot(front, slot);
        slot = next;
    }
    free_closed(front);
}

void run_front(front_thread *front) {
    server_context *server = front->server;
    listen_on(front, 1);
    while (server->stop_flag.load() == 0) {
        poller_event events[EVENT_BATCH];
        int n = poller_wait(front->poller, events, EVENT_BATCH,
                            wait_time(front, platform_monotonic_ms()));
        if (n < 0) platform_sleep_ms(10);
        take_returned(front);
        close_requested(front);
        drop_requested_streams(front);
        for (int i = 0; i < n; i++) handle_event(front, &events[i]);
        int64_t now = platform_monotonic_ms();
        expire(front, now);
        if (!front->listening && now >= front->listen_again && server->stop_flag.load() == 0)
            listen_on(front, 1);
        free_closed(front);
    }
    close_all(front);
}

// ---------------------------------------------------------------- set-up and stop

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
        front->conn = create_connection(server);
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
