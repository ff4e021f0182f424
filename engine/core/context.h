// The server context's options and the server-wide listing order, shared
// between the launcher's setters and every listing request.
#ifndef QV_CONTEXT_H
#define QV_CONTEXT_H

#include "core/internal.h"

// Takes the caller's options and the defaults, and checks every value
// against its row's type; 0 (the reason logged) when one does not parse.
int apply_option_list(server_context *server, const option_pair *options);
void free_server_context(server_context *server);
// The option's value as parsed at start: 1 for a flag that is yes (in any
// case), 0 for no or unset; a number or duration as it was given, 0 unset.
int option_flag(const server_context *server, option_index option);
int64_t option_number(const server_context *server, option_index option);

// listing_order as a terminated 9-byte text, and its replacement.
void load_listing_order(const server_context *server, char out[9]);
void store_listing_order(server_context *server, const char *order8);
// Replace `expected` by `desired` only if nobody changed it meanwhile.
bool exchange_listing_order(server_context *server, const char *expected8, const char *desired8);

// A record that serves one connection after another (free() it); null when
// out of memory. Without a buffer of its own (own_buffer 0, a worker's) it
// parses only in the buffers of the connections it serves.
connection *create_connection(server_context *server, int own_buffer);
// Points the record's request buffer back at the one it was made with,
// empty, after it has parsed in a connection's own.
void use_own_buffer(connection *conn);

#endif
