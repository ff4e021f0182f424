// HTTPS through an OpenSSL loaded at run time.
#ifndef QV_TLS_H
#define QV_TLS_H

#include <atomic>

#include "core/internal.h"
#include "core/table_check.h"

// One row of an entry-point table. Libraries from 1.1 on turned some of the
// old names into macros; modern_name is the exported function that does the
// same work, looked up only when the old name is missing. The address is
// atomic because a second server's set-up rewrites the (same) addresses
// while the first server's workers call through them.
struct tls_entry_point {
    const char *name;
    const char *modern_name;
    std::atomic<void *> address;
    std::atomic<int> modern;  // 1: address belongs to modern_name
};

// An entry-point table is written as a list of rows X(ROW_NAME, "name",
// modern_name) and expanded with these: into its row enumerators, into a
// check that each row is named after its entry point (or a call would go to
// another), and into the table's rows. A table ends with a row without a name.
#define QV_ENTRY_POINT_ENUMERATOR(row, name, modern_name) row,
#define QV_ENTRY_POINT_CHECK(row, name, modern_name) \
    static_assert(spells_enumerator(name, &(#row)[4]), "entry point " name " is not in " #row);
#define QV_ENTRY_POINT_ROW(row, name, modern_name) {name, modern_name, {}, {}},

int setup_tls(server_context *server);
// Loads the two libraries as a server's set-up does, and then fills `table`
// (ended by a row without a name) from the crypto library: for work with
// the library outside a server. 1, or 0 with the message in the error
// channel ("cannot load ..." or "...: cannot find NAME").
int tls_load_crypto_table(tls_entry_point *table);
// Fills both tables (each ended by a row without a name) from the libraries
// a server's set-up loaded; 1 when every name was found, 0 otherwise.
int tls_find_entry_points(tls_entry_point *ssl_table, tls_entry_point *crypto_table);
// The text of the library's oldest queued error ("" when none), and the
// queue emptied; both only once the libraries are loaded.
const char *tls_error_text(void);
void tls_clear_errors(void);
void *tls_new_session(void *tls_context, qv_socket sock);  // null on failure
int tls_accept(void *session);                             // 1 on success
// On sockets that do not block: what a read, write or handshake step that
// did not succeed is waiting for, or TLS_FAILED (the thread's queue of
// library errors is emptied then).
enum { TLS_FAILED = 0, TLS_WANTS_READ = 2, TLS_WANTS_WRITE = 3 };
int tls_wait_kind(void *session, int result);
// One step of the server handshake: 1 when it is done, else as tls_wait_kind.
int tls_accept_step(void *session);
int tls_read(void *session, char *buffer, int room);
int tls_write(void *session, const char *bytes, int length);
void tls_free_session(void *session);
// The library's ALPN choice callback: picks one of the client's protocols
// (`offered`, in the wire form) into *chosen; 0 chosen, 3 none (the
// handshake goes on without a protocol named).
typedef int (*tls_alpn_select_fn)(void *session, const unsigned char **chosen,
                                  unsigned char *chosen_length, const unsigned char *offered,
                                  unsigned int offered_length, void *arg);
// Installs the callback on the server context; 0 when the library cannot
// choose protocols.
int tls_set_alpn_select(void *tls_context, tls_alpn_select_fn callback, void *arg);
// 1 when the session's handshake chose `protocol` by ALPN.
int tls_alpn_is(void *session, const char *protocol);
// The library's SSL_CTX_ctrl on a server context: its result, or 0 where
// the library has no such call.
long tls_context_control(void *ctx, int command, long larg, void *parg);
// The context for https backends: their chains are checked against the
// system's authorities and those of `ca_file` (null: none). 1, or 0 with
// the fault logged.
int setup_backend_tls(server_context *server, const char *ca_file);
// A session on a connected socket to the backend `host` (a name or an IPv4
// address) whose certificate must be issued for it; null on failure.
void *tls_new_client_session(void *client_context, qv_socket sock, const char *host);
// One step of the client handshake: 1 when done, else as tls_wait_kind;
// on TLS_FAILED `why` says what went wrong, after the backend's name
// ("sent a certificate that was refused (...)").
int tls_connect_step(void *session, char *why, size_t size);
void tls_teardown_locks(void);
void tls_free_context(server_context *server);
// The certificate and key files named by an ssl_certificate value (heap
// copies); 0 when out of memory.
int tls_file_names(const char *name, int (*openable)(const char *path), char **certificate_file,
                   char **private_key_file);

#endif
