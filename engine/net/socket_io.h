// Reading and writing a connection's socket, plain or through TLS. Sockets
// never block: a call that would block waits for the socket, in steps that
// notice a stop, for at most the request time-out, as a socket time-out
// would.
#ifndef QV_SOCKET_IO_H
#define QV_SOCKET_IO_H

#include "core/internal.h"

int socket_read(connection *conn, char *into, int room);  // count, 0 closed, -1
// As socket_read, and -1 when nothing has come by `deadline` (monotonic ms;
// 0: none), however much sooner than the request time-out.
int socket_read_by(connection *conn, char *into, int room, int64_t deadline);
// One read that does not wait: as socket_read, or -2 when nothing has come.
int socket_read_now(connection *conn, char *into, int room);
// `more`: the very next write continues these bytes (a head before its
// body), so both may leave in one packet.
int socket_write(connection *conn, const char *bytes, int length, bool more);  // count, or -1
// As socket_write, but waits at most `milliseconds` for the client to take
// anything: 0 when it took nothing by then.
int socket_write_within(connection *conn, const char *bytes, int length, int milliseconds);
// What a worker writes must leave at this many bytes a second at least,
// measured over windows of WRITE_WINDOW_MS, or the connection ends: a client
// that reads slowly holds no worker for long.
enum { WRITE_MINIMUM_RATE = 16384, WRITE_WINDOW_MS = 2000 };
// Waits up to `milliseconds` (and no longer than the request time-out)
// until the socket can be read or written: 1 when it can, 0 on time-out or
// stop, -1 on error.
int wait_for_socket(connection *conn, int want_write, int milliseconds);

#endif
