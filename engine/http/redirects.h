// The redirects the engine makes of its own: to the TLS port, and a
// folder's uri to the same with its slash.
#ifndef QV_REDIRECTS_H
#define QV_REDIRECTS_H

#include "core/internal.h"

int first_tls_listener(const server_context *server);
void redirect_to_tls_listener(connection *conn, int index);
// Whether a plain request on a TLS port is answered in plain (tls_plain_uris).
int is_plain_on_tls_port(const connection *conn);
void redirect_to_folder(connection *conn);
// Percent-encodes control bytes, blanks, quotes and bytes from 0x80 up, so a
// path can stand in a Location header. Always terminates dst.
void encode_location_path(const char *src, char *dst, size_t dst_size);

#endif
