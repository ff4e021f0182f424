// Serving an HTTP/2 connection's streams: a few threads per connection
// take its streams in turn, each through the HTTP/1.1 request path on a
// record whose bytes come from the stream and go back to it. A thread
// that waits for a slow client waits on its stream alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http2/http2_link.h"
#include "http/connection.h"
#include "net/front.h"

// Enough to fetch a page's files in parallel as six HTTP/1.1 connections
// would, and few enough that one connection cannot take the machine.
enum { STREAM_THREADS = 8 };

static void tell_session(h2_link *link);

// Waits for the session or the client; the session keeps the time of
// waiting streams, so it is told of each wait that starts, which lasts
// until the stream moves (not until any other stream does).
static void wait_for_change(h2_link *link, h2_stream *stream) {
    if (!stream->waiting) {
        stream->waiting = 1;
        stream->waiting_since = platform_monotonic_ms();
        tell_session(link);
    }
    qv_cond_wait(&link->changed, &link->lock);
}

static void tell_session(h2_link *link) {
    link->news = 1;
    poller_wake(link->poller);
}

static int read_from_stream(void *context, char *into, int room) {
    h2_stream *stream = static_cast<h2_stream *>(context);
    h2_link *link = stream->link;
    qv_mutex_lock(&link->lock);
    while (stream->input_taken == stream->input.length && !stream->input_ended && !stream->ended)
        wait_for_change(link, stream);
    stream->waiting = 0;
    size_t left = stream->input.length - stream->input_taken;
    size_t n = left < (size_t)room ? left : (size_t)room;
    if (n > 0) memcpy(into, stream->input.bytes + stream->input_taken, n);
    stream->input_taken += n;
    size_t of_head = n < stream->head_left ? n : stream->head_left;
    stream->head_left -= of_head;
    stream->body_taken += (int64_t)(n - of_head);
    if (stream->input_taken == stream->input.length) stream->input_taken = stream->input.length = 0;
    // What the thread took makes room in the client's window.
    if (n > of_head) tell_session(link);
    qv_mutex_unlock(&link->lock);
    return (int)n;
}

static int add_body_bytes(h2_stream *stream, const char *bytes, size_t n) {
    size_t at = stream->out.length;
    grown_text_add(&stream->out, bytes, n);
    if (stream->out.failed) return 0;
    if (!stream->chunked) return 1;
    stream->out.length = at + h2_unchunk(&stream->unchunker, stream->out.bytes + at, n);
    return h2_unchunk_state(&stream->unchunker) != H2_UNCHUNK_BROKEN;
}

