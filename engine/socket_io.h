// Reading and writing a connection's socket, plain or through TLS. Sockets
// never block: a call that would block waits for the socket, in steps that
// notice a stop, for at most the request time-out, as a socket time-out
// would.
#ifndef QV_SOCKET_IO_H
#define QV_SOCKET_IO_H

#include "internal.h"

int socket_read(connection *conn, char *into, int room);  // count, 0 closed, -1
// One read that does not wait: as socket_read, or -2 when nothing has come.
int socket_read_now(connection *conn, char *into, int room);
// `more`: the very next write continues these bytes (a head before its
// body), so both may leave in one packet.
int socket_write(connection *conn, const char *bytes, int length, bool more);  // count, or -1
// Waits up to `milliseconds` (and no longer than the request time-out)
// until the socket can be read or written: 1 when it can, 0 on time-out or
// stop, -1 on error.
int wait_for_socket(connection *conn, int want_write, int milliseconds);

#endif
