// HTTPS through OpenSSL, which the engine does not link: both libraries are
// loaded by file name when a certificate is configured, and every entry point
// is looked up by name, so the program runs (without HTTPS) on machines that
// have no OpenSSL at all.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "net/tls.h"
#include "core/internal.h"
#include "core/logging.h"
#include "core/option_table.h"
#include "net/tls_tickets.h"

// ---------------------------------------------------------------- entry points

// The lock entry points have no modern function: libraries that export
// OPENSSL_init_crypto lock their own state, so there the three calls are
// skipped. Asking for that name keeps a library that has neither form from
// passing as complete.
#define QV_SELF_LOCKING "OPENSSL_init_crypto"

// The entry points of each library, in the order they are looked up, each
// one row: its row enumerator, its name, and the modern function that stands
// in for it (nullptr: none). Every name must be found, also those the server
// never calls. A new entry point is one row.
#define QV_SSL_ENTRY_POINTS(X)                                                               \
    X(ROW_SSL_FREE, "SSL_free", nullptr)                                                     \
    X(ROW_SSL_ACCEPT, "SSL_accept", nullptr)                                                 \
    X(ROW_SSL_CONNECT, "SSL_connect", nullptr)                                               \
    X(ROW_SSL_READ, "SSL_read", nullptr)                                                     \
    X(ROW_SSL_WRITE, "SSL_write", nullptr)                                                   \
    X(ROW_SSL_GET_ERROR, "SSL_get_error", nullptr)                                           \
    X(ROW_SSL_SET_FD, "SSL_set_fd", nullptr)                                                 \
    X(ROW_SSL_NEW, "SSL_new", nullptr)                                                       \
    X(ROW_SSL_CTX_NEW, "SSL_CTX_new", nullptr)                                               \
    X(ROW_SSLV23_SERVER_METHOD, "SSLv23_server_method", "TLS_server_method")                 \
    X(ROW_SSL_LIBRARY_INIT, "SSL_library_init", "OPENSSL_init_ssl")                          \
    X(ROW_SSL_CTX_USE_PRIVATEKEY_FILE, "SSL_CTX_use_PrivateKey_file", nullptr)               \
    X(ROW_SSL_CTX_USE_CERTIFICATE_FILE, "SSL_CTX_use_certificate_file", nullptr)             \
    X(ROW_SSL_CTX_SET_DEFAULT_PASSWD_CB, "SSL_CTX_set_default_passwd_cb", nullptr)           \
    X(ROW_SSL_CTX_FREE, "SSL_CTX_free", nullptr)                                             \
    X(ROW_SSL_LOAD_ERROR_STRINGS, "SSL_load_error_strings", "OPENSSL_init_ssl")              \
    X(ROW_SSL_CTX_USE_CERTIFICATE_CHAIN_FILE, "SSL_CTX_use_certificate_chain_file", nullptr) \
    X(ROW_SSLV23_CLIENT_METHOD, "SSLv23_client_method", "TLS_client_method")                 \
    X(ROW_SSL_PENDING, "SSL_pending", nullptr)                                               \
    X(ROW_SSL_CTX_SET_VERIFY, "SSL_CTX_set_verify", nullptr)

#define QV_CRYPTO_ENTRY_POINTS(X)                                                      \
    X(ROW_CRYPTO_NUM_LOCKS, "CRYPTO_num_locks", QV_SELF_LOCKING)                       \
    X(ROW_CRYPTO_SET_LOCKING_CALLBACK, "CRYPTO_set_locking_callback", QV_SELF_LOCKING) \
    X(ROW_CRYPTO_SET_ID_CALLBACK, "CRYPTO_set_id_callback", QV_SELF_LOCKING)           \
    X(ROW_ERR_GET_ERROR, "ERR_get_error", nullptr)                                     \
    X(ROW_ERR_ERROR_STRING, "ERR_error_string", nullptr)

// What a TLS client to a backend needs besides: its certificate checks.
// Looked up only when a backend needs them, so a library without them still
// serves HTTPS.
#define QV_CLIENT_SSL_ENTRY_POINTS(X)                                                    \
    X(ROW_SSL_CTX_SET_DEFAULT_VERIFY_PATHS, "SSL_CTX_set_default_verify_paths", nullptr) \
    X(ROW_SSL_CTX_LOAD_VERIFY_LOCATIONS, "SSL_CTX_load_verify_locations", nullptr)       \
    X(ROW_SSL_GET0_PARAM, "SSL_get0_param", nullptr)                                     \
    X(ROW_SSL_CTRL, "SSL_ctrl", nullptr)                                                 \
    X(ROW_SSL_GET_VERIFY_RESULT, "SSL_get_verify_result", nullptr)

