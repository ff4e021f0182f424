// A front's connections by state: each held one is in the list of its
// state, in order of the state's start, so that the oldest is always first
// and every deadline is read off a list's first entry. Closing, and making
// room at the bound by closing the oldest idle connection of all fronts.
#include <stdlib.h>

#include "net/front_internal.h"
#include "core/internal.h"
#include "net/tls.h"

void publish_oldest_idle(front_thread *front) {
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

// The list a slot entering `state` joins. A new connection waits for its
// first head in `waiting`, and moves to `heads` with its first bytes.
static slot_list *list_for(front_thread *front, const front_slot *slot, slot_state state) {
    switch (state) {
        case CONN_HANDSHAKING:
            return &front->handshaking;
        case CONN_READING_HEAD:
            return slot->length > 0 ? &front->heads : &front->waiting;
        case CONN_KEPT_IDLE:
            return &front->kept;
        case CONN_SENDING_REST:
            return &front->sending;
        case CONN_CLOSING:
            return &front->draining;
        case CONN_STREAMING:
            return &front->streams;
        default:
            return nullptr;
    }
}

void enter_state(front_thread *front, front_slot *slot, slot_state state, int64_t now) {
    list_remove(slot);
    slot->state = state;
    slot->since = now;
    slot_list *to = list_for(front, slot, state);
    if (to) list_insert(to, slot);
    publish_oldest_idle(front);
}

void enter_waiting(front_thread *front, front_slot *slot, int64_t now) {
    slot->unsent_at_idle = 0;
    enter_state(front, slot,
                slot->served > 0 && slot->length == 0 ? CONN_KEPT_IDLE : CONN_READING_HEAD, now);
}

// ---------------------------------------------------------------- closing

void free_slot(front_slot *slot) {
    platform_close_file(slot->file);
    free(slot->bytes);
    free(slot->out);
    free(slot);
}

void close_slot(front_thread *front, front_slot *slot) {
    list_remove(slot);
    publish_oldest_idle(front);
    if (slot->state == CONN_STREAMING) {
        front->stream_total.fetch_sub(1);
        publish_oldest_stream(front);
    }
    poller_forget(front->poller, slot->entry.sock);
    if (slot->tls_session) tls_free_session(slot->tls_session);
    slot->tls_session = nullptr;
    if (slot->state == CONN_CLOSING) {
        platform_close_gracefully(slot->entry.sock, 0, slot->drain_left);
    } else {
        platform_close_socket(slot->entry.sock);
    }
    slot->state = CONN_CLOSED;
    slot->queue_next = front->closed;
    front->closed = slot;
    front->server->open_connections.fetch_sub(1);
}
void free_closed(front_thread *front) {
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
int make_room(front_thread *front) {
    server_context *server = front->server;
    int own = (int)(front - server->fronts);
    oldest_pick pick = start_pick(own, front->kept.first ? front->kept.first->since : INT64_MAX);
    for (int i = 0; i < server->num_fronts; i++) {
        if (i != own) consider_for_pick(&pick, i, oldest_idle_of(&server->fronts[i]));
    }
    if (pick.index == own) return close_own_oldest(front) ? 1 : -1;
    front_thread *oldest = &server->fronts[pick.index];
    oldest->close_requests.fetch_add(1);
    poller_wake(oldest->poller);
    return 0;
}

// Each request asked for the oldest of all as the asker saw them. By now
// this front may have closed its oldest for an earlier request, and
// another front hold an older one: the request goes on to that front
// rather than closing a younger one here.
void close_requested(front_thread *front) {
    if (front->close_requests.load(std::memory_order_relaxed) == 0) return;
    for (int n = front->close_requests.exchange(0); n > 0 && make_room(front) >= 0; n--) {}
}