static size_t head_end(const grown_text *head, size_t from) {
    for (size_t i = from; i < head->length; i++) {
        if (head->bytes[i] != '\n') continue;
        if (i + 1 < head->length && head->bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < head->length && head->bytes[i + 1] == '\r' && head->bytes[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

// Collects the answer's head; once it is whole, its fields are read and
// what came after it is the body's. An interim answer (100 Continue) is
// skipped. 0 when the head is not one.
static int add_head_bytes(h2_stream *stream, const char *bytes, size_t n) {
    grown_text *head = &stream->answer_head;
    grown_text_add(head, bytes, n);
    for (;;) {
        if (head->failed) return 0;
        size_t end = head_end(head, 0);
        if (end == 0) return head->length <= H2_HEAD_LIMIT;
        int status = 0;
        stream->field_count = h2_answer_fields(head->bytes, end, stream->fields, H2_ANSWER_FIELDS,
                                               &status, &stream->chunked);
        if (stream->field_count < 0) return 0;
        if (status >= 200) {
            stream->head_ready = 1;
            // The head's bytes stay where they are: the fields point into them.
            return add_body_bytes(stream, head->bytes + end, head->length - end);
        }
        memmove(head->bytes, head->bytes + end, head->length - end);
        head->length -= end;
    }
}

static int write_to_stream(void *context, const char *bytes, int length) {
    h2_stream *stream = static_cast<h2_stream *>(context);
    h2_link *link = stream->link;
    qv_mutex_lock(&link->lock);
    int ok = !stream->ended;
    if (ok) {
        ok = stream->head_ready ? add_body_bytes(stream, bytes, (size_t)length)
                                : add_head_bytes(stream, bytes, (size_t)length);
        if (!ok) stream->broken = 1;
    }
    tell_session(link);
    while (ok && !stream->ended && stream->out.length - stream->out_start >= H2_ANSWER_ROOM)
        wait_for_change(link, stream);
    stream->waiting = 0;
    ok = ok && !stream->ended;
    qv_mutex_unlock(&link->lock);
    return ok ? length : -1;
}

int take_answer_bytes(h2_stream *stream, char *into, size_t room, int *finished) {
    size_t available = stream->out.length - stream->out_start;
    size_t n = available < room ? available : room;
    if (n > 0) memcpy(into, stream->out.bytes + stream->out_start, n);
    stream->out_start += n;
    if (stream->out_start == stream->out.length) {
        stream->out_start = stream->out.length = 0;
    } else if (stream->out_start >= H2_ANSWER_ROOM / 2) {
        memmove(stream->out.bytes, stream->out.bytes + stream->out_start,
                stream->out.length - stream->out_start);
        stream->out.length -= stream->out_start;
        stream->out_start = 0;
    }
    if (n > 0 && stream->waiting) qv_cond_broadcast(&stream->link->changed);
    *finished = stream->out.length == 0 && stream->event_state == EVENTS_NONE &&
                (stream->served || stream->ended);
    return n == 0 && !*finished ? -1 : (int)n;
}

static void serve_stream(h2_link *link, h2_stream *stream) {
    memory_channel channel = {read_from_stream, write_to_stream, stream};
    memory_peer peer = {};
    peer.channel = &channel;
    int became_stream = STREAM_NONE;
    connection *conn = memory_connection(link->server, &peer, &link->conn->peer);
    if (conn) {
        conn->http2 = 1;
        serve_socket(conn);
        became_stream = conn->link->stream_kind;
        free_memory_connection(conn);
    }
    qv_mutex_lock(&link->lock);
    stream->served = 1;
    if (became_stream != STREAM_NONE && stream->head_ready && !stream->ended) {
        stream->event_state = EVENTS_WANTED;
        stream->event_kind = became_stream;
    }
    tell_session(link);
    qv_mutex_unlock(&link->lock);
}

static void serve_streams(void *arg) {
    h2_link *link = static_cast<h2_link *>(arg);
    qv_mutex_lock(&link->lock);
    while (h2_stream *stream = link->queue_first) {
        link->queue_first = stream->queue_next;
        if (!link->queue_first) link->queue_last = nullptr;
        if (stream->ended) {
            stream->served = 1;
            continue;
        }
        link->busy++;
        qv_mutex_unlock(&link->lock);
        serve_stream(link, stream);
        qv_mutex_lock(&link->lock);
        link->busy--;
    }
    link->threads--;
    qv_cond_broadcast(&link->changed);
    tell_session(link);
    // The session may free the link as soon as this is unlocked.
    qv_mutex_unlock(&link->lock);
}

void queue_stream(h2_link *link, h2_stream *stream) {
    stream->queued = 1;
    stream->queue_next = nullptr;
    if (link->queue_last)
        link->queue_last->queue_next = stream;
    else
        link->queue_first = stream;
    link->queue_last = stream;
    if (link->threads > link->busy || link->threads >= STREAM_THREADS) return;
    link->threads++;
    if (qv_start_thread(serve_streams, link) == 0) return;
    link->threads--;
    if (link->threads > 0) return;
    // No thread to serve it: the stream is reset.
    link->queue_first = link->queue_last = nullptr;
    stream->ended = stream->served = 1;
}

void end_stream_threads(h2_link *link) {
    qv_mutex_lock(&link->lock);
    link->ending = 1;
    for (h2_stream *stream = link->streams; stream; stream = stream->next) stream->ended = 1;
    qv_cond_broadcast(&link->changed);
    while (link->threads > 0) qv_cond_wait(&link->changed, &link->lock);
    qv_mutex_unlock(&link->lock);
}

void free_stream(h2_stream *stream) {
    h2_request_free(&stream->request);
    grown_text_free(&stream->input);
    grown_text_free(&stream->answer_head);
    grown_text_free(&stream->out);
    free(stream);
}