#define QV_CLIENT_CRYPTO_ENTRY_POINTS(X)                                           \
    X(ROW_X509_VERIFY_PARAM_SET1_HOST, "X509_VERIFY_PARAM_set1_host", nullptr)     \
    X(ROW_X509_VERIFY_PARAM_SET1_IP_ASC, "X509_VERIFY_PARAM_set1_ip_asc", nullptr) \
    X(ROW_X509_VERIFY_CERT_ERROR_STRING, "X509_verify_cert_error_string", nullptr)

// Two enum types, so that a row of one table cannot index the other.
enum ssl_row { QV_SSL_ENTRY_POINTS(QV_ENTRY_POINT_ENUMERATOR) NUM_SSL_ROWS };
enum crypto_row { QV_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_ENUMERATOR) NUM_CRYPTO_ROWS };
enum client_ssl_row { QV_CLIENT_SSL_ENTRY_POINTS(QV_ENTRY_POINT_ENUMERATOR) NUM_CLIENT_SSL_ROWS };
enum client_crypto_row {
    QV_CLIENT_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_ENUMERATOR) NUM_CLIENT_CRYPTO_ROWS
};

QV_SSL_ENTRY_POINTS(QV_ENTRY_POINT_CHECK)
QV_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_CHECK)
QV_CLIENT_SSL_ENTRY_POINTS(QV_ENTRY_POINT_CHECK)
QV_CLIENT_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_CHECK)

static tls_entry_point tls_functions[NUM_SSL_ROWS + 1] = {
    QV_SSL_ENTRY_POINTS(QV_ENTRY_POINT_ROW){nullptr, nullptr, {}, {}}};
static tls_entry_point crypto_functions[NUM_CRYPTO_ROWS + 1] = {
    QV_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_ROW){nullptr, nullptr, {}, {}}};
static tls_entry_point client_ssl_functions[NUM_CLIENT_SSL_ROWS + 1] = {
    QV_CLIENT_SSL_ENTRY_POINTS(QV_ENTRY_POINT_ROW){nullptr, nullptr, {}, {}}};
static tls_entry_point client_crypto_functions[NUM_CLIENT_CRYPTO_ROWS + 1] = {
    QV_CLIENT_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_ROW){nullptr, nullptr, {}, {}}};

// Looked up besides the tables; a library without them still starts (with
// its own defaults for what they would set).
static std::atomic<void *> ssl_ctx_ctrl;
static std::atomic<void *> ssl_ctx_set_cipher_list;
static std::atomic<void *> ssl_ctx_set_options;  // a function from 1.1 on, a ctrl macro before
// Protocol choice by ALPN (from 1.0.2 on): without it every client speaks
// HTTP/1.1, as it does when no protocol is named.
static std::atomic<void *> ssl_ctx_set_alpn_select_cb;
static std::atomic<void *> ssl_get0_alpn_selected;

// The library's types stay opaque here: sessions, contexts and methods are
// only handed back to it.
typedef void (*ssl_free_fn)(void *ssl);
typedef int (*ssl_accept_fn)(void *ssl);
typedef int (*ssl_read_fn)(void *ssl, void *buffer, int room);
typedef int (*ssl_write_fn)(void *ssl, const void *bytes, int length);
typedef int (*ssl_set_fd_fn)(void *ssl, int fd);
typedef void *(*ssl_new_fn)(void *ctx);
typedef void *(*ssl_ctx_new_fn)(const void *method);
typedef const void *(*ssl_method_fn)(void);
typedef int (*ssl_library_init_fn)(void);
typedef int (*openssl_init_ssl_fn)(uint64_t options, const void *settings);
typedef void (*ssl_load_error_strings_fn)(void);
typedef int (*ssl_use_file_fn)(void *ctx, const char *file, int type);
typedef int (*ssl_use_chain_file_fn)(void *ctx, const char *file);
typedef void (*ssl_ctx_free_fn)(void *ctx);
typedef long (*ssl_ctx_ctrl_fn)(void *ctx, int command, long larg, void *parg);
typedef int (*ssl_ctx_set_cipher_list_fn)(void *ctx, const char *ciphers);
// 1.1 takes and gives unsigned long, 3 uint64_t: the same where both are
// 64 bits wide, which is the only case in which it is called.
typedef uint64_t (*ssl_ctx_set_options_fn)(void *ctx, uint64_t options);
typedef int (*crypto_num_locks_fn)(void);
typedef void (*crypto_lock_fn)(int mode, int n, const char *file, int line);
typedef void (*crypto_set_locking_callback_fn)(crypto_lock_fn callback);
typedef unsigned long (*crypto_id_fn)(void);
typedef void (*crypto_set_id_callback_fn)(crypto_id_fn callback);
typedef unsigned long (*err_get_error_fn)(void);
typedef char *(*err_error_string_fn)(unsigned long code, char *buffer);

