/* A stand-in for the two TLS libraries, in the old (1.0-style) interface,
 * that the engine loads instead of the real ones in tests. Every entry point
 * can be left out with -DOMIT_<name>, so a test can offer a library that
 * lacks exactly one name. Each call the engine makes is appended to the file
 * named by STANDIN_TRACE, one line per call.
 *
 * Behaviour switches (compile time):
 *   STANDIN_NO_CONTEXT    SSL_CTX_new fails, with a queued error
 *   STANDIN_REFUSE_CERT   SSL_CTX_use_certificate_file fails, with a queued error
 *   STANDIN_OLD_CTRL      SSL_CTX_ctrl exists but knows no minimum-version control
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

/* Builds a shared library that answers TLS and crypto entry points with fixed results, so a test
   can follow how a caller sets itself up without real encryption. Set-up calls mostly report
   success, and one static object serves as both method and context. SSL_new hands out no session,
   so the read and write calls have nothing to work on and just fail. The callback setters keep the
   caller's functions, which SSL_new later runs on the calling thread. A failure leaves a code and
   a text behind, which ERR_get_error and ERR_error_string give back. */
#define EXPORT __attribute__((visibility("default")))

/* Without STANDIN_TRACE, or when the file cannot be opened, the line is dropped silently and the
   entry point carries on with its normal result. */
