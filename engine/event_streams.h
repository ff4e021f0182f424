// Open event streams, held without a worker: a worker answers the request
// with its head and hands the socket over; one thread then writes every
// event to all streams, never waiting for a client, and drops the clients
// that are slow or gone.
#ifndef QV_EVENT_STREAMS_H
#define QV_EVENT_STREAMS_H

#include <stddef.h>

#include "internal.h"

enum {
    // A comment line this often keeps proxies and phones from closing an
    // idle stream.
    STREAM_COMMENT_MS = 15000,
    // How often the holder looks for clients that have gone and for a stop.
    STREAM_TICK_MS = 50,
};

struct stream_holder;

// Starts the holder's thread, which writes a comment line to every stream
// each comment_ms; null when it cannot.
stream_holder *open_stream_holder(int comment_ms);
// Takes the socket (and its TLS session, or null) over: from now on the
// holder writes to it and closes it. 0, or -1 when the holder is stopping
// (the socket has been closed then).
int hold_event_stream(stream_holder *holder, qv_socket sock, void *tls_session);
// Writes the text to every open stream without waiting; a stream that does
// not take it whole is dropped.
void broadcast_to_streams(stream_holder *holder, const char *text, size_t length);
int open_stream_count(stream_holder *holder);
// Ends the thread and closes every stream; later hand-overs are refused.
void stop_stream_holder(stream_holder *holder);
// Stops (when still running) and frees.
void close_stream_holder(stream_holder *holder);

#endif
