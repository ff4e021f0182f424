// Session tickets under the server's own keys. The library's own keys live
// as long as the process, so a ticket taken from a server that runs for
// weeks would open sessions for weeks; here each key seals tickets for one
// period and opens them for one more, and is then forgotten. Keys change
// when a handshake finds their period over, so an idle server has no timer
// for them.
#include <stdint.h>
#include <string.h>

#include <new>

#include "net/tls_tickets.h"
#include "core/context.h"
#include "platform.h"
#include "net/tls.h"

#define QV_TICKET_SSL_ENTRY_POINTS(X)                              \
    X(ROW_SSL_CTX_CALLBACK_CTRL, "SSL_CTX_callback_ctrl", nullptr) \
    X(ROW_SSL_GET_SSL_CTX, "SSL_get_SSL_CTX", nullptr)             \
    X(ROW_SSL_CTX_SET_EX_DATA, "SSL_CTX_set_ex_data", nullptr)     \
    X(ROW_SSL_CTX_GET_EX_DATA, "SSL_CTX_get_ex_data", nullptr)

#define QV_TICKET_CRYPTO_ENTRY_POINTS(X)                     \
    X(ROW_EVP_AES_256_CBC, "EVP_aes_256_cbc", nullptr)       \
    X(ROW_EVP_SHA256, "EVP_sha256", nullptr)                 \
    X(ROW_EVP_ENCRYPTINIT_EX, "EVP_EncryptInit_ex", nullptr) \
    X(ROW_EVP_DECRYPTINIT_EX, "EVP_DecryptInit_ex", nullptr) \
    X(ROW_HMAC_INIT_EX, "HMAC_Init_ex", nullptr)

enum ticket_ssl_row { QV_TICKET_SSL_ENTRY_POINTS(QV_ENTRY_POINT_ENUMERATOR) NUM_TICKET_SSL_ROWS };
enum ticket_crypto_row {
    QV_TICKET_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_ENUMERATOR) NUM_TICKET_CRYPTO_ROWS
};
QV_TICKET_SSL_ENTRY_POINTS(QV_ENTRY_POINT_CHECK)
QV_TICKET_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_CHECK)

static tls_entry_point ticket_ssl_functions[NUM_TICKET_SSL_ROWS + 1] = {
    QV_TICKET_SSL_ENTRY_POINTS(QV_ENTRY_POINT_ROW){nullptr, nullptr, {}, {}}};
static tls_entry_point ticket_crypto_functions[NUM_TICKET_CRYPTO_ROWS + 1] = {
    QV_TICKET_CRYPTO_ENTRY_POINTS(QV_ENTRY_POINT_ROW){nullptr, nullptr, {}, {}}};

template <typename T>
static T entry(ticket_ssl_row row) {
    return reinterpret_cast<T>(ticket_ssl_functions[row].address.load());
}

template <typename T>
static T entry(ticket_crypto_row row) {
    return reinterpret_cast<T>(ticket_crypto_functions[row].address.load());
}

typedef void (*any_fn)(void);
typedef long (*ssl_ctx_callback_ctrl_fn)(void *ctx, int command, any_fn callback);
typedef void *(*ssl_get_ssl_ctx_fn)(const void *ssl);
typedef int (*ssl_ctx_set_ex_data_fn)(void *ctx, int index, void *data);
typedef void *(*ssl_ctx_get_ex_data_fn)(const void *ctx, int index);
typedef const void *(*evp_object_fn)(void);
typedef int (*evp_cipher_init_fn)(void *cipher_ctx, const void *cipher, void *engine,
                                  const unsigned char *key, const unsigned char *iv);
typedef int (*hmac_init_fn)(void *hmac_ctx, const void *key, int length, const void *md,
                            void *engine);

enum {
    SSL_CTRL_SET_TLSEXT_TICKET_KEY_CB = 72,
    SSL_CTRL_SET_SESS_CACHE_MODE = 44,
    SSL_SESS_CACHE_OFF = 0,
    APP_DATA_INDEX = 0,  // the context's application slot, which needs no index of its own
    KEY_NAME_BYTES = 16,
    SECRET_BYTES = 32,
    IV_BYTES = 16,  // AES-CBC's
    // What the callback answers the library.
    TICKET_REFUSED = 0,
    TICKET_DONE = 1,
    TICKET_RENEW = 2,
    TICKET_ERROR = -1,
};

struct ticket_key {
    unsigned char name[KEY_NAME_BYTES];
    unsigned char hmac[SECRET_BYTES];
    unsigned char aes[SECRET_BYTES];
};

// The current key seals and opens; the previous one, of the period just
// before, only opens (and its tickets are renewed under the current key).
struct ticket_keys {
    qv_mutex lock;
    int64_t start_ms;   // the periods are counted from here
    int64_t period_ms;  // at least 1
    int64_t period;     // the current key's period; -1: no key yet
    bool has_previous;
    ticket_key current, previous;
};

static void wipe(void *bytes, size_t length) {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(bytes);
    while (length--) *p++ = 0;
}

