// What the parts of the connection front share: the front thread's record
// and the steps one part takes on a connection that another part holds.
// Only the front's own files include this.
#ifndef QV_FRONT_INTERNAL_H
#define QV_FRONT_INTERNAL_H

#include <atomic>

#include "net/front.h"
#include "net/front_lists.h"
#include "net/transport.h"

enum {
    // What a front answers itself is a file of up to front_answer_bytes,
    // whose rest it sends on without waiting should the client not take it
    // at once; but no more than this where files are copied through writes,
    // or a page is sent from memory with the reload script in it.
    QUICK_COPY_BYTES = 16384,
    DRAIN_MS = 1000,
    // After this many connections freed, what they took goes back to the
    // system at most once an interval.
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
    // those that have are idle (`kept`), and the oldest of them make room
    // at the bound. `waiting` holds new ones without a byte yet, `heads`
    // those with part of a head.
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

// The slot's socket and TLS session as a transport.
inline transport transport_of_slot(const front_slot *slot) {
    return transport{slot->entry.sock, slot->tls_session, nullptr};
}

// States, lists and closing (front_states.cpp). A state begins now: the
// slot joins that state's list, behind every slot whose state began no
// later. Waiting for a request head with nothing of it yet is
// CONN_KEPT_IDLE once the connection has had an answer.
void enter_state(front_thread *front, front_slot *slot, slot_state state, int64_t now);
void enter_waiting(front_thread *front, front_slot *slot, int64_t now);
// Tells the other fronts when this one's oldest idle connection began to wait.
void publish_oldest_idle(front_thread *front);
void close_slot(front_thread *front, front_slot *slot);
void free_slot(front_slot *slot);
int make_room(front_thread *front);
// The closing other fronts asked for; freeing what was closed once no
// event of the wait can name it.
void close_requested(front_thread *front);
void free_closed(front_thread *front);
// Reading and writing on the front (front.cpp); after_answer: the next
// request, or the end of the connection.
void arm(front_thread *front, front_slot *slot, int want_write);
void read_head(front_thread *front, front_slot *slot);
void go_on_with_handshake(front_thread *front, front_slot *slot);
void after_answer(front_thread *front, front_slot *slot, int keep, int64_t now);
// Listeners (front_accept.cpp).
void listen_on(front_thread *front, int on);
void accept_waiting(front_thread *front, int index);
// Streams (front_streams.cpp).
void hold_stream(front_thread *front, front_slot *slot, int64_t now);
void stream_event(front_thread *front, front_slot *slot, int events);
void broadcast_to_streams(front_thread *front, const char *bytes, int length);
void welcome_stream(front_thread *front, front_slot *slot);
void keep_streams_open(front_thread *front, int64_t now);
void publish_oldest_stream(front_thread *front);
void drop_requested_streams(front_thread *front);
// Hand-over between fronts and workers (front_handover.cpp).
void hand_to_worker(front_thread *front, front_slot *slot, int read_ahead);
void pass_on(front_thread *front, front_slot *slot, int read_ahead);
void take_returned(front_thread *front);
int give_back(front_slot *slot, slot_state resume, int64_t since);
// A worker's first read of a connection it accepted (front_handover.cpp).
int read_first_head(connection *conn, front_slot *slot);

#endif
