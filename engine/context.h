// The server context's options and the server-wide listing order, shared
// between the launcher's setters and every listing request.
#ifndef QV_CONTEXT_H
#define QV_CONTEXT_H

#include "internal.h"

int apply_option_list(server_context *server, const option_pair *options);
void free_server_context(server_context *server);
// 1 when the option is set to "yes", in any case.
int option_is_yes(const server_context *server, option_index option);

// listing_order as a terminated 9-byte text, and its replacement.
void load_listing_order(const server_context *server, char out[9]);
void store_listing_order(server_context *server, const char *order8);
// Replace `expected` by `desired` only if nobody changed it meanwhile.
bool exchange_listing_order(server_context *server, const char *expected8, const char *desired8);

#endif
