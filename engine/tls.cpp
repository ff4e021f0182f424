// TLS (placeholder until written).
#include "internal.h"
// setup_tls succeeds only while SSL_CERTIFICATE is unset; otherwise it logs an error and returns
// 0. The session functions report failure, and the cleanup functions do nothing.
int setup_tls(server_context *server) { if (!get_option(server, SSL_CERTIFICATE)) return 1; log_error(placeholder_connection(server), "cannot load %s", "libssl.so.3"); return 0; }
void *tls_new_session(void *, qv_socket) { return nullptr; }
int tls_accept(void *) { return 0; }
int tls_read(void *, char *, int) { return -1; }
int tls_write(void *, const char *, int) { return -1; }
void tls_free_session(void *) {}
void tls_teardown_locks(void) {}
void tls_free_context(server_context *) {}
