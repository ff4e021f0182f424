// The event streams' holder: one thread and a list of sockets. Writes never
// wait: what a client's socket does not take at once is kept for the next
// tick, and a client that still has something kept when the next text
// comes is too slow and is dropped. Only the holder's thread closes
// sockets, so the list it waits on never names a socket closed meanwhile.
#include "event_streams.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "tls.h"

namespace {

const char comment_line[] = ":\n";

struct held_stream {
    qv_socket sock;
    void *tls_session;
    int dead;
    char *kept;  // what the socket did not take yet, or null
    size_t kept_length;
};

}  // namespace

struct stream_holder {
    qv_mutex lock;
    held_stream *streams;  // under lock
    int count;
    int capacity;
    int stopping;  // under lock: hand-overs are refused
    std::atomic<int> stop_requested;
    std::atomic<int> thread_running;
    int comment_ms;
    int64_t last_comment_ms;  // the holder's thread only
    socket_wait_item *items;  // the holder's thread only
    int item_capacity;
};

namespace {

int send_some(held_stream *s, const char *text, size_t length) {
    int chunk = length > (1u << 30) ? (1 << 30) : (int)length;
    if (s->tls_session) return tls_write(s->tls_session, text, chunk);
    return platform_send(s->sock, text, chunk);
}

int keep_rest(held_stream *s, const char *rest, size_t length) {
    char *copy = static_cast<char *>(malloc(length));
    if (!copy) return 0;
    memcpy(copy, rest, length);
    s->kept = copy;
    s->kept_length = length;
    return 1;
}

// Sends what was kept; 1 when nothing is kept any more.
int flush_kept(held_stream *s) {
    if (!s->kept) return 1;
    int n = send_some(s, s->kept, s->kept_length);
    if (n <= 0) return 0;
    if ((size_t)n < s->kept_length) {
        memmove(s->kept, s->kept + n, s->kept_length - (size_t)n);
        s->kept_length -= (size_t)n;
        return 0;
    }
    free(s->kept);
    s->kept = nullptr;
    s->kept_length = 0;
    return 1;
}

// A TLS record must be written again whole once begun, so a TLS stream
// that does not take a text at once is dropped rather than kept.
void offer_text(held_stream *s, const char *text, size_t length) {
    if (s->dead) return;
    if (!flush_kept(s)) {
        s->dead = 1;
        return;
    }
    int n = send_some(s, text, length);
    if (n == (int)length) return;
    if (n <= 0 || s->tls_session || !keep_rest(s, text + n, length - (size_t)n)) s->dead = 1;
}

void close_stream(held_stream *s) {
    if (s->tls_session) tls_free_session(s->tls_session);
    platform_close_socket(s->sock);
    free(s->kept);
}

// Closes the dead streams and closes the gaps they leave.
void sweep_dead(stream_holder *h) {
    int kept = 0;
    for (int i = 0; i < h->count; i++) {
        if (h->streams[i].dead) {
            close_stream(&h->streams[i]);
        } else {
            h->streams[kept++] = h->streams[i];
        }
    }
    h->count = kept;
}

// A stream's client sends nothing; readable means gone (or misbehaving,
// which is read away).
void read_from(held_stream *s) {
    char scratch[4096];
    int n = s->tls_session ? tls_read(s->tls_session, scratch, sizeof scratch)
                           : (int)recv(s->sock, scratch, sizeof scratch, 0);
    if (n <= 0) s->dead = 1;
}

// The sockets to wait on; their positions are those of the streams, which
// only this thread moves.
int gather_sockets(stream_holder *h) {
    qv_mutex_lock(&h->lock);
    int n = h->count;
    if (n > h->item_capacity) {
        void *grown = realloc(h->items, (size_t)n * sizeof *h->items);
        if (grown) {
            h->items = static_cast<socket_wait_item *>(grown);
            h->item_capacity = n;
        } else {
            n = h->item_capacity;
        }
    }
    for (int i = 0; i < n; i++) h->items[i].sock = h->streams[i].sock;
    qv_mutex_unlock(&h->lock);
    return n;
}

void tend_streams(stream_holder *h, int waited) {
    int64_t now = platform_monotonic_ms();
    qv_mutex_lock(&h->lock);
    for (int i = 0; i < waited; i++) {
        if (h->items[i].readable && !h->streams[i].dead) read_from(&h->streams[i]);
    }
    int comment = now - h->last_comment_ms >= h->comment_ms;
    for (int i = 0; i < h->count; i++) {
        held_stream *s = &h->streams[i];
        if (s->dead) continue;
        if (comment)
            offer_text(s, comment_line, sizeof comment_line - 1);
        else
            flush_kept(s);
    }
    if (comment) h->last_comment_ms = now;
    sweep_dead(h);
    qv_mutex_unlock(&h->lock);
}

void holder_thread(void *arg) {
    stream_holder *h = static_cast<stream_holder *>(arg);
    h->last_comment_ms = platform_monotonic_ms();
    while (!h->stop_requested.load()) {
        int n = gather_sockets(h);
        if (n > 0)
            platform_wait_sockets(h->items, n, STREAM_TICK_MS);
        else
            platform_sleep_ms(STREAM_TICK_MS);
        tend_streams(h, n);
    }
    qv_mutex_lock(&h->lock);
    h->stopping = 1;
    for (int i = 0; i < h->count; i++) close_stream(&h->streams[i]);
    h->count = 0;
    qv_mutex_unlock(&h->lock);
    h->thread_running.store(0);
}

}  // namespace

