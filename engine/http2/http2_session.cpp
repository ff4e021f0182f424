// One HTTP/2 connection: the library reads and writes the frames on the
// worker that took the connection, and hands each stream's request to the
// connection's serving threads; their answers go back as they come, as
// far as the client's windows allow.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http2/http2.h"
#include "http2/http2_link.h"
#include "http2/http2_limits.h"
#include "net/socket_io.h"
#include "net/tls.h"

enum {
    CONCURRENT_STREAMS = 128,
    // Request bodies: what a stream, and all of a connection's streams
    // together, may have sent that its thread has not read yet.
    STREAM_WINDOW = 1 << 20,
    CONNECTION_WINDOW = 8 << 20,
    OUTPUT_BATCH = 64 * 1024,  // frames gathered for one write to the socket
    READ_ROUNDS = 64,          // reads before the answers get their turn
    STALL_CHECK_MS = 1000,
};

static h2_stream *stream_of(h2_link *link, int32_t id) {
    return static_cast<h2_stream *>(link->calls->get_stream_user_data(link->session, id));
}

static h2_link *link_of(void *user_data) { return static_cast<h2_link *>(user_data); }

// ---------------------------------------------------------------- the library's callbacks

static int begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
    h2_link *link = link_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || stream_of(link, frame->hd.stream_id)) return 0;
    h2_stream *stream = static_cast<h2_stream *>(calloc(1, sizeof(h2_stream)));
    if (!stream) return NGHTTP2_ERR_CALLBACK_FAILURE;
    stream->id = frame->hd.stream_id;
    stream->link = link;
    if (stream->id > link->last_stream) link->last_stream = stream->id;
    // Broadcasts and the bound walk the list from other threads.
    qv_mutex_lock(&link->lock);
    stream->next = link->streams;
    link->streams = stream;
    qv_mutex_unlock(&link->lock);
    link->calls->set_stream_user_data(link->session, stream->id, stream);
    return 0;
}

static int take_field(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name,
                      size_t name_length, const uint8_t *value, size_t value_length, uint8_t,
                      void *user_data) {
    h2_link *link = link_of(user_data);
    h2_stream *stream = stream_of(link, frame->hd.stream_id);
    if (!stream || stream->queued) return 0;  // trailers: nothing reads them
    stream->field_bytes += name_length + value_length + 32;
    if (!field_list_fits(link, stream->field_bytes)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    h2_request_field(&stream->request, reinterpret_cast<const char *>(name), name_length,
                     reinterpret_cast<const char *>(value), value_length);
    return 0;
}

static void end_input(h2_link *link, h2_stream *stream) {
    qv_mutex_lock(&link->lock);
    if (stream->chunked_input && !stream->input_ended)
        grown_text_add(&stream->input, "0\r\n\r\n", 5);
    stream->input_ended = 1;
    qv_cond_broadcast(&link->changed);
    qv_mutex_unlock(&link->lock);
}

// The fields are whole: the request goes to a serving thread, its body
// (if any) following as it comes.
static void start_request(h2_link *link, h2_stream *stream, int ends_stream) {
    int with_body = !ends_stream;
    grown_text head = {};
    if (!h2_request_head(&stream->request, with_body, &head)) {
        grown_text_free(&head);
        link->calls->submit_rst_stream(link->session, NGHTTP2_FLAG_NONE, stream->id,
                                       NGHTTP2_PROTOCOL_ERROR);
        stream->submitted = 1;
        return;
    }
    stream->chunked_input = with_body && !stream->request.has_length;
    h2_request_free(&stream->request);
    qv_mutex_lock(&link->lock);
    stream->input = head;
    stream->head_left = head.length;
    stream->input_ended = ends_stream;
    queue_stream(link, stream);
    qv_mutex_unlock(&link->lock);
}

static int frame_received(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
    h2_link *link = link_of(user_data);
    if (frame->hd.type == NGHTTP2_RST_STREAM) count_reset(link);
    h2_stream *stream = stream_of(link, frame->hd.stream_id);
    if (!stream) return 0;
    int ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->queued && !stream->submitted) {
        start_request(link, stream, ends_stream);
    } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
               ends_stream) {
        end_input(link, stream);
    }
    return 0;
}

