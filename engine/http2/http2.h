// HTTP/2 over TLS: offered by ALPN where libnghttp2 is found and
// enable_http2 says yes; each stream's request is served by the same
// request path as an HTTP/1.1 request.
#ifndef QV_HTTP2_H
#define QV_HTTP2_H

#include "core/internal.h"
#include "core/text.h"

// After the TLS set-up: offers h2 to TLS clients when it can, and sets the
// server's HTTP/2 entry points. 1, or 0 when out of memory (logged).
int setup_http2(server_context *server);
// Once every connection has ended.
void free_http2(server_context *server);

// The ALPN choice: "h2" when `http2` allows it and the client offers it,
// else "http/1.1" when offered; in *chosen (pointing into `offered`). 1
// chosen, 0 none of the two offered (or the list is broken).
int pick_alpn_protocol(const unsigned char *offered, unsigned int length, int http2,
                       const unsigned char **chosen, unsigned char *chosen_length);

// Serves one HTTP/2 session with no socket, for fuzzing: the client's
// bytes (from the connection preface on) go to the library `chunk` at a
// time (0: all at once), every stream is served as far as they allow, and
// the server's bytes are added to `output`. 0, or -1 when the library or
// memory is missing.
int serve_http2_from_memory(server_context *server, const char *input, size_t length, size_t chunk,
                            grown_text *output);

#endif
