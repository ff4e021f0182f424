// Reading requests from one socket and handing each to the request handler.
#ifndef QV_CONNECTION_H
#define QV_CONNECTION_H

#include "core/internal.h"

#include "net/front.h"

// The per-socket steps, then the request loop, for a connection that the
// front has read a request head of: what is to become of the connection.
serve_outcome serve_socket(connection *conn);

// Answers an unknown method with 501 and a refused one with 405 and Allow;
// 1 when it did, with the message in error_text.
int refuse_method(connection *conn, char *error_text, size_t error_size);

#endif
