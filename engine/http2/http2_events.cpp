// HTTP/2's place in the server: the protocol choice at the handshake, the
// list of connections, and the event streams they carry, which get every
// broadcast as the fronts' streams do.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "http2/http2.h"
#include "http2/http2_link.h"
#include "core/context.h"
#include "net/front.h"
#include "core/logging.h"
#include "net/tls.h"

// Picks h2 or http/1.1 during the TLS handshake, keeps the list of HTTP/2 links and feeds events
// to the streams on them. The state hangs on the server: links enter and leave the list under its
// lock, and `event_streams` moves together with each stream's `counted` flag. Broadcasts and the
// search for the oldest stream walk the list, taking the state's lock first and each link's lock
// inside it; new code must keep that order. They change stream records, wake the link's poller and
// leave the rest to the link's session.
struct http2_state {
    qv_mutex lock;
    h2_link *links;
    std::atomic<int> count;
    std::atomic<int> event_streams;  // flowing on every link, as the server's bound counts them
    int bound;                       // connections served over HTTP/2 at most: each holds a worker
};

// The list is a run of names, each behind a length byte: 2 "h2" 8 "http/1.1" takes 12 bytes, and
// `at` goes 0, 3, 12. Since h2 wins wherever it stands, http/1.1 is only remembered until the list
// has been read.
int pick_alpn_protocol(const unsigned char *offered, unsigned int length, int http2,
                       const unsigned char **chosen, unsigned char *chosen_length) {
    const unsigned char *http11 = nullptr;
    for (unsigned int at = 0; at < length;) {
        unsigned int n = offered[at];
        // Checked before the name is compared, so that memcmp stays inside the list. A broken
        // entry spoils the whole list, even after http/1.1 was seen.
        if (n == 0 || at + 1 + n > length) return 0;
        const unsigned char *name = offered + at + 1;
        if (http2 && n == 2 && memcmp(name, "h2", 2) == 0) {
            *chosen = name;
            *chosen_length = 2;
            return 1;
        }
        if (n == 8 && memcmp(name, "http/1.1", 8) == 0) http11 = name;
        at += 1 + n;
    }
    if (!http11) return 0;
    *chosen = http11;
    *chosen_length = 8;
    return 1;
}

// What OpenSSL expects of an ALPN callback: 0 takes the choice, 3 (its NOACK) goes on with the
// handshake without one.
enum { ALPN_CHOSEN = 0, ALPN_NONE = 3 };

static int choose_protocol(void *, const unsigned char **chosen, unsigned char *chosen_length,
                           const unsigned char *offered, unsigned int length, void *arg) {
    http2_state *state = static_cast<server_context *>(arg)->http2_state;
    // With the bound reached, h2 is passed over, and a client that also offers http/1.1 gets that
    // instead.
    int room = state->count.load() < state->bound;
    return pick_alpn_protocol(offered, length, room, chosen, chosen_length) ? ALPN_CHOSEN
                                                                            : ALPN_NONE;
}

void add_link(server_context *server, h2_link *link) {
    http2_state *state = server->http2_state;
    qv_mutex_lock(&state->lock);
    link->next = state->links;
    state->links = link;
    state->count.fetch_add(1);
    qv_mutex_unlock(&state->lock);
}

void remove_link(server_context *server, h2_link *link) {
    http2_state *state = server->http2_state;
    qv_mutex_lock(&state->lock);
    // `at` is the pointer that leads to the link, so taking out the first needs no case of its
    // own.
    for (h2_link **at = &state->links; *at; at = &(*at)->next) {
        if (*at == link) {
            *at = link->next;
            break;
        }
    }
    state->count.fetch_sub(1);
    qv_mutex_lock(&link->lock);
    // Off the list, these streams are out of drop_oldest's reach. Any still counted must be given
    // back here, or they would use up the bound for good.
    for (h2_stream *stream = link->streams; stream; stream = stream->next)
        uncount_event_stream(link, stream);
    qv_mutex_unlock(&link->lock);
    qv_mutex_unlock(&state->lock);
}

void uncount_event_stream(h2_link *link, h2_stream *stream) {
    // The flag lets drop_oldest and remove_link both come to one stream while the count falls
    // once.
    if (!stream->counted) return;
    stream->counted = 0;
    link->server->http2_state->event_streams.fetch_sub(1);
}

void add_event_bytes(h2_stream *stream, const char *bytes, size_t length, int64_t now) {
    // The backlog is judged before the event is added, so an event that finds it too long is left
    // out whole rather than cut.
    if (stream_overflows(stream->out.length - stream->out_start)) {
        stream->overflowed = 1;
        return;
    }
    grown_text_add(&stream->out, bytes, length);
    stream->events_written = now;
    stream->link->news = 1;
}

// A stream's first event, with live reload, names the last burst; it gets
// every later one, each once, since bursts are sent under the same lock.
// It counts in the server's bound from now, and may make the oldest go.
void start_events(h2_link *link, h2_stream *stream) {
    server_context *server = link->server;
    const stream_sink *sink = server->streams;
    // Held until the stream is flowing: a burst sent between reading the last one and that point
    // would otherwise reach the client in neither way.
    int reload = stream->event_kind == STREAM_RELOAD && sink && sink->lock_events(server);
    char hello[256];
    size_t n = reload ? sink->first_event(server, hello, sizeof hello) : 0;
    int64_t now = platform_monotonic_ms();
    qv_mutex_lock(&link->lock);
    stream->event_state = EVENTS_FLOWING;
    stream->events_written = now;
    if (n > 0) add_event_bytes(stream, hello, n, now);
    // Lower numbers count as older when a stream has to be dropped.
    stream->stream_order = server->streams_held.fetch_add(1);
    stream->counted = 1;
    server->http2_state->event_streams.fetch_add(1);
    qv_mutex_unlock(&link->lock);
    if (reload) sink->unlock_events(server);
    // Both locks are let go first, since drop_oldest takes the list's lock and then each link's,
    // this one included.
    drop_streams_past_bound(server);
}