enum {
    FILETYPE_PEM = 1,
    LOCK_FLAG = 1,
    OPENSSL_INIT_LOAD_CRYPTO_STRINGS = 0x00000002,
    OPENSSL_INIT_LOAD_SSL_STRINGS = 0x00200000,
    OPENSSL_INIT_NO_ATEXIT = 0x00080000,
    SSL_CTRL_OPTIONS = 32,
    SSL_OP_CIPHER_SERVER_PREFERENCE = 0x00400000,
    SSL_CTRL_SET_MIN_PROTO_VERSION = 123,
    TLS1_2_VERSION = 0x0303,
};
// The protocol switches of libraries that predate the minimum-version control.
static const long OLD_PROTOCOLS_OFF = 0x01000000L /* SSLv2 */ | 0x02000000L /* SSLv3 */ |
                                      0x04000000L /* TLSv1 */ | 0x10000000L /* TLSv1.1 */;

template <typename T>
static T entry(ssl_row row) {
    return reinterpret_cast<T>(tls_functions[row].address.load());
}

template <typename T>
static T entry(crypto_row row) {
    return reinterpret_cast<T>(crypto_functions[row].address.load());
}

template <typename T>
static T entry(client_ssl_row row) {
    return reinterpret_cast<T>(client_ssl_functions[row].address.load());
}

template <typename T>
static T entry(client_crypto_row row) {
    return reinterpret_cast<T>(client_crypto_functions[row].address.load());
}

static int is_modern(ssl_row row) { return tls_functions[row].modern.load(); }
static int is_modern(crypto_row row) { return crypto_functions[row].modern.load(); }

// ---------------------------------------------------------------- libraries

enum { MAX_LIBRARY_PAIRS = 4 };

// QV_SSL_LIBRARY and QV_CRYPTO_LIBRARY name other library files (tests use
// them to offer a deliberately incomplete library). A set-id program must not
// let its caller choose code to load, so there they are ignored.
static const char *library_override(const char *variable) {
    if (platform_is_privileged_program()) return nullptr;
    const char *value = getenv(variable);
    return value && *value ? value : nullptr;
}

// Fills the table's rows in order; the name of the first entry point that
// the library has in neither form, or null when all were found.
static const char *resolve_table(void *library, tls_entry_point *table) {
    for (tls_entry_point *row = table; row->name; row++) {
        void *address = platform_find_symbol(library, row->name);
        int modern = 0;
        if (!address && row->modern_name) {
            address = platform_find_symbol(library, row->modern_name);
            modern = 1;
        }
        if (!address) return row->name;
        row->modern.store(modern);
        row->address.store(address);
    }
    return nullptr;
}

// The two libraries loaded last, for the entry points looked up later.
static std::atomic<void *> loaded_ssl_library, loaded_crypto_library;

// Fills `table` and then `extra` (when given) from the library.
static int load_tls_library(server_context *server, const char *name, tls_entry_point *table,
                            tls_entry_point *extra) {
    void *library = platform_load_library(name);
    if (!library) {
        log_error(placeholder_connection(server), "cannot load %s", name);
        return 0;
    }
    (table == tls_functions ? loaded_ssl_library : loaded_crypto_library).store(library);
    const char *missing = resolve_table(library, table);
    if (!missing && extra) missing = resolve_table(library, extra);
    if (missing) {
        log_error(placeholder_connection(server), "%s: cannot find %s", name, missing);
        return 0;
    }
    if (table == tls_functions) {
        ssl_ctx_ctrl.store(platform_find_symbol(library, "SSL_CTX_ctrl"));
        ssl_ctx_set_cipher_list.store(platform_find_symbol(library, "SSL_CTX_set_cipher_list"));
        ssl_ctx_set_options.store(platform_find_symbol(library, "SSL_CTX_set_options"));
        ssl_ctx_set_alpn_select_cb.store(
            platform_find_symbol(library, "SSL_CTX_set_alpn_select_cb"));
        ssl_get0_alpn_selected.store(platform_find_symbol(library, "SSL_get0_alpn_selected"));
    }
    return 1;
}