// Brings the keys to the period of `now`; false when no key could be made.
// Caller holds the lock.
static bool keys_for_now(ticket_keys *keys, int64_t now) {
    int64_t period = (now - keys->start_ms) / keys->period_ms;
    if (period == keys->period) return true;
    keys->has_previous = keys->period >= 0 && period == keys->period + 1;
    if (keys->has_previous) keys->previous = keys->current;
    if (platform_random_bytes(&keys->current, sizeof keys->current) != 0) {
        wipe(&keys->current, sizeof keys->current);
        keys->period = -1;
        return false;
    }
    keys->period = period;
    return true;
}

static int seal_with(const ticket_key *key, unsigned char *name, unsigned char *iv,
                     void *cipher_ctx, void *hmac_ctx) {
    if (platform_random_bytes(iv, IV_BYTES) != 0) return TICKET_REFUSED;
    memcpy(name, key->name, KEY_NAME_BYTES);
    const void *aes = entry<evp_object_fn>(ROW_EVP_AES_256_CBC)();
    const void *sha = entry<evp_object_fn>(ROW_EVP_SHA256)();
    if (entry<evp_cipher_init_fn>(ROW_EVP_ENCRYPTINIT_EX)(cipher_ctx, aes, nullptr, key->aes, iv) !=
            1 ||
        entry<hmac_init_fn>(ROW_HMAC_INIT_EX)(hmac_ctx, key->hmac, SECRET_BYTES, sha, nullptr) != 1)
        return TICKET_ERROR;
    return TICKET_DONE;
}

static int open_with(const ticket_key *key, const unsigned char *iv, void *cipher_ctx,
                     void *hmac_ctx, int done) {
    const void *aes = entry<evp_object_fn>(ROW_EVP_AES_256_CBC)();
    const void *sha = entry<evp_object_fn>(ROW_EVP_SHA256)();
    if (entry<hmac_init_fn>(ROW_HMAC_INIT_EX)(hmac_ctx, key->hmac, SECRET_BYTES, sha, nullptr) !=
            1 ||
        entry<evp_cipher_init_fn>(ROW_EVP_DECRYPTINIT_EX)(cipher_ctx, aes, nullptr, key->aes, iv) !=
            1)
        return TICKET_ERROR;
    return done;
}

// The library's ticket callback: seal (seal != 0) under the current key,
// or open a ticket by its key's name. A name of no key held (older than two
// periods, or of another run) gets a full handshake.
static int ticket_callback(void *ssl, unsigned char *name, unsigned char *iv, void *cipher_ctx,
                           void *hmac_ctx, int seal) {
    void *ctx = entry<ssl_get_ssl_ctx_fn>(ROW_SSL_GET_SSL_CTX)(ssl);
    ticket_keys *keys = static_cast<ticket_keys *>(
        entry<ssl_ctx_get_ex_data_fn>(ROW_SSL_CTX_GET_EX_DATA)(ctx, APP_DATA_INDEX));
    if (!keys) return TICKET_REFUSED;
    qv_mutex_lock(&keys->lock);
    int result = TICKET_REFUSED;
    if (keys_for_now(keys, platform_monotonic_ms())) {
        if (seal) {
            result = seal_with(&keys->current, name, iv, cipher_ctx, hmac_ctx);
        } else if (memcmp(name, keys->current.name, KEY_NAME_BYTES) == 0) {
            result = open_with(&keys->current, iv, cipher_ctx, hmac_ctx, TICKET_DONE);
        } else if (keys->has_previous && memcmp(name, keys->previous.name, KEY_NAME_BYTES) == 0) {
            result = open_with(&keys->previous, iv, cipher_ctx, hmac_ctx, TICKET_RENEW);
        }
    }
    qv_mutex_unlock(&keys->lock);
    return result;
}

int setup_ticket_keys(server_context *server) {
    if (!tls_find_entry_points(ticket_ssl_functions, ticket_crypto_functions)) return 1;
    ticket_keys *keys = new (std::nothrow) ticket_keys();
    if (!keys) return 0;
    qv_mutex_create(&keys->lock);
    keys->start_ms = platform_monotonic_ms();
    keys->period_ms = option_number(server, TLS_TICKET_ROTATION_MS);
    keys->period = -1;
    void *ctx = server->tls_context;
    if (entry<ssl_ctx_set_ex_data_fn>(ROW_SSL_CTX_SET_EX_DATA)(ctx, APP_DATA_INDEX, keys) != 1 ||
        entry<ssl_ctx_callback_ctrl_fn>(ROW_SSL_CTX_CALLBACK_CTRL)(
            ctx, SSL_CTRL_SET_TLSEXT_TICKET_KEY_CB, reinterpret_cast<any_fn>(ticket_callback)) !=
            1) {
        entry<ssl_ctx_set_ex_data_fn>(ROW_SSL_CTX_SET_EX_DATA)(ctx, APP_DATA_INDEX, nullptr);
        qv_mutex_destroy(&keys->lock);
        delete keys;
        return 1;
    }
    // Tickets carry every session: a cache would hold each TLS 1.2 client's
    // session in memory besides, and resume it after its key is gone.
    tls_context_control(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    server->ticket_keys = keys;
    return 1;
}

void free_ticket_keys(server_context *server) {
    ticket_keys *keys = static_cast<ticket_keys *>(server->ticket_keys);
    if (!keys) return;
    server->ticket_keys = nullptr;
    qv_mutex_destroy(&keys->lock);
    wipe(&keys->current, sizeof keys->current);
    wipe(&keys->previous, sizeof keys->previous);
    delete keys;
}
