// Reading requests from one socket and handing each to the request handler.
#ifndef QV_CONNECTION_H
#define QV_CONNECTION_H

#include "internal.h"

#include "front.h"

// The per-socket steps, then the request loop, for a connection that the
// front has read a request head of: what is to become of the connection.
serve_outcome serve_socket(connection *conn);
// A record that serves one connection after another (free() it); null when
// out of memory.
connection *create_connection(server_context *server);

#endif