stream_holder *open_stream_holder(int comment_ms) {
    stream_holder *h = new (std::nothrow) stream_holder();
    if (!h) return nullptr;
    h->comment_ms = comment_ms;
    if (qv_mutex_create(&h->lock) != 0) {
        delete h;
        return nullptr;
    }
    h->thread_running.store(1);
    if (qv_start_thread(holder_thread, h) != 0) {
        qv_mutex_destroy(&h->lock);
        delete h;
        return nullptr;
    }
    return h;
}

int hold_event_stream(stream_holder *h, qv_socket sock, void *tls_session) {
    qv_mutex_lock(&h->lock);
    int taken = 0;
    if (!h->stopping && h->count == h->capacity) {
        int more = h->capacity ? h->capacity * 2 : 64;
        void *grown = realloc(h->streams, (size_t)more * sizeof *h->streams);
        if (grown) {
            h->streams = static_cast<held_stream *>(grown);
            h->capacity = more;
        }
    }
    if (!h->stopping && h->count < h->capacity) {
        platform_set_nonblocking(sock);
        h->streams[h->count++] = held_stream{sock, tls_session, 0, nullptr, 0};
        taken = 1;
    }
    qv_mutex_unlock(&h->lock);
    if (taken) return 0;
    held_stream refused = {sock, tls_session, 1, nullptr, 0};
    close_stream(&refused);
    return -1;
}

void broadcast_to_streams(stream_holder *h, const char *text, size_t length) {
    qv_mutex_lock(&h->lock);
    for (int i = 0; i < h->count; i++) offer_text(&h->streams[i], text, length);
    qv_mutex_unlock(&h->lock);
}

int open_stream_count(stream_holder *h) {
    qv_mutex_lock(&h->lock);
    int n = 0;
    for (int i = 0; i < h->count; i++) n += !h->streams[i].dead;
    qv_mutex_unlock(&h->lock);
    return n;
}

void stop_stream_holder(stream_holder *h) {
    h->stop_requested.store(1);
    while (h->thread_running.load()) platform_sleep_ms(5);
}

void close_stream_holder(stream_holder *h) {
    if (!h) return;
    stop_stream_holder(h);
    free(h->streams);
    free(h->items);
    qv_mutex_destroy(&h->lock);
    delete h;
}