static int data_received(nghttp2_session *, uint8_t, int32_t id, const uint8_t *data, size_t length,
                         void *user_data) {
    h2_link *link = link_of(user_data);
    h2_stream *stream = stream_of(link, id);
    qv_mutex_lock(&link->lock);
    int wanted = stream && !stream->served && !stream->ended;
    if (wanted) {
        if (stream->chunked_input) {
            char size_line[24];
            int n = snprintf(size_line, sizeof size_line, "%zx\r\n", length);
            grown_text_add(&stream->input, size_line, (size_t)n);
        }
        grown_text_add(&stream->input, reinterpret_cast<const char *>(data), length);
        if (stream->chunked_input) grown_text_add(&stream->input, "\r\n", 2);
        stream->data_received += (int64_t)length;
        qv_cond_broadcast(&link->changed);
    }
    qv_mutex_unlock(&link->lock);
    // Nobody reads it: the window it took is given back at once.
    if (!wanted) link->calls->consume(link->session, id, length);
    return 0;
}

static int stream_closed(nghttp2_session *, int32_t id, uint32_t, void *user_data) {
    h2_link *link = link_of(user_data);
    h2_stream *stream = stream_of(link, id);
    if (!stream) return 0;
    qv_mutex_lock(&link->lock);
    stream->closed = stream->ended = 1;
    uncount_event_stream(link, stream);
    int64_t unread = stream->data_received - stream->data_consumed;
    stream->data_consumed = stream->data_received;
    qv_cond_broadcast(&link->changed);
    qv_mutex_unlock(&link->lock);
    if (unread > 0) link->calls->consume(link->session, id, (size_t)unread);
    link->calls->set_stream_user_data(link->session, id, nullptr);
    return 0;
}

static int frame_begins(nghttp2_session *, const nghttp2_frame_hd *hd, void *user_data) {
    count_frame(link_of(user_data), hd);
    return 0;
}

static h2_ssize read_answer(nghttp2_session *, int32_t, uint8_t *buf, size_t length,
                            uint32_t *data_flags, nghttp2_data_source *source, void *) {
    h2_stream *stream = static_cast<h2_stream *>(source->ptr);
    h2_link *link = stream->link;
    qv_mutex_lock(&link->lock);
    int finished = 0;
    int n = take_answer_bytes(stream, reinterpret_cast<char *>(buf), length, &finished);
    qv_mutex_unlock(&link->lock);
    if (n < 0) {
        stream->deferred = 1;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (finished) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return n;
}

// ---------------------------------------------------------------- the session

static int create_session(h2_link *link) {
    const http2_calls *c = link->calls;
    nghttp2_session_callbacks *callbacks = nullptr;
    nghttp2_option *option = nullptr;
    if (c->session_callbacks_new(&callbacks) != 0) return 0;
    c->set_on_begin_headers(callbacks, begin_headers);
    c->set_on_header(callbacks, take_field);
    c->set_on_frame_recv(callbacks, frame_received);
    c->set_on_data_chunk_recv(callbacks, data_received);
    c->set_on_stream_close(callbacks, stream_closed);
    c->set_on_begin_frame(callbacks, frame_begins);
    int rc = c->option_new(&option);
    // The window is given back as the serving threads read, not as bytes
    // arrive: a body nobody reads yet cannot fill the memory.
    if (rc == 0) c->option_set_no_auto_window_update(option, 1);
    if (rc == 0) rc = c->session_server_new2(&link->session, callbacks, link, option);
    if (option) c->option_del(option);
    c->session_callbacks_del(callbacks);
    if (rc != 0) return 0;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, H2_FIELD_LIST_LIMIT},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    return c->submit_settings(link->session, NGHTTP2_FLAG_NONE, settings, 4) == 0 &&
           c->set_local_window_size(link->session, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW) == 0;
}

static void close_link(h2_link *link) {
    if (link->session) link->calls->session_del(link->session);
    while (h2_stream *stream = link->streams) {
        link->streams = stream->next;
        free_stream(stream);
    }
    if (link->poller) poller_destroy(link->poller);
    grown_text_free(&link->output);
    qv_cond_destroy(&link->changed);
    qv_mutex_destroy(&link->lock);
    free(link);
}

static h2_link *open_link(connection *conn) {
    h2_link *link = static_cast<h2_link *>(calloc(1, sizeof(h2_link)));
    if (!link) return nullptr;
    link->server = conn->server;
    link->conn = conn;
    link->calls = http2_library();
    link->poller = poller_create();
    link->last_active = link->window_start = platform_monotonic_ms();
    qv_mutex_create(&link->lock);
    qv_cond_create(&link->changed);
    if (link->poller && create_session(link)) return link;
    close_link(link);
    return nullptr;
}

// ---------------------------------------------------------------- the streams' news

