// Session tickets sealed under keys of the server's own, rotated on a
// schedule, so that a returning client resumes its session while no key
// outlives two periods.
#ifndef QV_TLS_TICKETS_H
#define QV_TLS_TICKETS_H

#include "core/internal.h"

// Hands the server context's tickets to keys of its own, each used to seal
// for one tls_ticket_rotation_ms period and to open for one more. A library
// without the calls for it keeps its own keys; 0 only when memory ran out.
int setup_ticket_keys(server_context *server);
// Wipes and frees the keys (nothing to do without them).
void free_ticket_keys(server_context *server);

#endif