// The first candidate that loads, or the last one, so that a failure names
// the file tried last. The libraries are never unloaded, so probing leaves
// nothing to clean up.
static int pick_library(const char *const *candidates, int count) {
    for (int i = 0; i + 1 < count; i++) {
        if (platform_load_library(candidates[i])) return i;
    }
    return count - 1;
}

static int load_both_libraries(server_context *server, tls_entry_point *ssl_extra,
                               tls_entry_point *crypto_extra) {
    int pairs;
    const tls_library_files *files = platform_tls_libraries(&pairs);
    if (pairs > MAX_LIBRARY_PAIRS) pairs = MAX_LIBRARY_PAIRS;
    const char *ssl_names[MAX_LIBRARY_PAIRS];
    const char *crypto_names[MAX_LIBRARY_PAIRS];
    for (int i = 0; i < pairs; i++) {
        ssl_names[i] = files[i].ssl;
        crypto_names[i] = files[i].crypto;
    }
    const char *ssl_override = library_override("QV_SSL_LIBRARY");
    const char *crypto_override = library_override("QV_CRYPTO_LIBRARY");

    const char *ssl_name = ssl_override;
    int pair = -1;
    if (!ssl_name) {
        pair = pick_library(ssl_names, pairs);
        ssl_name = ssl_names[pair];
    }
    if (!load_tls_library(server, ssl_name, tls_functions, ssl_extra)) return 0;

    // Mixing the two libraries of different versions would not work, so the
    // crypto library is the partner of the SSL library found.
    const char *crypto_name = crypto_override;
    if (!crypto_name) {
        crypto_name =
            pair >= 0 ? crypto_names[pair] : crypto_names[pick_library(crypto_names, pairs)];
    }
    return load_tls_library(server, crypto_name, crypto_functions, crypto_extra);
}

int tls_load_crypto_table(tls_entry_point *table) {
    return load_both_libraries(nullptr, nullptr, table);
}

int tls_find_entry_points(tls_entry_point *ssl_table, tls_entry_point *crypto_table) {
    void *ssl = loaded_ssl_library.load(), *crypto = loaded_crypto_library.load();
    return ssl && crypto && !resolve_table(ssl, ssl_table) && !resolve_table(crypto, crypto_table);
}

// ---------------------------------------------------------------- locking

// The lock set is process-wide like the library. With more than one server
// in a process it must outlive every server that installed it, so it is
// taken down only when the last of them goes.
static std::mutex tls_state_lock;
static std::atomic<qv_mutex *> tls_locks;
static int tls_lock_count;
static int tls_locks_live;  // the mutexes exist and the callbacks are set
static int tls_lock_users;  // servers whose set-up finished and are not freed

static void tls_lock_callback(int mode, int n, const char *, int) {
    qv_mutex *locks = tls_locks.load();
    if (!locks || n < 0 || n >= tls_lock_count) return;
    if (mode & LOCK_FLAG) {
        qv_mutex_lock(&locks[n]);
    } else {
        qv_mutex_unlock(&locks[n]);
    }
}

static void set_locking_callback(crypto_lock_fn callback) {
    if (is_modern(ROW_CRYPTO_SET_LOCKING_CALLBACK)) return;
    entry<crypto_set_locking_callback_fn>(ROW_CRYPTO_SET_LOCKING_CALLBACK)(callback);
}

static void set_id_callback(crypto_id_fn callback) {
    if (is_modern(ROW_CRYPTO_SET_ID_CALLBACK)) return;
    entry<crypto_set_id_callback_fn>(ROW_CRYPTO_SET_ID_CALLBACK)(callback);
}

static int crypto_num_locks(void) {
    if (is_modern(ROW_CRYPTO_NUM_LOCKS)) return 0;
    return entry<crypto_num_locks_fn>(ROW_CRYPTO_NUM_LOCKS)();
}

// Caller holds tls_state_lock.
static int create_locks(void) {
    int count = crypto_num_locks();
    if (count > 0) {
        qv_mutex *locks = (qv_mutex *)calloc((size_t)count, sizeof(qv_mutex));
        if (!locks) return 0;
        for (int i = 0; i < count; i++) qv_mutex_create(&locks[i]);
        tls_lock_count = count;
        tls_locks.store(locks);
    }
    tls_locks_live = 1;
    set_locking_callback(tls_lock_callback);
    set_id_callback(platform_thread_id);
    return 1;
}

// Caller holds tls_state_lock. The callback goes before the mutexes so that
// the library cannot reach a destroyed one; the second removal is the
// library's own belt and braces and is harmless.
static void destroy_locks(void) {
    if (!tls_locks_live) return;
    set_locking_callback(nullptr);
    qv_mutex *locks = tls_locks.load();
    for (int i = 0; locks && i < tls_lock_count; i++) qv_mutex_destroy(&locks[i]);
    set_locking_callback(nullptr);
    set_id_callback(nullptr);
    tls_locks_live = 0;
}

