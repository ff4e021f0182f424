// HTTPS through an OpenSSL loaded at run time.
#ifndef QV_TLS_H
#define QV_TLS_H

#include "internal.h"

int setup_tls(server_context *server);
void *tls_new_session(void *tls_context, qv_socket sock);  // null on failure
int tls_accept(void *session);                             // 1 on success
int tls_read(void *session, char *buffer, int room);
int tls_write(void *session, const char *bytes, int length);
void tls_free_session(void *session);
void tls_teardown_locks(void);
void tls_free_context(server_context *server);
// The certificate and key files named by an ssl_certificate value (heap
// copies); 0 when out of memory.
int tls_file_names(const char *name, int (*openable)(const char *path), char **certificate_file,
                   char **private_key_file);

#endif
