// Reading requests from one socket and handing each to dispatch.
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
int request_head_length(const char *bytes, int length);
// request_head_length for bytes that grow: *scanned (0 at first) remembers
// how far earlier calls looked, so a head that arrives a byte at a time is
// not scanned again from its start every time.
int scan_request_head(const char *bytes, int length, int *scanned);
int parse_request_head(char *bytes, int length, request_record *request);
int is_known_method(const char *text);

#endif
