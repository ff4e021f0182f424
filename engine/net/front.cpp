// The connection front. Each front thread waits on its own poller for its
// listeners and the connections it holds: it runs TLS handshakes and reads
// request heads without blocking, and once a head is whole (or can never
// be: a bad byte, a full buffer, the peer gone, time up) passes it on
// (front_handover.cpp). It also sends the rest of a file to a slow reader
// and reads away what a client still sends before a close. Accepting is in
// front_accept.cpp, states, closing and making room in front_states.cpp,
// event streams in front_streams.cpp, set-up and stop in front_setup.cpp.
#include <stdlib.h>
#include <string.h>

#include "net/front_internal.h"
#include "core/internal.h"
#include "net/request_head.h"
#include "net/tls.h"

enum {
    EVENT_BATCH = 128,
    SEND_CHUNK = 65536,
    // How often a kept connection whose client still takes its answer's
    // last bytes is looked at again.
    DRAIN_CHECK_MS = 250,
};

// ---------------------------------------------------------------- reading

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

void read_head(front_thread *front, front_slot *slot) {
    transport t = transport_of_slot(slot);
    for (;;) {
        int room = REQUEST_BUFFER_SIZE - slot->length;
        int want_write;
        int first_bytes = slot->length == 0;
        int n = transport_read(&t, front->scratch, room, &want_write);
        if (n == TRANSPORT_WOULD_WAIT) {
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
        // The head's time starts with its first byte.
        if (first_bytes) enter_state(front, slot, CONN_READING_HEAD, platform_monotonic_ms());
        // A short plain read took all there was; TLS may hold more than
        // the socket shows.
        if (!slot->tls_session && n < room) {
            arm(front, slot, 0);
            return;
        }
    }
}

void arm(front_thread *front, front_slot *slot, int want_write) {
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
        enter_waiting(front, slot, platform_monotonic_ms());
        read_head(front, slot);
        return 0;
    }
    return 1;
}

int speaks_http2(const server_context *server, void *tls_session) {
    return tls_session && server->http2.serve && tls_alpn_is(tls_session, "h2");
}

// A TLS connection begins to be served here, once its handshake is done:
// its first request head is read as any plain one's. An HTTP/2 connection
// has no request heads for the front to wait for: a worker serves it from
// its first byte.
static void tls_handshake_done(front_thread *front, front_slot *slot) {
    if (speaks_http2(front->server, slot->tls_session)) {
        hand_to_worker(front, slot, 0);
        return;
    }
    enter_waiting(front, slot, platform_monotonic_ms());
    read_head(front, slot);
}

void go_on_with_handshake(front_thread *front, front_slot *slot) {
    if (!slot->peeked && !handshake_wanted(front, slot)) return;
    int rc = tls_accept_step(slot->tls_session);
    if (rc == 1) {
        tls_handshake_done(front, slot);
    } else if (rc == TLS_WANTS_READ || rc == TLS_WANTS_WRITE) {
        arm(front, slot, rc == TLS_WANTS_WRITE);
    } else {
        close_slot(front, slot);  // nothing is sent for a failed handshake
    }
}

// ---------------------------------------------------------------- sending a file's rest

// Sends what the socket takes now; 1 when the file's rest is done with
// (sent, or the socket or the file failed), 0 when it is to wait.
static int send_some_rest(front_thread *front, front_slot *slot) {
    int64_t before = slot->left;
    int rc = platform_send_file(slot->entry.sock, slot->file, &slot->offset, &slot->left);
    if (rc == 0) {
        // No direct path on this system: the copy goes through the buffer.
        transport t = transport_of_slot(slot);
        while (slot->left > 0) {
            int want = slot->left < SEND_CHUNK ? (int)slot->left : SEND_CHUNK;
            if (want > (int)sizeof front->scratch) want = (int)sizeof front->scratch;
            long got = platform_read_file(slot->file, slot->offset, front->scratch, want);
            if (got <= 0) return 1;
            int want_write;
            int sent = transport_write(&t, front->scratch, (int)got, false, &want_write);
            if (sent == TRANSPORT_WOULD_WAIT) return 0;
            if (sent < 0) return 1;
            slot->offset += sent;
            slot->left -= sent;
            if (sent < (int)got) break;
        }
        rc = slot->left > 0 ? -1 : 1;
    }
    if (slot->left < before) enter_state(front, slot, CONN_SENDING_REST, platform_monotonic_ms());
    return rc == -1 ? 0 : 1;
}

