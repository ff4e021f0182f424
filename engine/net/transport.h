// One read or one write on a connection, whatever carries its bytes: a
// plain socket, a TLS session over it, or memory. Neither call waits; the
// fronts arm their pollers on a would-wait, the workers wait for the socket
// (socket_io.h).
#ifndef QV_TRANSPORT_H
#define QV_TRANSPORT_H

#include "core/internal.h"

struct transport {
    qv_socket sock;
    void *tls_session;    // null: plain
    memory_peer *memory;  // set: memory instead of the socket
};

enum { TRANSPORT_WOULD_WAIT = -2 };

// The count, 0 when the peer closed, -1 on failure, or TRANSPORT_WOULD_WAIT
// with what it waits for in *want_write (0 to read, 1 to write: TLS may
// have to write to read). Memory never waits.
int transport_read(const transport *t, char *into, int room, int *want_write);
// The count taken (a part, perhaps), -1 on failure, or TRANSPORT_WOULD_WAIT
// with *want_write as for a read. `more`: the very next write continues
// these bytes, so both may leave in one packet. Memory takes all of it.
int transport_write(const transport *t, const char *bytes, int length, bool more, int *want_write);

#endif