static void give_back_window(h2_link *link, h2_stream *stream) {
    qv_mutex_lock(&link->lock);
    int64_t usable = stream->data_received;
    if (!stream->served && stream->body_taken < usable) usable = stream->body_taken;
    int64_t give = usable - stream->data_consumed;
    if (give > 0) stream->data_consumed = usable;
    qv_mutex_unlock(&link->lock);
    if (give > 0) link->calls->consume(link->session, stream->id, (size_t)give);
}

static void reset_stream(h2_link *link, h2_stream *stream, uint32_t code) {
    link->calls->submit_rst_stream(link->session, NGHTTP2_FLAG_NONE, stream->id, code);
    stream->submitted = 1;
    qv_mutex_lock(&link->lock);
    stream->ended = 1;
    qv_cond_broadcast(&link->changed);
    qv_mutex_unlock(&link->lock);
}

// The answer's fields, with its body to follow unless it has ended
// already with none.
static void submit_answer(h2_link *link, h2_stream *stream, int without_body) {
    nghttp2_nv fields[H2_ANSWER_FIELDS];
    for (int i = 0; i < stream->field_count; i++) {
        const h2_field *f = &stream->fields[i];
        fields[i] = nghttp2_nv{(uint8_t *)f->name, (uint8_t *)f->value, f->name_length,
                               f->value_length, NGHTTP2_NV_FLAG_NONE};
    }
    nghttp2_data_provider body;
    body.source.ptr = stream;
    body.read_callback = read_answer;
    stream->submitted = 1;
    if (link->calls->submit_response(link->session, stream->id, fields, (size_t)stream->field_count,
                                     without_body ? nullptr : &body) != 0)
        reset_stream(link, stream, NGHTTP2_INTERNAL_ERROR);
}

// What a stream's thread did since the last look, as the session must
// answer it; 1 when the stream's record can go.
static int look_at_stream(h2_link *link, h2_stream *stream) {
    qv_mutex_lock(&link->lock);
    int head_ready = stream->head_ready, served = stream->served, broken = stream->broken;
    int overflowed = stream->overflowed, events = stream->event_state;
    int dropped = stream->dropped && !stream->ended;
    size_t waiting_bytes = stream->out.length - stream->out_start;
    int in_use = stream->queued && !stream->served;
    qv_mutex_unlock(&link->lock);
    if (stream->closed) return !in_use;
    give_back_window(link, stream);
    if ((broken || overflowed) && !stream->submitted) {
        reset_stream(link, stream, NGHTTP2_INTERNAL_ERROR);
    } else if (broken || overflowed) {
        reset_stream(link, stream, overflowed ? NGHTTP2_CANCEL : NGHTTP2_INTERNAL_ERROR);
    } else if (!stream->submitted && head_ready) {
        submit_answer(link, stream, served && waiting_bytes == 0 && events == EVENTS_NONE);
    } else if (!stream->submitted && served && stream->queued) {
        reset_stream(link, stream, NGHTTP2_INTERNAL_ERROR);  // no answer came
    } else if (dropped && (waiting_bytes > 0 || !stream->deferred)) {
        // Its client is behind, or its window is shut: the answer cannot
        // end in order soon, and the stream is reset instead.
        reset_stream(link, stream, NGHTTP2_CANCEL);
    }
    if (events == EVENTS_WANTED && !stream->ended) start_events(link, stream);
    if (stream->deferred) {
        stream->deferred = 0;
        link->calls->resume_data(link->session, stream->id);
    }
    return 0;
}

static void take_news(h2_link *link) {
    qv_mutex_lock(&link->lock);
    link->news = 0;
    qv_mutex_unlock(&link->lock);
    h2_stream **at = &link->streams;
    while (h2_stream *stream = *at) {
        if (look_at_stream(link, stream)) {
            qv_mutex_lock(&link->lock);
            *at = stream->next;
            qv_mutex_unlock(&link->lock);
            free_stream(stream);
            // A connection is idle from the end of its last stream.
            link->last_active = platform_monotonic_ms();
        } else {
            at = &stream->next;
        }
    }
}

// ---------------------------------------------------------------- the socket