// Caller holds tls_state_lock.
static void free_locks(void) {
    qv_mutex *locks = tls_locks.exchange(nullptr);
    free(locks);
    tls_lock_count = 0;
}

void tls_teardown_locks(void) {
    std::lock_guard<std::mutex> guard(tls_state_lock);
    if (tls_lock_users <= 1) destroy_locks();
}

// ---------------------------------------------------------------- file names

static char *joined_copy(const char *head, size_t head_length, const char *tail) {
    size_t tail_length = strlen(tail);
    char *copy = (char *)malloc(head_length + tail_length + 1);
    if (!copy) return nullptr;
    memcpy(copy, head, head_length);
    memcpy(copy + head_length, tail, tail_length + 1);
    return copy;
}

// Replaces the first occurrence of `from` in name and everything after it
// with `to`; null when name lacks `from` (or memory ran out).
static char *swapped_suffix(const char *name, const char *from, const char *to) {
    const char *at = strstr(name, from);
    return at ? joined_copy(name, (size_t)(at - name), to) : nullptr;
}

// A certificate and its key may share one file, or sit side by side as
// NAME.pem and NAME-key.pem; either of the two names finds the other.
int tls_file_names(const char *name, int (*openable)(const char *path), char **certificate_file,
                   char **private_key_file) {
    *certificate_file = nullptr;
    *private_key_file = nullptr;
    char *given = strdup(name);
    if (!given) return 0;
    int given_is_key = strstr(name, "-key.pem") != nullptr;
    char *partner = given_is_key ? swapped_suffix(name, "-key.pem", ".pem")
                                 : swapped_suffix(name, ".pem", "-key.pem");
    char *other = nullptr;
    if (partner && openable(partner)) {
        other = partner;
    } else {
        free(partner);
        other = strdup(name);
        if (!other) {
            free(given);
            return 0;
        }
    }
    *certificate_file = given_is_key ? other : given;
    *private_key_file = given_is_key ? given : other;
    return 1;
}

// A FIFO or a device would hold the start (and the library's read) for
// ever: only a regular file is a certificate's.
static int file_is_openable(const char *path) {
    FILE *stream = platform_open_regular_file(path);
    if (!stream) return 0;
    fclose(stream);
    return 1;
}

void tls_clear_errors(void) {
    while (entry<err_get_error_fn>(ROW_ERR_GET_ERROR)() != 0) {}
}

// ---------------------------------------------------------------- set-up

const char *tls_error_text(void) {
    unsigned long code = entry<err_get_error_fn>(ROW_ERR_GET_ERROR)();
    if (!code) return "";
    return entry<err_error_string_fn>(ROW_ERR_ERROR_STRING)(code, nullptr);
}

