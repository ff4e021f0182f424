// The connection front: threads that accept connections and hold them, idle
// or in the middle of a TLS handshake or a request head, without blocking,
// until a whole head has arrived; then a front answers a request for a small
// file itself, and a worker takes any other. Workers hand connections back
// to wait for their next request, to have the rest of a file sent to a slow
// reader, to be drained and closed, or to be held as an event stream.
#ifndef QV_FRONT_H
#define QV_FRONT_H

#include "core/internal.h"

// Body of the master thread (front 0, which also starts the other fronts
// and shuts the server down) and of the other front threads.
void run_front(front_thread *front);
// The number of fronts to make on this machine, where each would have a
// listener of its own (own_listeners 1) or all share one.
int planned_front_count(int own_listeners);
// Makes the n front records and pollers; 0 on failure (logged).
int create_fronts(server_context *server, int n);
front_thread *front_at(server_context *server, int index);
server_context *front_server(front_thread *front);
void wake_front(front_thread *front);
// The master's part of a stop, once its own front loop has ended: waits
// for the other fronts, then closes the listeners and everything queued.
void stop_fronts(server_context *server);
void free_fronts(server_context *server);

// 1 when the TLS session's handshake chose HTTP/2 and the server serves it.
int speaks_http2(const server_context *server, void *tls_session);

// Worker side.
// The connection that has waited longest for a worker; with `wait` the
// call waits for one, without it null comes at once when none is queued.
// Null once stopping.
front_slot *take_ready_slot(server_context *server, int wait);
// A worker with nothing queued takes a connection off a plain listener
// itself: under load one is nearly always waiting, its head has usually
// come with it, and the worker serves it without a trip through a front
// and without sleeping in between. A connection whose head has not come
// whole goes to a front to wait for it like any other; TLS connections
// are the fronts' alone, whose handshakes never block. 1: serve *out,
// whose bytes are in conn (adopted); 0: one was taken and went to a front
// (or ended);
// -1: none was waiting (or none may be taken now).
int accept_for_worker(server_context *server, connection *conn, front_slot **out);
// The worker's record serves the slot: it points at it, borrows its socket
// and TLS session, and parses in its buffer, all of which stay the slot's.
// 0 when that failed for want of memory: the connection has then ended.
int adopt_slot(connection *conn, front_slot *slot);
// Gives the connection back to its front, or ends it; the worker's record
// no longer refers to the socket afterwards, and the slot is no longer
// the worker's.
void release_slot(connection *conn, front_slot *slot, serve_outcome outcome);

// Event streams. Marks the answer just sent as the head of an event stream:
// once the request loop returns, the front holds the socket and writes to
// it whatever stream_broadcast gives, and a comment line (":" and a line
// end) after 15 seconds without a write, so that idle streams stay open.
// A stream that cannot take what is given within its room, or whose
// client has gone, is closed.
void keep_as_stream(connection *conn);
// The same for live reload's stream, whose first event (the hello, with
// the number of the last burst) the front writes when it takes it over.
void keep_as_reload_stream(connection *conn);
// Writes the bytes to every open event stream of the server, without
// waiting for any of them.
void stream_broadcast(server_context *server, const char *bytes, int length);
// The number of open event streams, over HTTP/1.1 and HTTP/2.
int stream_count(server_context *server);
// Events a stream's client has yet to take: with more than this when the
// next comes it is dropped (EventSource connects again), so that streams
// that never read cost little however many of them there are.
int stream_overflows(size_t pending);
// A new stream has joined: past the server's bound, the oldest of all goes.
void drop_streams_past_bound(server_context *server);

#endif