void after_answer(front_thread *front, front_slot *slot, int keep, int64_t now) {
    if (!keep) {
        if (slot->drain_left > 0) {
            platform_shutdown_send(slot->entry.sock);
            enter_state(front, slot, CONN_CLOSING, now);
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
    enter_waiting(front, slot, now);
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

// What a client still sends after the answer is read and dropped; TLS
// records too, from the socket itself, since none of it is read.
static void drain(front_thread *front, front_slot *slot) {
    transport t = {slot->entry.sock, nullptr, nullptr};
    while (slot->drain_left > 0) {
        int want_write;
        int n = transport_read(&t, front->scratch, (int)sizeof front->scratch, &want_write);
        if (n > 0) {
            slot->drain_left -= n;
            continue;
        }
        if (n == TRANSPORT_WOULD_WAIT) {
            arm(front, slot, 0);
            return;
        }
        break;  // the client has closed too, or failed
    }
    close_slot(front, slot);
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
        case CONN_HANDSHAKING:
            go_on_with_handshake(front, slot);
            break;
        case CONN_READING_HEAD:
        case CONN_KEPT_IDLE:
            read_head(front, slot);
            break;
        case CONN_SENDING_REST:
            send_rest(front, slot);
            break;
        case CONN_CLOSING:
            drain(front, slot);
            break;
        case CONN_STREAMING:
            stream_event(front, slot, event->events);
            break;
        default:
            break;  // closed, or gone to a worker since the wait
    }
}

// A kept connection is idle from when its client took the answer's last
// bytes, not from when they went to the system, which may hold megabytes of
// them for a slow client. When its idle time runs out while the socket
// still has bytes to send and the client took some since the last look,
// it is looked at again soon; once they are all taken, its idle time starts
// then. The start of its new idle time, or -1 when it is idle.
static int64_t idle_again_from(front_slot *slot, int64_t now, int64_t idle) {
    int64_t unsent = platform_unsent_bytes(slot->entry.sock);
    int64_t before = slot->unsent_at_idle;
    if (unsent > 0 && (before == 0 || (before > 0 && unsent < before))) {
        slot->unsent_at_idle = unsent;
        return now - idle + DRAIN_CHECK_MS;
    }
    if (unsent == 0 && before > 0) {
        slot->unsent_at_idle = -1;  // taken: idle from now on
        return now;
    }
    return -1;
}

// Ends what has run out of time; the lists are in order of their states'
// start, so only their first entries are looked at.
static void expire(front_thread *front, int64_t now) {
    int64_t limit = front->server->request_timeout_ms;
    int64_t idle = front->server->keep_alive_timeout_ms;
    if (idle > 0) {
        while (list_due(&front->kept, idle) <= now) {
            front_slot *slot = front->kept.first;
            int64_t from = idle_again_from(slot, now, idle);
            if (from >= 0)
                enter_state(front, slot, CONN_KEPT_IDLE, from);
            else
                head_failed(front, slot);
        }
    }
    if (limit > 0) {
        while (list_due(&front->handshaking, limit) <= now)
            close_slot(front, front->handshaking.first);
        while (list_due(&front->waiting, limit) <= now) head_failed(front, front->waiting.first);
        while (list_due(&front->heads, limit) <= now) {
            front_slot *slot = front->heads.first;
            hand_to_worker(front, slot, body_is_awaited(slot) ? 1 : -1);
        }
        while (list_due(&front->sending, limit) <= now) close_slot(front, front->sending.first);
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
    int64_t next = idle > 0 ? list_due(&front->kept, idle) : INT64_MAX;
    if (limit > 0) {
        const slot_list *lists[] = {&front->handshaking, &front->waiting, &front->heads,
                                    &front->sending};
        int64_t at = earliest_due(lists, 4, limit);
        if (at < next) next = at;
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
