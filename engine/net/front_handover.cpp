// Hand-over between the fronts and the workers. A connection record moves
// whole, as a pointer: a front queues it once its head is whole (the queue
// lock owns it there), a worker takes it out and owns it while it serves,
// and hands it back through its front's inbox (the front owns it from the
// moment it is in there) or ends it. A worker's `connection` record points
// at the slot it serves and parses in the slot's own buffer (adopt_slot)
// until it lets go of it (settle_slot).
#include <stdlib.h>
#include <string.h>

#include "net/front_internal.h"
#include "core/context.h"
#include "core/internal.h"
#include "net/request_head.h"
#include "net/throttle.h"
#include "net/tls.h"

// ---------------------------------------------------------------- the ready queue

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
        slot->state = CONN_WITH_WORKER;
    }
    qv_mutex_unlock(&server->queue_lock);
    return slot;
}

// A connection leaves the front for a worker. The poller forgets it while
// the worker has it.
void hand_to_worker(front_thread *front, front_slot *slot, int read_ahead) {
    list_remove(slot);
    slot->state = CONN_QUEUED;
    slot->read_ahead = read_ahead;
    publish_oldest_idle(front);
    poller_forget(front->poller, slot->entry.sock);
    queue_for_worker(front->server, slot);
}

// ---------------------------------------------------------------- hand-backs

// A connection served elsewhere, or by this thread itself, goes on here
// in the state its answer left it in.
static void take_back(front_thread *front, front_slot *slot, slot_state resume, int64_t now) {
    switch (resume) {
        case CONN_SENDING_REST:
            enter_state(front, slot, CONN_SENDING_REST, now);
            arm(front, slot, 1);
            break;
        case CONN_STREAMING:
            hold_stream(front, slot, now);
            break;
        case CONN_CLOSING:
            after_answer(front, slot, 0, now);
            break;
        default:
            after_answer(front, slot, 1, now);
            break;
    }
}

// With a feature's streams (live reload's), the bursts sent so far go to
// the streams already here before the new ones get their first event, all
// under the lock bursts are sent under: a burst sent while a new stream
// was on its way here is in its first event, and is not sent to it again.
void take_returned(front_thread *front) {
    if (front->inbox_filled.load(std::memory_order_acquire) == 0) return;
    server_context *server = front->server;
    const stream_sink *sink = server->streams;
    int locked = sink && sink->lock_events(server);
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
        slot_state resume = slot->resume;
        take_back(front, slot, resume, slot->since);
        if (resume == CONN_STREAMING && slot->state == CONN_STREAMING &&
            slot->stream_kind == STREAM_RELOAD)
            welcome_stream(front, slot);
        slot = next;
    }
    if (locked) sink->unlock_events(server);
}

// A kept connection on its way back to its front is idle already: the
// other fronts must see it among the oldest while the front has yet to
// take it back, which on a busy machine can be a while.
static void lower_oldest_returning(front_thread *front, int64_t since) {
    int64_t at = front->oldest_returning.load(std::memory_order_relaxed);
    while (since < at &&
           !front->oldest_returning.compare_exchange_weak(at, since, std::memory_order_relaxed)) {}
}

// Hands the slot to its front, to go on as `resume` says from `since`; 0
// when the front has stopped. From here on the slot is the front's.
int give_back(front_slot *slot, slot_state resume, int64_t since) {
    front_thread *front = slot->front;
    slot->since = since;
    qv_mutex_lock(&front->inbox_lock);
    int open = !front->inbox_closed;
    if (open) {
        slot->resume = resume;
        queue_append(&front->returned_first, &front->returned_last, slot);
        front->inbox_filled.store(1, std::memory_order_release);
        // Taken back with nothing read ahead, it goes into the kept list.
        if (resume == CONN_KEPT_IDLE && slot->length == 0 && slot->served > 0)
            lower_oldest_returning(front, slot->since);
    }
    qv_mutex_unlock(&front->inbox_lock);
    if (open) poller_wake(front->poller);
    return open;
}

// Ends a connection that no record serves.
static void end_slot(server_context *server, front_slot *slot) {
    platform_close_gracefully(slot->entry.sock, 0, DRAIN_BYTES);
    tls_free_session(slot->tls_session);
    slot->tls_session = nullptr;
    server->open_connections.fetch_sub(1);
    free_slot(slot);
}

// The worker's record serves the connection: it points at the slot, uses
// its socket and TLS session, and parses in the slot's own buffer, grown to
// a whole request's room for the time it holds it (idle connections keep
// only what they have read). 0 when there is no memory for that: the
// connection has then ended.
int adopt_slot(connection *conn, front_slot *slot) {
    char *room = static_cast<char *>(realloc(slot->bytes, REQUEST_BUFFER_SIZE));
    if (!room) {
        end_slot(conn->server, slot);
        return 0;
    }
    slot->bytes = room;
    slot->scanned = 0;
    slot->whole = 0;
    conn->link = slot;
    conn->peer = slot->entry;
    conn->tls_session = slot->tls_session;
    conn->buffer = room;
    conn->data_len = slot->length;
    conn->write_window_start = 0;
    return 1;
}

// What the buffer holds past the finished request is the next one's: the
// slot keeps it, in no more room than it takes.
static void keep_read_ahead(connection *conn, front_slot *slot) {
    slot->length = conn->data_len;
    if (slot->length == 0) {
        free(slot->bytes);
        slot->bytes = nullptr;
        return;
    }
    char *fitted = static_cast<char *>(realloc(slot->bytes, (size_t)slot->length));
    if (fitted) slot->bytes = fitted;
}

