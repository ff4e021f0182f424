// The records that an HTTP/2 connection's session thread and the threads
// that serve its streams share.
#ifndef QV_HTTP2_LINK_H
#define QV_HTTP2_LINK_H

#include "core/internal.h"
#include "http2/http2_library.h"
#include "http2/http2_messages.h"
#include "http/memory_transport.h"

enum {
    // Answer bytes a stream holds before its writer waits for the client.
    H2_ANSWER_ROOM = 256 * 1024,
    H2_HEAD_LIMIT = 64 * 1024,  // an answer head longer than this is broken
};

// What has become of a stream's answer (h2_stream::event_state).
enum { EVENTS_NONE, EVENTS_WANTED, EVENTS_FLOWING };

struct h2_link;

struct h2_stream {
    h2_stream *next;        // in the connection's list
    h2_stream *queue_next;  // waiting for a thread to serve it
    h2_link *link;
    int32_t id;
    // The session thread's alone.
    h2_request request;
    size_t field_bytes;     // of the fields decoded so far, as the limit counts them
    int queued;             // handed to the serving threads
    int submitted;          // the answer's fields went out
    int deferred;           // the library waits for answer bytes
    int closed;             // the library is done with it (sent, reset or gone)
    int64_t data_received;  // body bytes from the client
    int64_t data_consumed;  // of them, given back to the client's window
    // Shared, under the link's lock.
    grown_text input;  // what the serving thread reads: the head, then the body
    size_t input_taken;
    size_t head_left;    // of the head, bytes not yet read
    int64_t body_taken;  // bytes after the head read so far
    int chunked_input;   // the body is passed on chunked (no length came)
    int input_ended;
    int ended;    // the client or the session ended it: reads and writes fail
    int serving;  // a thread serves it
    int served;   // its thread is done with it
    int waiting;  // its thread waits for input or room
    int64_t waiting_since;
    grown_text answer_head;  // the answer's head while it comes
    int head_ready;          // the fields below are read
    h2_field fields[H2_ANSWER_FIELDS];
    int field_count;
    int chunked;
    h2_unchunker unchunker;
    grown_text out;  // answer bytes not yet taken by the library
    size_t out_start;
    int event_state;
    int event_kind;          // STREAM_HELD or STREAM_RELOAD
    int overflowed;          // events came faster than the client took them
    int broken;              // the answer could not be read: the stream is reset
    int64_t events_written;  // when an event stream was last written to (ms)
    int64_t stream_order;    // of an event stream: how many the server held before it
    int counted;             // in the server's count of event streams
    int dropped;             // past the server's bound: its answer ends
};

struct h2_link {
    h2_link *next;  // in the server's list
    server_context *server;
    connection *conn;
    const http2_calls *calls;
    nghttp2_session *session;
    qv_poller *poller;
    qv_mutex lock;
    qv_cond changed;  // for the serving threads
    h2_stream *streams;
    h2_stream *queue_first, *queue_last;
    int threads;  // serving threads running
    int busy;     // of them, serving a stream
    int ending;
    int news;  // a serving thread changed something for the session
    int64_t last_active;
    // Limits against floods, counted over windows of H2_FLOOD_WINDOW_MS.
    int64_t window_start;
    int resets, settings, pings;
    int block_frames;     // CONTINUATION frames of the current header block
    size_t block_bytes;   // its encoded length so far
    uint32_t calm_down;   // the error code the session ends with, once a limit is hit
    int library_failed;   // the library refused the client's bytes
    int32_t last_stream;  // the highest stream the client opened
    grown_text output;    // bytes for the socket
    size_t output_start;
};

// Serves a TLS connection whose client chose h2, to its end
// (http2_session.cpp).
void serve_http2(connection *conn);

// The serving threads' side (http2_streams.cpp). Queues the stream for a
// thread, starting one if none is free and the bound allows; under the
// link's lock.
void queue_stream(h2_link *link, h2_stream *stream);
// Ends every stream and waits until no thread serves any.
void end_stream_threads(h2_link *link);
// Answer bytes for the library: up to `room` of them into `into`, their
// count; *finished when the answer has ended with them; -1 when none are
// there yet. Under the link's lock.
int take_answer_bytes(h2_stream *stream, char *into, size_t room, int *finished);
void free_stream(h2_stream *stream);

// The event streams (http2_events.cpp). The stream's answer has made it an
// event stream: it starts getting events (its first one, with live reload).
void start_events(h2_link *link, h2_stream *stream);
// Adds bytes to a flowing event stream's answer, or marks it overflowed
// when its client has not taken what it has; under the link's lock.
void add_event_bytes(h2_stream *stream, const char *bytes, size_t length, int64_t now);
// The stream no longer counts in the server's bound; under the link's lock.
void uncount_event_stream(h2_link *link, h2_stream *stream);
void add_link(server_context *server, h2_link *link);
// Takes the link out of the server's list, its event streams out of the
// count.
void remove_link(server_context *server, h2_link *link);

#endif