static void init_library(void) {
    if (is_modern(ROW_SSL_LIBRARY_INIT)) {
        // Like the old interface, leave the library alone at process exit:
        // its exit-time clean-up would race with detached workers that are
        // still ending, and the library is never unloaded anyway.
        entry<openssl_init_ssl_fn>(ROW_SSL_LIBRARY_INIT)(OPENSSL_INIT_NO_ATEXIT, nullptr);
    } else {
        entry<ssl_library_init_fn>(ROW_SSL_LIBRARY_INIT)();
    }
    if (is_modern(ROW_SSL_LOAD_ERROR_STRINGS)) {
        entry<openssl_init_ssl_fn>(ROW_SSL_LOAD_ERROR_STRINGS)(
            OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    } else {
        entry<ssl_load_error_strings_fn>(ROW_SSL_LOAD_ERROR_STRINGS)();
    }
}

long tls_context_control(void *ctx, int command, long larg, void *parg) {
    ssl_ctx_ctrl_fn ctrl = reinterpret_cast<ssl_ctx_ctrl_fn>(ssl_ctx_ctrl.load());
    return ctrl ? ctrl(ctx, command, larg, parg) : 0;
}

// SSLv3, TLS 1.0 and TLS 1.1 are broken or deprecated; refuse them whatever
// the library's or the machine's defaults say. Libraries without the
// minimum-version control (before 1.1) take the protocol switches instead,
// which is what their SSL_CTX_set_options macro sends.
static void set_protocol_floor(void *ctx) {
    if (tls_context_control(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1)
        return;
    tls_context_control(ctx, SSL_CTRL_OPTIONS, OLD_PROTOCOLS_OFF, nullptr);
}

// TLS 1.2 suites with forward secrecy and authenticated encryption only, in
// the server's order of preference (TLS 1.3 keeps the library's own suites,
// which all are). A client that can do none of these has no other TLS 1.2
// suite worth offering it.
static const char tls12_ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

static void set_cipher_policy(void *ctx) {
    ssl_ctx_set_cipher_list_fn set_list =
        reinterpret_cast<ssl_ctx_set_cipher_list_fn>(ssl_ctx_set_cipher_list.load());
    if (set_list) set_list(ctx, tls12_ciphers);
    ssl_ctx_set_options_fn set_options =
        reinterpret_cast<ssl_ctx_set_options_fn>(ssl_ctx_set_options.load());
    if (set_options && sizeof(unsigned long) == sizeof(uint64_t)) {
        set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        return;
    }
    // Before 1.1 the options go through the control call (and where the
    // function exists with a width that cannot be told, that is a no-op).
    tls_context_control(ctx, SSL_CTRL_OPTIONS, SSL_OP_CIPHER_SERVER_PREFERENCE, nullptr);
}

static int load_certificate(server_context *server, const char *certificate_file,
                            const char *private_key_file) {
    void *ctx = server->tls_context;
    int (*hook)(void *, void *) = server->hooks.tls_setup_hook;
    if (hook && hook(ctx, server->user_data)) return 1;
    if (entry<ssl_use_file_fn>(ROW_SSL_CTX_USE_CERTIFICATE_FILE)(ctx, certificate_file,
                                                                 FILETYPE_PEM) &&
        entry<ssl_use_file_fn>(ROW_SSL_CTX_USE_PRIVATEKEY_FILE)(ctx, private_key_file,
                                                                FILETYPE_PEM)) {
        return 1;
    }
    log_error(placeholder_connection(server), "cannot open %s: %s",
              get_option(server, SSL_CERTIFICATE), tls_error_text());
    return 0;
}

static int create_context(server_context *server) {
    init_library();
    const void *method = entry<ssl_method_fn>(ROW_SSLV23_SERVER_METHOD)();
    server->tls_context = entry<ssl_ctx_new_fn>(ROW_SSL_CTX_NEW)(method);
    if (!server->tls_context) {
        log_error(placeholder_connection(server), "SSL_CTX_new (server) error: %s",
                  tls_error_text());
        return 0;
    }
    set_protocol_floor(server->tls_context);
    set_cipher_policy(server->tls_context);
    return 1;
}

static int load_certificate_files(server_context *server) {
    const char *name = get_option(server, SSL_CERTIFICATE);
    char *certificate_file = nullptr;
    char *private_key_file = nullptr;
    if (!tls_file_names(name, file_is_openable, &certificate_file, &private_key_file)) {
        log_error(placeholder_connection(server), "cannot open %s: %s", name,
                  platform_error_text());
        return 0;
    }
    int ok = load_certificate(server, certificate_file, private_key_file);
    if (ok) {
        entry<ssl_use_chain_file_fn>(ROW_SSL_CTX_USE_CERTIFICATE_CHAIN_FILE)(server->tls_context,
                                                                             certificate_file);
    }
    free(certificate_file);
    free(server->tls_key_file);
    server->tls_key_file = ok ? private_key_file : nullptr;
    if (!ok) free(private_key_file);
    return ok;
}

static int install_locks(server_context *server) {
    std::lock_guard<std::mutex> guard(tls_state_lock);
    if (!tls_locks_live) {
        free_locks();
        if (!create_locks()) {
            log_error(placeholder_connection(server), "cannot allocate mutexes: %s",
                      tls_error_text());
            return 0;
        }
    }
    tls_lock_users++;
    return 1;
}

// A context that exists has finished its set-up (and counts as a user of the
// lock set); a set-up that fails takes its partly built context back itself.
static void drop_context(server_context *server) {
    if (!server->tls_context) return;
    entry<ssl_ctx_free_fn>(ROW_SSL_CTX_FREE)(server->tls_context);
    server->tls_context = nullptr;
    free_ticket_keys(server);
}

int setup_tls(server_context *server) {
    if (!get_option(server, SSL_CERTIFICATE)) return 1;
    if (!load_both_libraries(server, nullptr, nullptr)) return 0;
    if (!create_context(server) || !load_certificate_files(server) || !setup_ticket_keys(server) ||
        !install_locks(server)) {
        drop_context(server);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- protocol choice

typedef void (*ssl_ctx_set_alpn_select_cb_fn)(void *ctx, tls_alpn_select_fn callback, void *arg);
typedef void (*ssl_get0_alpn_selected_fn)(const void *ssl, const unsigned char **data,
                                          unsigned int *length);

int tls_set_alpn_select(void *tls_context, tls_alpn_select_fn callback, void *arg) {
    ssl_ctx_set_alpn_select_cb_fn set =
        reinterpret_cast<ssl_ctx_set_alpn_select_cb_fn>(ssl_ctx_set_alpn_select_cb.load());
    if (!set || !ssl_get0_alpn_selected.load()) return 0;
    set(tls_context, callback, arg);
    return 1;
}

int tls_alpn_is(void *session, const char *protocol) {
    ssl_get0_alpn_selected_fn get =
        reinterpret_cast<ssl_get0_alpn_selected_fn>(ssl_get0_alpn_selected.load());
    if (!get || !session) return 0;
    const unsigned char *data = nullptr;
    unsigned int length = 0;
    get(session, &data, &length);
    return data && length == strlen(protocol) && memcmp(data, protocol, length) == 0;
}

// ---------------------------------------------------------------- backends

typedef int (*ssl_ctx_int_fn)(void *ctx);
typedef int (*ssl_load_verify_fn)(void *ctx, const char *file, const char *folder);
typedef void (*ssl_ctx_set_verify_fn)(void *ctx, int mode, void *callback);

enum { SSL_VERIFY_PEER = 1 };

// The authorities a backend's chain must lead to: the system's, and the
// file given for backends with an authority of their own.
static int trust_authorities(server_context *server, void *ctx, const char *ca_file) {
    entry<ssl_ctx_set_verify_fn>(ROW_SSL_CTX_SET_VERIFY)(ctx, SSL_VERIFY_PEER, nullptr);
    entry<ssl_ctx_int_fn>(ROW_SSL_CTX_SET_DEFAULT_VERIFY_PATHS)(ctx);
    tls_clear_errors();  // a machine without a system store still takes the file
    if (!ca_file) return 1;
    if (file_is_openable(ca_file) &&
        entry<ssl_load_verify_fn>(ROW_SSL_CTX_LOAD_VERIFY_LOCATIONS)(ctx, ca_file, nullptr) == 1)
        return 1;
    const char *why = tls_error_text();
    log_error(placeholder_connection(server), "cannot load the authorities of %s: %s", ca_file,
              *why ? why : platform_error_text());
    return 0;
}

int setup_backend_tls(server_context *server, const char *ca_file) {
    if (!load_both_libraries(server, client_ssl_functions, client_crypto_functions)) return 0;
    init_library();
    const void *method = entry<ssl_method_fn>(ROW_SSLV23_CLIENT_METHOD)();
    void *ctx = entry<ssl_ctx_new_fn>(ROW_SSL_CTX_NEW)(method);
    if (!ctx) {
        log_error(placeholder_connection(server), "SSL_CTX_new (backends) error: %s",
                  tls_error_text());
        return 0;
    }
    set_protocol_floor(ctx);
    if (!trust_authorities(server, ctx, ca_file) || !install_locks(server)) {
        entry<ssl_ctx_free_fn>(ROW_SSL_CTX_FREE)(ctx);
        return 0;
    }
    server->backend_tls_context = ctx;
    return 1;
}

// Each context that finished its set-up counts as a user of the lock set.
static void release_context(void **ctx) {
    if (!*ctx) return;
    entry<ssl_ctx_free_fn>(ROW_SSL_CTX_FREE)(*ctx);
    *ctx = nullptr;
    std::lock_guard<std::mutex> guard(tls_state_lock);
    if (--tls_lock_users > 0) return;
    // A start that failed after set-up never ran the master's teardown.
    destroy_locks();
    free_locks();
}

void tls_free_context(server_context *server) {
    free(server->tls_key_file);
    server->tls_key_file = nullptr;
    release_context(&server->tls_context);
    free_ticket_keys(server);
    release_context(&server->backend_tls_context);
}

// ---------------------------------------------------------------- sessions

void *tls_new_session(void *tls_context, qv_socket sock) {
    void *session = entry<ssl_new_fn>(ROW_SSL_NEW)(tls_context);
    if (!session) return nullptr;
    if (entry<ssl_set_fd_fn>(ROW_SSL_SET_FD)(session, (int)sock) != 1) {
        tls_free_session(session);
        return nullptr;
    }
    return session;
}

// The library answers 1 for a finished handshake, 0 for one the peer ended
// and a negative value for an error; callers only need to know the first.
int tls_accept(void *session) { return entry<ssl_accept_fn>(ROW_SSL_ACCEPT)(session) == 1 ? 1 : 0; }

typedef int (*ssl_get_error_fn)(const void *ssl, int result);

int tls_wait_kind(void *session, int result) {
    int kind = entry<ssl_get_error_fn>(ROW_SSL_GET_ERROR)(session, result);
    if (kind == TLS_WANTS_READ || kind == TLS_WANTS_WRITE) return kind;
    // Errors left queued would be taken for those of the thread's next call.
    err_get_error_fn next_error = entry<err_get_error_fn>(ROW_ERR_GET_ERROR);
    for (int i = 0; i < 64 && next_error() != 0; i++) {}
    return TLS_FAILED;
}

int tls_accept_step(void *session) {
    int rc = entry<ssl_accept_fn>(ROW_SSL_ACCEPT)(session);
    return rc == 1 ? 1 : tls_wait_kind(session, rc);
}

int tls_read(void *session, char *buffer, int room) {
    return entry<ssl_read_fn>(ROW_SSL_READ)(session, buffer, room);
}

int tls_write(void *session, const char *bytes, int length) {
    return entry<ssl_write_fn>(ROW_SSL_WRITE)(session, bytes, length);
}

void tls_free_session(void *session) {
    if (session) entry<ssl_free_fn>(ROW_SSL_FREE)(session);
}

typedef void *(*ssl_get0_param_fn)(void *ssl);
typedef long (*ssl_ctrl_fn)(void *ssl, int command, long larg, void *parg);
typedef int (*param_set1_host_fn)(void *param, const char *name, size_t length);
typedef int (*param_set1_ip_asc_fn)(void *param, const char *address);

enum { SSL_CTRL_SET_TLSEXT_HOSTNAME = 55, TLSEXT_NAMETYPE_HOST_NAME = 0 };

// The name is sent for the backend to pick its certificate (an address is
// never sent: the protocol allows only names there) and the certificate
// must be issued for it.
static int expect_host(void *session, const char *host) {
    void *param = entry<ssl_get0_param_fn>(ROW_SSL_GET0_PARAM)(session);
    unsigned char address[4];
    if (inet_pton(AF_INET, host, address) == 1)
        return entry<param_set1_ip_asc_fn>(ROW_X509_VERIFY_PARAM_SET1_IP_ASC)(param, host) == 1;
    entry<ssl_ctrl_fn>(ROW_SSL_CTRL)(session, SSL_CTRL_SET_TLSEXT_HOSTNAME,
                                     TLSEXT_NAMETYPE_HOST_NAME, const_cast<char *>(host));
    return entry<param_set1_host_fn>(ROW_X509_VERIFY_PARAM_SET1_HOST)(param, host, 0) == 1;
}

void *tls_new_client_session(void *client_context, qv_socket sock, const char *host) {
    void *session = tls_new_session(client_context, sock);
    if (session && !expect_host(session, host)) {
        tls_clear_errors();
        tls_free_session(session);
        return nullptr;
    }
    return session;
}

typedef int (*ssl_connect_fn)(void *ssl);
typedef long (*ssl_get_verify_result_fn)(const void *ssl);
typedef const char *(*verify_error_string_fn)(long code);

enum { SSL_ERROR_SSL = 1, X509_V_OK = 0 };

// Why a handshake failed: the certificate check's verdict when it gave one,
// else the library's first error.
static void handshake_failure(void *session, int kind, char *why, size_t size) {
    long verdict = entry<ssl_get_verify_result_fn>(ROW_SSL_GET_VERIFY_RESULT)(session);
    const char *text = "";
    if (verdict != X509_V_OK) {
        snprintf(why, size, "sent a certificate that was refused (%s)",
                 entry<verify_error_string_fn>(ROW_X509_VERIFY_CERT_ERROR_STRING)(verdict));
    } else if (kind == SSL_ERROR_SSL && *(text = tls_error_text()) != '\0') {
        snprintf(why, size, "failed the TLS handshake (%s)", text);
    } else {
        snprintf(why, size, "%s", "broke off the TLS handshake");
    }
    tls_clear_errors();
}

int tls_connect_step(void *session, char *why, size_t size) {
    int rc = entry<ssl_connect_fn>(ROW_SSL_CONNECT)(session);
    if (rc == 1) return 1;
    int kind = entry<ssl_get_error_fn>(ROW_SSL_GET_ERROR)(session, rc);
    if (kind == TLS_WANTS_READ || kind == TLS_WANTS_WRITE) return kind;
    handshake_failure(session, kind, why, size);
    return TLS_FAILED;
}
