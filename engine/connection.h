// Reading requests from one socket and handing each to dispatch.
#ifndef QV_CONNECTION_H
#define QV_CONNECTION_H

#include "internal.h"

void serve_socket(connection *conn);  // per-socket steps, then the request loop
int request_head_length(const char *bytes, int length);
int parse_request_head(char *bytes, int length, request_record *request);
int is_known_method(const char *text);
int recv_some(connection *conn, char *destination, int room);

#endif
