// The engine's one error channel and the access log.
#ifndef QV_LOGGING_H
#define QV_LOGGING_H

#include "core/internal.h"

// The placeholder record of the calling thread, pointing at `server`: for
// messages that belong to no client.
connection *placeholder_connection(server_context *server);

void log_error(connection *conn, const char *format, ...) QV_PRINTF(2, 3);
void write_access_record(connection *conn);
extern char last_error_text[8192];

#endif
