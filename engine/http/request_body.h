// The body of the current request: how it is framed, reading it (declared
// length or chunked), and reading away what nobody consumed so that the
// connection can serve its next request.
#ifndef QV_REQUEST_BODY_H
#define QV_REQUEST_BODY_H

#include <stddef.h>
#include <stdint.h>

#include "core/internal.h"

// At most this much of a body that no handler read is read away after the
// answer; a longer one ends the connection instead.
enum { BODY_READ_AWAY_LIMIT = 1 << 20 };

// Works out the framing of the request just parsed: body_length (-1 when the
// request declares none) and whether it is chunked. 0 when the framing is
// sound; otherwise the status to refuse the request with (400 or 501), and
// *message the text for it. Such a request cannot be told apart from the
// next one, so the connection must end after the refusal.
int frame_request_body(connection *conn, const char **message);

// 1 when the request carries a body of known framing (a length or chunks).
int request_body_declared(const connection *conn);
// 1 when every byte of the body has been taken from the connection.
int request_body_complete(const connection *conn);

// The next bytes of the body: a count greater than 0 with *bytes pointing
// at them (into the request buffer, or into scratch, which holds room
// bytes), valid until the next call; 0 at the end of the body; -1 when it
// cannot be read (the client left or stalled, the framing is broken, the
// server is stopping). Chunk framing is removed.
int next_body_bytes(connection *conn, char *scratch, int room, const char **bytes);

// Whether what is left of the body can still be read away after the answer,
// so that the connection may go on: not when no length is declared, when
// more than the read-away limit is left, or when the client waits for a
// 100 Continue that it was never sent (it may never send the body).
int body_can_be_read_away(const connection *conn);
// Reads away the rest of the body, at most the read-away limit and within
// the request time-out; 1 when the whole body has been taken.
int read_away_body(connection *conn);
// The same with another limit, for a refused upload whose client sends
// its whole body before it reads the answer.
int read_away_body_within(connection *conn, int64_t limit);

// A body a worker reads must come at this many bytes a second at least,
// after its first BODY_GRACE_MS, or the request fails.
enum { BODY_MINIMUM_RATE = 1024, BODY_GRACE_MS = 1000 };
// When the next body byte must have come, for a body whose reading began
// at started_ms and of which `received` bytes have come.
int64_t body_read_deadline(int64_t started_ms, int64_t received);

// Length of the buffered bytes that belong to the finished request (its
// head, and the body bytes taken from the buffer): what follows is the
// next request.
int finished_request_length(const connection *conn);

// Steps a reader (zeroed at first) over bytes in chunked framing that are
// passed on as they are (a backend's answer): how many of them belong to
// the body, up to its end; -1 when the framing is broken.
int scan_chunked_bytes(body_reader *reader, const char *bytes, int length);
// 1 once the reader has seen the end of the body.
int chunked_bytes_done(const body_reader *reader);

// Moves the declared body from the connection into a sink: first what came
// with the head, then the rest from the socket. 1 when all of it arrived and
// the sink took every byte; nothing is sent otherwise.
typedef int (*body_sink)(void *sink, const char *bytes, size_t count);
int take_body(connection *conn, body_sink sink, void *data);
// A body_sink that appends to an append_buffer; it refuses once the buffer
// is full.
int append_to_buffer(void *sink, const char *bytes, size_t count);

// A body that is neither read nor wholly buffered would be taken for the next
// request on a kept connection (a buffered one is dropped with the head).
void close_if_body_unread(connection *conn);
// The bare 403 of a write that may not happen, after close_if_body_unread.
// Returns 1, so that a guard can end with it.
int refuse_forbidden(connection *conn);

#endif
