// Event streams: once an answer has made its connection a stream, the
// front holds it and writes to it whatever stream_broadcast gives, a
// comment line when it has been quiet for long, and drops the oldest past
// the bound.
#include <stdlib.h>
#include <string.h>

#include "net/front_internal.h"
#include "core/internal.h"

enum { STREAM_ROOM = 64 * 1024 };

int stream_overflows(size_t pending) { return pending > STREAM_ROOM; }

// Writes what the stream has pending; 0 when the client is gone.
static int flush_stream(front_slot *slot) {
    transport t = transport_of_slot(slot);
    int written = 0;
    while (written < slot->out_length) {
        int want_write;
        int n = transport_write(&t, slot->out + written, slot->out_length - written, false,
                                &want_write);
        if (n == TRANSPORT_WOULD_WAIT) break;
        if (n < 0) return 0;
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
    if (stream_overflows((size_t)slot->out_length)) {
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
void stream_event(front_thread *front, front_slot *slot, int events) {
    if (events & POLLER_READABLE) {
        transport t = transport_of_slot(slot);
        int want_write;
        int n;
        while ((n = transport_read(&t, front->scratch, (int)sizeof front->scratch, &want_write)) >
               0) {}
        if (n != TRANSPORT_WOULD_WAIT) {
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

void broadcast_to_streams(front_thread *front, const char *bytes, int length) {
    front_slot *next;
    for (front_slot *slot = front->streams.first; slot; slot = next) {
        next = slot->next;
        stream_write(front, slot, bytes, length);
    }
}

// The next look is due when the stream written longest ago needs its
// comment line, so that held streams cost one wake-up per interval, not
// one a second.
void keep_streams_open(front_thread *front, int64_t now) {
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

void publish_oldest_stream(front_thread *front) {
    // Numbered rather than stamped: streams come many in a millisecond.
    front_slot *first = front->streams.first;
    front->oldest_stream.store(first ? first->stream_order : INT64_MAX);
}

// Past the bound, the stream held longest of all goes: a page open for long
// has most likely been left, and its EventSource connects again. When
// another front holds it, that front drops it within its next turn; when
// an HTTP/2 connection does, its session ends it. `own` is the asking
// front, or null.
static void drop_oldest_of_all(server_context *server, front_thread *own) {
    if (stream_count(server) <= server->event_stream_bound) return;
    int own_index = own ? (int)(own - server->fronts) : -1;
    oldest_pick pick = start_pick(own_index, own ? own->oldest_stream.load() : INT64_MAX);
    for (int i = 0; i < server->num_fronts; i++)
        consider_for_pick(&pick, i, server->fronts[i].oldest_stream.load());
    const http2_entry_points *h2 = &server->http2;
    if (h2->oldest_event_stream)
        consider_for_pick(&pick, server->num_fronts, h2->oldest_event_stream(server));
    if (pick.stamp == INT64_MAX) return;
    if (pick.index == server->num_fronts) {
        h2->drop_oldest(server);
    } else if (pick.index == own_index) {
        if (own->streams.first) close_slot(own, own->streams.first);
    } else {
        front_thread *oldest = &server->fronts[pick.index];
        oldest->stream_drops.fetch_add(1);
        poller_wake(oldest->poller);
    }
}

static void drop_oldest_stream(front_thread *front) { drop_oldest_of_all(front->server, front); }

void drop_streams_past_bound(server_context *server) { drop_oldest_of_all(server, nullptr); }

void drop_requested_streams(front_thread *front) {
    if (front->stream_drops.load(std::memory_order_relaxed) == 0) return;
    // The request may find the bound kept by now, or this front's oldest
    // gone and another's the oldest: the rule is asked again for each.
    for (int n = front->stream_drops.exchange(0); n > 0; n--) drop_oldest_stream(front);
}

// A connection handed back as a stream joins the front's streams. The
// oldest go first: a page open for long has most likely been left, and its
// EventSource finds the server again.
void hold_stream(front_thread *front, front_slot *slot, int64_t now) {
    slot->stream_order = front->server->streams_held.fetch_add(1);
    enter_state(front, slot, CONN_STREAMING, now);
    publish_oldest_stream(front);
    slot->last_write = now;
    if (now + front->stream_comment_ms < front->next_stream_check)
        front->next_stream_check = now + front->stream_comment_ms;
    front->stream_total.fetch_add(1);
    arm(front, slot, 0);
    drop_oldest_stream(front);
}

// A new stream's first event comes from the feature that made it (live
// reload's tells the number of its last burst); every later one after it.
void welcome_stream(front_thread *front, front_slot *slot) {
    const stream_sink *sink = front->server->streams;
    char hello[256];
    size_t n = sink ? sink->first_event(front->server, hello, sizeof hello) : 0;
    if (n == 0) {
        close_slot(front, slot);
        return;
    }
    stream_write(front, slot, hello, (int)n);
}

void keep_as_stream(connection *conn) { conn->link->stream_kind = STREAM_HELD; }
void keep_as_reload_stream(connection *conn) { conn->link->stream_kind = STREAM_RELOAD; }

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
    int total = server->http2.event_streams ? server->http2.event_streams(server) : 0;
    for (int i = 0; i < server->num_fronts; i++) total += server->fronts[i].stream_total.load();
    return total;
}