static void add_event(h2_link *link, const char *bytes, int length, int64_t now) {
    qv_mutex_lock(&link->lock);
    for (h2_stream *stream = link->streams; stream; stream = stream->next) {
        if (stream->event_state == EVENTS_FLOWING && !stream->ended)
            add_event_bytes(stream, bytes, (size_t)length, now);
    }
    qv_mutex_unlock(&link->lock);
    poller_wake(link->poller);
}

static void broadcast_to_links(server_context *server, const char *bytes, int length) {
    http2_state *state = server->http2_state;
    int64_t now = platform_monotonic_ms();
    qv_mutex_lock(&state->lock);
    for (h2_link *link = state->links; link; link = link->next) {
        add_event(link, bytes, length, now);
    }
    qv_mutex_unlock(&state->lock);
}

static void wake_links(server_context *server) {
    http2_state *state = server->http2_state;
    qv_mutex_lock(&state->lock);
    // remove_link needs the list's lock too, so no link can leave during the walk.
    for (h2_link *link = state->links; link; link = link->next) poller_wake(link->poller);
    qv_mutex_unlock(&state->lock);
}

static int count_event_streams(server_context *server) {
    return server->http2_state->event_streams.load();
}

// The flowing, counted stream of the link with the lowest order number
// below `before`; under the link's lock.
static h2_stream *oldest_of_link(h2_link *link, int64_t before) {
    h2_stream *oldest = nullptr;
    for (h2_stream *stream = link->streams; stream; stream = stream->next) {
        // `before` shrinks with each match, so one pass finds the lowest: orders 5, 3, 9 with
        // `before` 8 take 5, then 3.
        if (stream->counted && stream->stream_order < before) {
            oldest = stream;
            before = stream->stream_order;
        }
    }
    return oldest;
}

static int64_t oldest_event_stream(server_context *server) {
    http2_state *state = server->http2_state;
    int64_t oldest = INT64_MAX;
    qv_mutex_lock(&state->lock);
    for (h2_link *link = state->links; link; link = link->next) {
        qv_mutex_lock(&link->lock);
        // The best so far is the limit for the next link, which thus answers only with an older
        // stream. INT64_MAX at the end means that none is counted.
        h2_stream *stream = oldest_of_link(link, oldest);
        if (stream) oldest = stream->stream_order;
        qv_mutex_unlock(&link->lock);
    }
    qv_mutex_unlock(&state->lock);
    return oldest;
}

// The stream stops counting at once, so that the next look at the bound
// finds it gone; its session ends its answer at its next turn.
static void drop_oldest(server_context *server) {
    http2_state *state = server->http2_state;
    // The locks are released between this search and the walk below. If the stream stops counting
    // meanwhile, nothing matches and nothing is dropped.
    int64_t order = oldest_event_stream(server);
    if (order == INT64_MAX) return;
    qv_mutex_lock(&state->lock);
    for (h2_link *link = state->links; link; link = link->next) {
        qv_mutex_lock(&link->lock);
        // oldest_of_link looks strictly below its limit, so order 3 is found by asking below 4.
        h2_stream *stream = oldest_of_link(link, order + 1);
        if (stream && stream->stream_order == order) {
            uncount_event_stream(link, stream);
            stream->dropped = 1;
            stream->event_state = EVENTS_NONE;
            link->news = 1;
            poller_wake(link->poller);
        }
        qv_mutex_unlock(&link->lock);
    }
    qv_mutex_unlock(&state->lock);
}

int setup_http2(server_context *server) {
    // None of these is an error: the server runs without HTTP/2, and its state and entry points
    // are not set.
    if (!server->tls_context || !option_flag(server, ENABLE_HTTP2) || !http2_library()) return 1;
    http2_state *state = new (std::nothrow) http2_state();
    if (!state) {
        log_error(placeholder_connection(server), "%s", "out of memory");
        return 0;
    }
    qv_mutex_create(&state->lock);
    int workers = (int)option_number(server, NUM_THREADS);
    // Half the workers, but at least one: 8 give 4, while 1 gives 1 / 2 = 0 and so 1.
    state->bound = workers / 2 > 0 ? workers / 2 : 1;
    // Set before the callback is registered, because choose_protocol reads the state through the
    // server.
    server->http2_state = state;
    if (!tls_set_alpn_select(server->tls_context, choose_protocol, server)) {
        free_http2(server);
        return 1;
    }
    server->http2 = http2_entry_points{serve_http2,         broadcast_to_links,  wake_links,
                                       count_event_streams, oldest_event_stream, drop_oldest};
    return 1;
}

void free_http2(server_context *server) {
    http2_state *state = server->http2_state;
    if (!state) return;
    qv_mutex_destroy(&state->lock);
    delete state;
    server->http2_state = nullptr;
}