// The worker's end of the request: the record no longer refers to the
// connection, before the slot changes hands.
static void end_borrow(connection *conn) {
    conn->link = nullptr;
    use_own_buffer(conn);
    conn->tls_session = nullptr;
    conn->peer.sock = QV_INVALID_SOCKET;
}

static void end_connection(connection *conn, front_slot *slot) {
    server_context *server = conn->server;
    conn->close_after = 1;
    platform_close_file(slot->file);
    slot->file = nullptr;
    platform_close_file(conn->spool);
    conn->spool = nullptr;
    end_borrow(conn);
    free(slot->bytes);
    slot->bytes = nullptr;
    slot->length = 0;
    // When the request left input unread, the client may still be sending
    // (a refused body, say); it gets a second to finish before the close,
    // which the front waits out.
    if (slot->drain_left > 0 && server->stop_flag.load() == 0 &&
        give_back(slot, CONN_CLOSING, platform_monotonic_ms()))
        return;
    end_slot(server, slot);
}

// What is left of a served connection: 0 when it has ended; otherwise the
// slot is its front's to take, and *resume says how its front goes on.
static int settle_slot(connection *conn, front_slot *slot, serve_outcome outcome,
                       slot_state *resume) {
    if (outcome == SERVED_CLOSE || conn->server->stop_flag.load() != 0) {
        end_connection(conn, slot);
        return 0;
    }
    slot->served++;
    keep_read_ahead(conn, slot);
    end_borrow(conn);
    *resume = CONN_KEPT_IDLE;
    if (outcome == SERVED_FILE_REST) *resume = CONN_SENDING_REST;
    if (outcome == SERVED_STREAM) *resume = CONN_STREAMING;
    return 1;
}

static void give_back_or_end(connection *conn, front_slot *slot, slot_state resume) {
    if (give_back(slot, resume, slot->since)) return;
    end_slot(conn->server, slot);  // the front has stopped
}

void release_slot(connection *conn, front_slot *slot, serve_outcome outcome) {
    slot_state resume;
    if (settle_slot(conn, slot, outcome, &resume)) give_back_or_end(conn, slot, resume);
}

// ---------------------------------------------------------------- answering on the front

// Whether the whole head in the slot asks for a small file, which this
// thread answers itself (see pass_on). The head is parsed in a copy.
static int is_quick(front_thread *front, const front_slot *slot) {
    int64_t limit = front->server->front_answer_bytes;
    if (!front->conn || !front->server->quick_request || limit <= 0 || slot->tls_session ||
        slot->entry.tls_redirect || slot->length <= 0)
        return 0;
    if (network_is_throttled(front->server)) return 0;  // throttled answers wait
    connection *probe = front->conn;
    int length = slot->length < probe->buf_size ? slot->length : probe->buf_size;
    memcpy(probe->buffer, slot->bytes, (size_t)length);
    if (parse_request_head(probe->buffer, length, &probe->request, nullptr) <= 0) return 0;
    // A page that gets a registered tag is not the file's bytes as they lie.
    int direct = platform_sends_files_directly() && !front->server->page_tag.tag;
    if (!direct && limit > QUICK_COPY_BYTES) limit = QUICK_COPY_BYTES;
    return front->server->quick_request(probe, limit);
}

// The slot's head is whole. A small file is answered here and now: giving
// it to a worker costs more than the answer (a wake-up and two thread
// switches), and such an answer neither waits for the client (what the
// socket does not take at once is sent on as any file's rest) nor takes
// long to make. Everything else goes to the workers.
void pass_on(front_thread *front, front_slot *slot, int read_ahead) {
    if (!is_quick(front, slot)) {
        hand_to_worker(front, slot, read_ahead);
        return;
    }
    list_remove(slot);
    slot->state = CONN_WITH_WORKER;  // the front's own record serves it
    slot->read_ahead = read_ahead;
    publish_oldest_idle(front);
    poller_forget(front->poller, slot->entry.sock);
    connection *conn = front->conn;
    if (!adopt_slot(conn, slot)) return;
    slot_state resume;
    if (!settle_slot(conn, slot, conn->server->serve_connection(conn), &resume)) return;
    // Bytes of a next request wait for the next turn: pipelined requests
    // must not nest calls here one inside the other.
    if (slot->length > 0)
        give_back_or_end(conn, slot, resume);
    else
        take_back(front, slot, resume, slot->since);
}

// ---------------------------------------------------------------- workers that accept

// The bytes that came with a connection a worker accepted: 1 when the
// worker is to serve it (a whole head, a full buffer, or a client that
// closed at once, answered as a front's failed read is); 0 when it went to
// a front to wait for the rest of its head.
int read_first_head(connection *conn, front_slot *slot) {
    if (!adopt_slot(conn, slot)) return 0;
    transport t = transport_of_slot(slot);
    int want_write;
    int n = transport_read(&t, conn->buffer, conn->buf_size, &want_write);
    if (n <= 0 && n != TRANSPORT_WOULD_WAIT) {
        slot->read_ahead = -1;
        return 1;
    }
    if (n > 0) {
        conn->data_len = n;
        slot->read_ahead = 1;
        int head = request_head_length(conn->buffer, n);
        if (n == conn->buf_size || head < 0) return 1;
        if (head > 0 && n >= head + body_bytes_to_wait_for(conn->buffer, head)) return 1;
    }
    keep_read_ahead(conn, slot);
    end_borrow(conn);
    if (give_back(slot, CONN_READING_HEAD, platform_monotonic_ms())) return 0;
    end_slot(conn->server, slot);  // the front has stopped
    return 0;
}