static void trace(const char *format, ...) {
    const char *path = getenv("STANDIN_TRACE");
    if (!path) return;
    /* Opened in append mode and closed again for each line, so the trace is complete up to the
       last call even if the process is killed afterwards. */
    FILE *f = fopen(path, "a");
    if (!f) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

/* Only its address matters: it marks a method or context as one this library gave out, and its
   value is not read. */
static int dummy_context;
/* One slot rather than a queue: zero means no error is pending, and a second failure overwrites
   the first. */
static unsigned long queued_error;
static const char *queued_text = "";
static void (*locking_callback)(int, int, const char *, int);
static unsigned long (*id_callback)(void);

/* Used both as the count reported to the engine and as the loop bound in SSL_new, so the locking
   callback gets no index beyond the reported count. */
enum { NUM_LOCKS = 4 };

static void queue_error(const char *text) {
    queued_error = 42;
    queued_text = text;
}

#ifndef OMIT_SSL_free
EXPORT void SSL_free(void *ssl) { (void)ssl; trace("SSL_free"); }
#endif
#ifndef OMIT_SSL_accept
EXPORT int SSL_accept(void *ssl) { (void)ssl; return -1; }
#endif
#ifndef OMIT_SSL_connect
EXPORT int SSL_connect(void *ssl) { (void)ssl; return -1; }
#endif
#ifndef OMIT_SSL_read
EXPORT int SSL_read(void *ssl, void *buffer, int room) { (void)ssl; (void)buffer; (void)room; return -1; }
#endif
#ifndef OMIT_SSL_write
EXPORT int SSL_write(void *ssl, const void *bytes, int length) { (void)ssl; (void)bytes; (void)length; return -1; }
#endif
#ifndef OMIT_SSL_get_error
EXPORT int SSL_get_error(const void *ssl, int result) { (void)ssl; (void)result; return 1; }
#endif
#ifndef OMIT_SSL_set_fd
EXPORT int SSL_set_fd(void *ssl, int fd) { (void)ssl; (void)fd; return 0; }
#endif
#ifndef OMIT_SSL_new
/* Works every lock the way the old library does, from the worker thread,
 * then refuses the session, so the engine closes the socket. */
EXPORT void *SSL_new(void *ctx) {
    (void)ctx;
    /* Zero doubles as "no callback", so a callback that returns 0 is traced as without-thread-id
       too. */
    unsigned long id = id_callback ? id_callback() : 0;
    for (int n = 0; n < NUM_LOCKS && locking_callback; n++) {
        /* The mode is a set of bits: 1 locks, 2 unlocks and 8 asks for write access, so 9 takes
           lock n and 10 releases it before the next one is tried. */
        locking_callback(1 | 8, n, __FILE__, __LINE__);
        locking_callback(2 | 8, n, __FILE__, __LINE__);
    }
    trace("SSL_new %s", id ? "with-thread-id" : "without-thread-id");
    return NULL;
}
#endif
#ifndef OMIT_SSL_CTX_new
EXPORT void *SSL_CTX_new(const void *method) {
    /* Compares addresses to show whether the caller passed on what SSLv23_server_method returned. */
    trace("SSL_CTX_new %s", method == &dummy_context ? "server-method" : "other-method");
#ifdef STANDIN_NO_CONTEXT
    queue_error("standin: no context");
    return NULL;
#else
    return &dummy_context;
#endif
}
#endif
#ifndef OMIT_SSLv23_server_method
EXPORT const void *SSLv23_server_method(void) { trace("SSLv23_server_method"); return &dummy_context; }
#endif
#ifndef OMIT_SSL_library_init
EXPORT int SSL_library_init(void) { trace("SSL_library_init"); return 1; }
#endif
#ifndef OMIT_OPENSSL_init_ssl
EXPORT int OPENSSL_init_ssl(unsigned long long options, const void *settings) {
    (void)settings;
    trace("OPENSSL_init_ssl %#llx", options);
    return 1;
}
#endif
#ifndef OMIT_SSL_CTX_use_PrivateKey_file
EXPORT int SSL_CTX_use_PrivateKey_file(void *ctx, const char *file, int type) {
    (void)ctx;
    trace("SSL_CTX_use_PrivateKey_file %s %d", file, type);
    return 1;
}
#endif
#ifndef OMIT_SSL_CTX_use_certificate_file
EXPORT int SSL_CTX_use_certificate_file(void *ctx, const char *file, int type) {
    (void)ctx;
    trace("SSL_CTX_use_certificate_file %s %d", file, type);
#ifdef STANDIN_REFUSE_CERT
    queue_error("standin: certificate refused");
    return 0;
#else
    return 1;
#endif
}
#endif
#ifndef OMIT_SSL_CTX_set_default_passwd_cb
EXPORT void SSL_CTX_set_default_passwd_cb(void *ctx, void *cb) { (void)ctx; (void)cb; }
#endif
#ifndef OMIT_SSL_CTX_free
EXPORT void SSL_CTX_free(void *ctx) { (void)ctx; trace("SSL_CTX_free"); }
#endif
#ifndef OMIT_SSL_load_error_strings
EXPORT void SSL_load_error_strings(void) { trace("SSL_load_error_strings"); }
#endif
#ifndef OMIT_SSL_CTX_use_certificate_chain_file
EXPORT int SSL_CTX_use_certificate_chain_file(void *ctx, const char *file) {
    (void)ctx;
    trace("SSL_CTX_use_certificate_chain_file %s", file);
    return 1;
}
#endif
#ifndef OMIT_SSLv23_client_method
EXPORT const void *SSLv23_client_method(void) { return NULL; }
#endif
#ifndef OMIT_SSL_pending
EXPORT int SSL_pending(const void *ssl) { (void)ssl; return 0; }
#endif
#ifndef OMIT_SSL_CTX_set_verify
EXPORT void SSL_CTX_set_verify(void *ctx, int mode, void *cb) { (void)ctx; (void)mode; (void)cb; }
#endif
#ifndef OMIT_SSL_CTX_set_cipher_list
EXPORT int SSL_CTX_set_cipher_list(void *ctx, const char *ciphers) {
    (void)ctx;
    trace("SSL_CTX_set_cipher_list %s", ciphers);
    return 1;
}
#endif
#ifdef STANDIN_OLD_CTRL
EXPORT long SSL_CTX_ctrl(void *ctx, int command, long larg, void *parg) {
    (void)ctx;
    (void)parg;
    trace("SSL_CTX_ctrl %d %#lx", command, larg);
    /* Command 32 gets its argument back as the result; other commands get 0, the answer for a
       control that is not known. */
    return command == 32 ? larg : 0;
}
#endif

#ifndef OMIT_CRYPTO_num_locks
EXPORT int CRYPTO_num_locks(void) { trace("CRYPTO_num_locks"); return NUM_LOCKS; }
#endif
#ifndef OMIT_CRYPTO_set_locking_callback
EXPORT void CRYPTO_set_locking_callback(void (*callback)(int, int, const char *, int)) {
    trace("CRYPTO_set_locking_callback %s", callback ? "set" : "none");
    locking_callback = callback;
}
#endif
#ifndef OMIT_CRYPTO_set_id_callback
EXPORT void CRYPTO_set_id_callback(unsigned long (*callback)(void)) {
    trace("CRYPTO_set_id_callback %s", callback ? "set" : "none");
    id_callback = callback;
}
#endif
#ifdef WITH_OPENSSL_init_crypto
EXPORT int OPENSSL_init_crypto(unsigned long long options, const void *settings) {
    (void)options;
    (void)settings;
    return 1;
}
#endif
#ifndef OMIT_ERR_get_error
EXPORT unsigned long ERR_get_error(void) {
    /* Reading clears the slot, so a caller that loops until it gets 0 stops after one error: first
       42, then 0. */
    unsigned long code = queued_error;
    queued_error = 0;
    return code;
}
#endif
#ifndef OMIT_ERR_error_string
EXPORT char *ERR_error_string(unsigned long code, char *buffer) {
    (void)code;
    (void)buffer;
    /* The text outlives the cleared code, so it can be asked for after ERR_get_error. It is a
       string literal that the caller must neither change nor free, and the buffer stays untouched. */
    return (char *)queued_text;
}
#endif