// Writes what the library has to send. 0 when all is out, 1 when the
// socket must be writable first, 2 readable (TLS), -1 on failure.
static int flush_output(h2_link *link) {
    grown_text *out = &link->output;
    for (;;) {
        if (link->output_start == out->length) {
            if (link->library_failed) return 0;
            out->length = link->output_start = 0;
            while (out->length < OUTPUT_BATCH) {
                const uint8_t *data = nullptr;
                h2_ssize n = link->calls->mem_send(link->session, &data);
                if (n < 0) return -1;
                if (n == 0) break;
                grown_text_add(out, reinterpret_cast<const char *>(data), (size_t)n);
            }
            if (out->failed) return -1;
            if (out->length == 0) return 0;
        }
        // A write that must wait is made again with the same bytes.
        void *tls = link->conn->tls_session;
        int n = tls_write(tls, out->bytes + link->output_start,
                          (int)(out->length - link->output_start));
        if (n > 0) {
            link->output_start += (size_t)n;
            continue;
        }
        int kind = tls_wait_kind(tls, n);
        if (kind == TLS_WANTS_WRITE) return 1;
        return kind == TLS_WANTS_READ ? 2 : -1;
    }
}

// 0 when the library refused the bytes: the client is told why, if the
// library has not done so itself, and the session ends.
static int hand_to_library(h2_link *link, const char *bytes, size_t length) {
    h2_ssize rc =
        link->calls->mem_recv(link->session, reinterpret_cast<const uint8_t *>(bytes), length);
    if (rc >= 0) return 1;
    int flood = rc == NGHTTP2_ERR_FLOODED || rc == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    uint32_t code = flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
    // The library sends nothing more once it has failed: the GOAWAY is
    // written here.
    unsigned char goaway[17] = {0, 0, 8, NGHTTP2_GOAWAY, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; i++) {
        goaway[9 + i] = (unsigned char)(link->last_stream >> (24 - 8 * i));
        goaway[13 + i] = (unsigned char)(code >> (24 - 8 * i));
    }
    link->library_failed = 1;
    link->calm_down = code;
    grown_text_add(&link->output, reinterpret_cast<const char *>(goaway), sizeof goaway);
    return 0;
}

// Hands what the client sent to the library; -1 when the connection ends.
static int read_input(h2_link *link) {
    char buffer[16384];
    for (int round = 0; round < READ_ROUNDS && !link->calm_down; round++) {
        int n = socket_read_now(link->conn, buffer, sizeof buffer);
        if (n == -2) return 0;
        if (n <= 0) return -1;
        link->last_active = platform_monotonic_ms();
        if (!hand_to_library(link, buffer, (size_t)n)) return 0;
    }
    return 0;
}

// ---------------------------------------------------------------- time

static int stream_waits(h2_link *link) {
    for (h2_stream *stream = link->streams; stream; stream = stream->next) {
        if (stream->waiting) return 1;
    }
    return 0;
}

// How long the session may sleep: until the idle connection is closed, an
// event stream needs its comment line, or a waiting stream's time is up.
static int sleep_ms(h2_link *link, int64_t now) {
    int64_t due = INT64_MAX;
    int timeout = link->server->request_timeout_ms;
    if (!link->streams && timeout > 0) due = link->last_active + timeout;
    qv_mutex_lock(&link->lock);
    int64_t comment_ms = link->server->option_values[STREAM_COMMENT_MS];
    for (h2_stream *stream = link->streams; stream; stream = stream->next) {
        if (stream->event_state == EVENTS_FLOWING && !stream->closed &&
            stream->events_written + comment_ms < due)
            due = stream->events_written + comment_ms;
    }
    if (timeout > 0 && stream_waits(link) && now + STALL_CHECK_MS < due) due = now + STALL_CHECK_MS;
    qv_mutex_unlock(&link->lock);
    if (due == INT64_MAX) return -1;
    return due <= now ? 0 : (int)(due - now);
}

static void keep_event_streams_open(h2_link *link, h2_stream *stream, int64_t now) {
    int64_t comment_ms = link->server->option_values[STREAM_COMMENT_MS];
    if (stream->event_state != EVENTS_FLOWING || now - stream->events_written < comment_ms) return;
    add_event_bytes(stream, ":\n", 2, now);
}

// Comment lines for idle event streams, resets for streams whose client
// has let them wait too long, and the end of an idle connection.
static void check_times(h2_link *link) {
    int64_t now = platform_monotonic_ms();
    int timeout = link->server->request_timeout_ms;
    if (!link->streams && timeout > 0 && now - link->last_active >= timeout) {
        link->calls->terminate_session(link->session, NGHTTP2_NO_ERROR);
        return;
    }
    for (h2_stream *stream = link->streams; stream; stream = stream->next) {
        qv_mutex_lock(&link->lock);
        keep_event_streams_open(link, stream, now);
        int stalled = timeout > 0 && stream->waiting && now - stream->waiting_since >= timeout;
        qv_mutex_unlock(&link->lock);
        if (stalled && !stream->closed) reset_stream(link, stream, NGHTTP2_CANCEL);
    }
}

// ---------------------------------------------------------------- the loop

// One turn: the answers' news, the socket's writes, a wait, the reads. 0
// when the connection has ended.
static int turn(h2_link *link, int *known) {
    take_news(link);
    int wait = flush_output(link);
    if (wait < 0) return 0;
    const http2_calls *c = link->calls;
    if (wait == 0 && link->calm_down) return 0;
    if (wait == 0 && !c->want_read(link->session) && !c->want_write(link->session)) return 0;
    if (link->server->stop_flag.load() != 0) {
        c->terminate_session(link->session, NGHTTP2_NO_ERROR);
        flush_output(link);
        return 0;
    }
    int news = 0;
    qv_mutex_lock(&link->lock);
    news = link->news;
    qv_mutex_unlock(&link->lock);
    qv_socket sock = link->conn->peer.sock;
    if (poller_arm(link->poller, sock, link, wait == 1, *known) != 0) return 0;
    *known = 1;
    poller_event events[4];
    int n =
        poller_wait(link->poller, events, 4, news ? 0 : sleep_ms(link, platform_monotonic_ms()));
    if (n < 0) return 0;
    int ready = 0;
    for (int i = 0; i < n; i++) ready |= events[i].tag == link ? events[i].events : 0;
    if ((ready & POLLER_READABLE) && wait != 1 && read_input(link) < 0) return 0;
    check_times(link);
    return 1;
}

void serve_http2(connection *conn) {
    h2_link *link = open_link(conn);
    if (!link) return;
    add_link(conn->server, link);
    // What the worker read already is the client's first bytes.
    if (conn->data_len > 0) hand_to_library(link, conn->buffer, (size_t)conn->data_len);
    conn->data_len = 0;
    int known = 0;
    while (turn(link, &known)) {}
    poller_forget(link->poller, conn->peer.sock);
    // A client told to go away may still be sending: what it sends is read
    // away before the close, or the system would reset the connection and
    // the client could lose the GOAWAY.
    conn->link->drain_left = DRAIN_BYTES;
    remove_link(conn->server, link);
    end_stream_threads(link);
    close_link(link);
}

// ---------------------------------------------------------------- without a socket

static void take_library_output(h2_link *link, grown_text *output) {
    for (;;) {
        const uint8_t *data = nullptr;
        h2_ssize n = link->calls->mem_send(link->session, &data);
        if (n <= 0) return;
        grown_text_add(output, reinterpret_cast<const char *>(data), (size_t)n);
    }
}

// Nothing more will move without the client: every stream handed to a
// thread is done or waits for bytes or room that only the client gives.
static int streams_settled(h2_link *link) {
    qv_mutex_lock(&link->lock);
    int settled = !link->news;
    for (h2_stream *stream = link->streams; stream && settled; stream = stream->next) {
        if (stream->queued && !stream->served && !stream->waiting) settled = 0;
    }
    qv_mutex_unlock(&link->lock);
    return settled;
}

static void memory_turn(h2_link *link, grown_text *output) {
    take_news(link);
    if (!link->library_failed) take_library_output(link, output);
}

int serve_http2_from_memory(server_context *server, const char *input, size_t length, size_t chunk,
                            grown_text *output) {
    if (!http2_library()) return -1;
    memory_peer peer = {};
    socket_entry entry = memory_client_entry(0x7f000001u);
    connection *conn = memory_connection(server, &peer, &entry);
    h2_link *link = conn ? open_link(conn) : nullptr;
    if (!link) {
        if (conn) free_memory_connection(conn);
        return -1;
    }
    memory_turn(link, output);  // the server's settings go first
    if (chunk == 0) chunk = length > 0 ? length : 1;
    for (size_t at = 0; at < length && !link->library_failed; at += chunk) {
        size_t n = length - at < chunk ? length - at : chunk;
        if (hand_to_library(link, input + at, n)) memory_turn(link, output);
    }
    // The serving threads' answers, bounded in time however they go.
    for (int round = 0; round < 400 && !link->library_failed; round++) {
        memory_turn(link, output);
        if (streams_settled(link)) break;
        poller_event events[1];
        poller_wait(link->poller, events, 1, 5);
    }
    // The GOAWAY for a client whose bytes the library refused.
    if (link->output.length > 0) grown_text_add(output, link->output.bytes, link->output.length);
    end_stream_threads(link);
    take_news(link);
    close_link(link);
    free_memory_connection(conn);
    return 0;
}
