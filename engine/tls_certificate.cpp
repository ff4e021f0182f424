// Making and examining a self-signed certificate with the TLS library that
// the engine loads at run time: a key, a certificate naming the addresses a
// browser will use, both as PEM text, and the checks that tell whether an
// existing pair may still be served.
#include "tls_certificate.h"

#include <stdlib.h>
#include <string.h>

#include "logging.h"
#include "tls.h"

// ---------------------------------------------------------------- entry points

// Every row is looked up in the crypto library, by its OpenSSL 3 name; the
// second name is the 1.1 form of the same work, taken when the first is
// missing (the row's `modern` flag then says so). Every name must be found.
#define QV_CERTIFICATE_ENTRY_POINTS(X)                                                      \
    X(ROW_EVP_PKEY_CTX_NEW_ID, "EVP_PKEY_CTX_new_id", nullptr)                              \
    X(ROW_EVP_PKEY_KEYGEN_INIT, "EVP_PKEY_keygen_init", nullptr)                            \
    X(ROW_EVP_PKEY_CTX_SET_EC_PARAMGEN_CURVE_NID, "EVP_PKEY_CTX_set_ec_paramgen_curve_nid", \
      "EVP_PKEY_CTX_ctrl")                                                                  \
    X(ROW_EVP_PKEY_KEYGEN, "EVP_PKEY_keygen", nullptr)                                      \
    X(ROW_EVP_PKEY_CTX_FREE, "EVP_PKEY_CTX_free", nullptr)                                  \
    X(ROW_EVP_PKEY_FREE, "EVP_PKEY_free", nullptr)                                          \
    X(ROW_X509_NEW, "X509_new", nullptr)                                                    \
    X(ROW_X509_SET_VERSION, "X509_set_version", nullptr)                                    \
    X(ROW_X509_GET_SERIALNUMBER, "X509_get_serialNumber", nullptr)                          \
    X(ROW_RAND_BYTES, "RAND_bytes", nullptr)                                                \
    X(ROW_BN_BIN2BN, "BN_bin2bn", nullptr)                                                  \
    X(ROW_BN_TO_ASN1_INTEGER, "BN_to_ASN1_INTEGER", nullptr)                                \
    X(ROW_BN_FREE, "BN_free", nullptr)                                                      \
    X(ROW_X509_GETM_NOTBEFORE, "X509_getm_notBefore", nullptr)                              \
    X(ROW_X509_GETM_NOTAFTER, "X509_getm_notAfter", nullptr)                                \
    X(ROW_X509_GMTIME_ADJ, "X509_gmtime_adj", nullptr)                                      \
    X(ROW_X509_GET_SUBJECT_NAME, "X509_get_subject_name", nullptr)                          \
    X(ROW_X509_NAME_ADD_ENTRY_BY_TXT, "X509_NAME_add_entry_by_txt", nullptr)                \
    X(ROW_X509_SET_ISSUER_NAME, "X509_set_issuer_name", nullptr)                            \
    X(ROW_X509_SET_PUBKEY, "X509_set_pubkey", nullptr)                                      \
    X(ROW_X509V3_EXT_CONF_NID, "X509V3_EXT_conf_nid", nullptr)                              \
    X(ROW_X509_ADD_EXT, "X509_add_ext", nullptr)                                            \
    X(ROW_X509_EXTENSION_FREE, "X509_EXTENSION_free", nullptr)                              \
    X(ROW_X509_SIGN, "X509_sign", nullptr)                                                  \
    X(ROW_EVP_SHA256, "EVP_sha256", nullptr)                                                \
    X(ROW_BIO_NEW, "BIO_new", nullptr)                                                      \
    X(ROW_BIO_S_MEM, "BIO_s_mem", nullptr)                                                  \
    X(ROW_BIO_NEW_MEM_BUF, "BIO_new_mem_buf", nullptr)                                      \
    X(ROW_BIO_CTRL, "BIO_ctrl", nullptr)                                                    \
    X(ROW_BIO_FREE, "BIO_free", nullptr)                                                    \
    X(ROW_PEM_WRITE_BIO_X509, "PEM_write_bio_X509", nullptr)                                \
    X(ROW_PEM_WRITE_BIO_PRIVATEKEY, "PEM_write_bio_PrivateKey", nullptr)                    \
    X(ROW_PEM_READ_BIO_X509, "PEM_read_bio_X509", nullptr)                                  \
    X(ROW_PEM_READ_BIO_PRIVATEKEY, "PEM_read_bio_PrivateKey", nullptr)                      \
    X(ROW_X509_CHECK_PRIVATE_KEY, "X509_check_private_key", nullptr)                        \
    X(ROW_X509_VERIFY, "X509_verify", nullptr)                                              \
    X(ROW_X509_CMP_CURRENT_TIME, "X509_cmp_current_time", nullptr)                          \
    X(ROW_ASN1_TIME_DIFF, "ASN1_TIME_diff", nullptr)                                        \
    X(ROW_X509_CHECK_HOST, "X509_check_host", nullptr)                                      \
    X(ROW_X509_CHECK_IP_ASC, "X509_check_ip_asc", nullptr)                                  \
    X(ROW_X509_DIGEST, "X509_digest", nullptr)                                              \
    X(ROW_X509_FREE, "X509_free", nullptr)

// Calls into the crypto library go through one table of function addresses, indexed by this enum
// and filled by load_library, so both public entry points load it before anything else. Making a
// certificate runs from a fresh P-256 key through filling and signing an X.509 object to copying
// both out as PEM text. Examining goes the other way: it parses the two texts, checks that they
// belong together, and only then reports names, dates and fingerprint. Library objects are freed
// in the function that obtained them, except those handed back to a caller, which then owns them.
enum certificate_row {
    QV_CERTIFICATE_ENTRY_POINTS(QV_ENTRY_POINT_ENUMERATOR) NUM_CERTIFICATE_ROWS
};
QV_CERTIFICATE_ENTRY_POINTS(QV_ENTRY_POINT_CHECK)
static tls_entry_point certificate_functions[NUM_CERTIFICATE_ROWS + 1] = {
    QV_CERTIFICATE_ENTRY_POINTS(QV_ENTRY_POINT_ROW){nullptr, nullptr, {}, {}}};

// The cast checks nothing, so T must match the signature of the function in that row. The address
// is usable only after load_library has returned 1.
template <typename T>
static T entry(certificate_row row) {
    return reinterpret_cast<T>(certificate_functions[row].address.load());
}

// The library's objects stay opaque: keys, certificates, names, buffers.
typedef void *(*pkey_ctx_new_id_fn)(int id, void *engine);
typedef int (*pkey_ctx_fn)(void *ctx);
typedef int (*set_curve_fn)(void *ctx, int nid);
// The 1.1 fallback for choosing the curve: one general control call, where the command number says
// what p1 and p2 mean.
typedef int (*pkey_ctx_ctrl_fn)(void *ctx, int key_type, int operations, int command, int p1,
                                void *p2);
// The key is an in-out argument: when *key is null the library allocates a new one and stores it
// there.
typedef int (*pkey_keygen_fn)(void *ctx, void **key);
typedef void (*free_fn)(void *object);
typedef void *(*new_fn)(void);
typedef int (*set_version_fn)(void *x509, long version);
// Shared by the getters that return a pointer into the certificate itself. Such a pointer must not
// be freed, and it is good only as long as the certificate is.
typedef void *(*get_fn)(const void *object);
typedef int (*rand_bytes_fn)(unsigned char *bytes, int count);
typedef void *(*bin2bn_fn)(const unsigned char *bytes, int length, void *into);
typedef void *(*bn_to_integer_fn)(const void *bn, void *into);
typedef void *(*gmtime_adj_fn)(void *time, long seconds);
typedef int (*add_name_entry_fn)(void *name, const char *field, int type,
                                 const unsigned char *bytes, int length, int location, int set);
typedef int (*set_object_fn)(void *x509, void *object);
typedef void *(*ext_conf_nid_fn)(void *conf, void *context, int nid, const char *value);
typedef int (*add_ext_fn)(void *x509, void *extension, int location);
typedef int (*sign_fn)(void *x509, void *key, const void *digest);
typedef const void *(*digest_fn)(void);
typedef void *(*bio_new_fn)(const void *method);
typedef const void *(*bio_method_fn)(void);
typedef void *(*bio_new_mem_buf_fn)(const void *bytes, int length);
typedef long (*bio_ctrl_fn)(void *bio, int command, long larg, void *parg);
// Returns the password's length, or a negative number to make the read fail.
typedef int (*password_fn)(char *buffer, int size, int writing, void *data);
typedef int (*write_x509_fn)(void *bio, void *x509);
typedef int (*write_key_fn)(void *bio, void *key, const void *cipher, const unsigned char *pass,
                            int pass_length, password_fn callback, void *data);
typedef void *(*read_pem_fn)(void *bio, void **into, password_fn callback, void *data);
typedef int (*check_key_fn)(void *x509, void *key);
// Negative when the time is now or earlier, positive when it is later, 0 when it cannot be read.
typedef int (*cmp_time_fn)(const void *time);
// A null from or to stands for the current time.
typedef int (*time_diff_fn)(int *days, int *seconds, const void *from, const void *to);
typedef int (*check_host_fn)(void *x509, const char *name, size_t length, unsigned flags,
                             char **matched);
typedef int (*check_ip_fn)(void *x509, const char *address, unsigned flags);
typedef int (*x509_digest_fn)(const void *x509, const void *digest, unsigned char *out,
                              unsigned *length);

// No library header is included, so the constants that the calls need are repeated here and must
// equal the library's own.
enum {
    EVP_PKEY_EC = 408,           // id-ecPublicKey
    NID_X9_62_PRIME256V1 = 415,  // P-256
    EVP_PKEY_OP_PARAMGEN = 1 << 1,
    EVP_PKEY_OP_KEYGEN = 1 << 2,
    EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID = 0x1000 + 1,
    NID_KEY_USAGE = 83,
    NID_SUBJECT_ALT_NAME = 85,
    NID_BASIC_CONSTRAINTS = 87,
    NID_EXT_KEY_USAGE = 126,
    MBSTRING_ASC = 0x1000 | 1,
    BIO_CTRL_INFO = 3,
    // The version field counts from zero, so 2 is written for version 3.
    X509_VERSION_3 = 2,
    SERIAL_BYTES = 16,
    SECONDS_PER_DAY = 86400,
};

// ---------------------------------------------------------------- helpers

static int load_library(const char **error_text) {
    // *error_text is written only on failure, and points at last_error_text rather than at a copy,
    // so the caller must not free it.
    if (tls_load_crypto_table(certificate_functions)) return 1;
    *error_text = last_error_text;
    return 0;
}

// A key that asks for a password is not one of ours: no prompt, no key.
static int no_password(char *, int, int, void *) { return -1; }

// Returns a key that the caller must free, or null when any step fails.
static void *new_p256_key(void) {
    void *ctx = entry<pkey_ctx_new_id_fn>(ROW_EVP_PKEY_CTX_NEW_ID)(EVP_PKEY_EC, nullptr);
    if (!ctx) return nullptr;
    void *key = nullptr;
    // The context must be set up for key generation before a curve can be chosen on it. These
    // calls can fail with 0 or a negative number, so success is tested as above zero.
    int ok = entry<pkey_ctx_fn>(ROW_EVP_PKEY_KEYGEN_INIT)(ctx) > 0;
    // The flag tells which of the two names was found. They take different arguments, so calling
    // the address through the other type would pass garbage.
    if (ok && certificate_functions[ROW_EVP_PKEY_CTX_SET_EC_PARAMGEN_CURVE_NID].modern.load()) {
        // What the 1.1 macro of the same name expands to.
        ok = entry<pkey_ctx_ctrl_fn>(ROW_EVP_PKEY_CTX_SET_EC_PARAMGEN_CURVE_NID)(
                 ctx, EVP_PKEY_EC, EVP_PKEY_OP_PARAMGEN | EVP_PKEY_OP_KEYGEN,
                 EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID, NID_X9_62_PRIME256V1, nullptr) > 0;
    } else if (ok) {
        ok = entry<set_curve_fn>(ROW_EVP_PKEY_CTX_SET_EC_PARAMGEN_CURVE_NID)(
                 ctx, NID_X9_62_PRIME256V1) > 0;
    }
    // A failed generation must leave null, because the caller takes any other value for a finished
    // key.
    if (ok && entry<pkey_keygen_fn>(ROW_EVP_PKEY_KEYGEN)(ctx, &key) <= 0) key = nullptr;
    // The key does not depend on the context, which is freed on success and failure alike.
    entry<free_fn>(ROW_EVP_PKEY_CTX_FREE)(ctx);
    return key;
}

// A random positive serial number of 16 bytes: a browser that has seen one
// certificate of this issuer must never meet another with the same number.
static int set_random_serial(void *x509) {
    unsigned char bytes[SERIAL_BYTES];
    if (entry<rand_bytes_fn>(ROW_RAND_BYTES)(bytes, SERIAL_BYTES) != 1) return 0;
    // Clearing the top bit keeps the number positive without an extra leading zero byte, and
    // setting the next one keeps it at the full 16 bytes. The first byte so ends up between 0x40
    // and 0x7f: 0xff becomes 0x7f, and 0x00 becomes 0x40.
    bytes[0] = (unsigned char)((bytes[0] & 0x7f) | 0x40);
    void *bn = entry<bin2bn_fn>(ROW_BN_BIN2BN)(bytes, SERIAL_BYTES, nullptr);
    if (!bn) return 0;
    // This is the certificate's own serial field, so the conversion below writes straight into it
    // and there is no second object to free.
    void *serial = entry<get_fn>(ROW_X509_GET_SERIALNUMBER)(x509);
    int ok = entry<bn_to_integer_fn>(ROW_BN_TO_ASN1_INTEGER)(bn, serial) != nullptr;
    entry<free_fn>(ROW_BN_FREE)(bn);
    return ok;
}

// The value is in the library's configuration syntax, where a leading "critical," marks the
// extension as critical. The null configuration and context suffice for values that refer to no
// other section or certificate.
static int add_extension(void *x509, int nid, const char *value) {
    void *extension = entry<ext_conf_nid_fn>(ROW_X509V3_EXT_CONF_NID)(nullptr, nullptr, nid, value);
    if (!extension) return 0;
    // The certificate takes its own copy, so the extension is freed here whether or not adding it
    // worked. Location -1 appends.
    int ok = entry<add_ext_fn>(ROW_X509_ADD_EXT)(x509, extension, -1) == 1;
    entry<free_fn>(ROW_X509_EXTENSION_FREE)(extension);
    return ok;
}

// "DNS:localhost,IP:127.0.0.1,IP:..." in a heap text.
static char *alternative_names(const char *const *addresses, int count) {
    size_t size = 64;
    for (int i = 0; i < count; i++) size += strlen(addresses[i]) + 4;
    char *text = static_cast<char *>(malloc(size));
    if (!text) return nullptr;
    size_t length = (size_t)snprintf(text, size, "DNS:localhost,IP:127.0.0.1");
    for (int i = 0; i < count; i++)
        length += (size_t)snprintf(text + length, size - length, ",IP:%s", addresses[i]);
    return text;
}

// Returns 1 once the certificate is complete and signed. On 0 it may be half filled, and the
// caller must discard it.
static int fill_certificate(void *x509, void *key, const char *const *addresses, int count) {
    if (entry<set_version_fn>(ROW_X509_SET_VERSION)(x509, X509_VERSION_3) != 1) return 0;
    if (!set_random_serial(x509)) return 0;
    // From a day ago, so that a phone whose clock is a little behind does
    // not find it not yet valid.
    gmtime_adj_fn adjust = entry<gmtime_adj_fn>(ROW_X509_GMTIME_ADJ);
    // Both times are set relative to now, in seconds, directly in the certificate's own fields.
    if (!adjust(entry<get_fn>(ROW_X509_GETM_NOTBEFORE)(x509), -SECONDS_PER_DAY)) return 0;
    // One day less than the maximum, because the start already lies a day back. If the maximum
    // were 10, the certificate would run from day -1 to day 9, which is 10 days in all. The
    // product must fit a long, which at 32 bits allows 24855 days.
    if (!adjust(entry<get_fn>(ROW_X509_GETM_NOTAFTER)(x509),
                (long)(CERTIFICATE_MAX_DAYS - 1) * SECONDS_PER_DAY))
        return 0;
    void *name = entry<get_fn>(ROW_X509_GET_SUBJECT_NAME)(x509);
    static const unsigned char common_name[] = "qorvextestingserver";
    // The name is edited in place inside the certificate. The first -1 has the library measure the
    // terminated text, the second appends the entry, and 0 starts a new component.
    if (entry<add_name_entry_fn>(ROW_X509_NAME_ADD_ENTRY_BY_TXT)(name, "CN", MBSTRING_ASC,
                                                                 common_name, -1, -1, 0) != 1)
        return 0;
    // Issuer equal to subject is what marks a certificate as self-signed. The name is copied as it
    // stands now, so the entry has to be added first.
    if (entry<set_object_fn>(ROW_X509_SET_ISSUER_NAME)(x509, name) != 1) return 0;
    // Only the public half of the key goes into the certificate.
    if (entry<set_object_fn>(ROW_X509_SET_PUBKEY)(x509, key) != 1) return 0;
    char *names = alternative_names(addresses, count);
    // The chain stops at the first failure, including a null names text. Browsers match the
    // address against the alternative names rather than the common name, so that extension is the
    // one they depend on. The others limit the certificate to signing handshakes as a server, not
    // issuing certificates.
    int ok = names && add_extension(x509, NID_SUBJECT_ALT_NAME, names) &&
             add_extension(x509, NID_BASIC_CONSTRAINTS, "critical,CA:FALSE") &&
             add_extension(x509, NID_KEY_USAGE, "critical,digitalSignature") &&
             add_extension(x509, NID_EXT_KEY_USAGE, "serverAuth");
    // The extension was built from a parsed form of the text, so the text is no longer needed.
    free(names);
    if (!ok) return 0;
    const void *sha256 = entry<digest_fn>(ROW_EVP_SHA256)();
    // Signing comes last because the signature covers all the fields set above; a later change
    // would make it invalid. The call returns the signature's size, not 1, hence the test for
    // above zero.
    return entry<sign_fn>(ROW_X509_SIGN)(x509, key, sha256) > 0;
}

// The bytes written into a memory buffer, as a terminated heap text.
static char *take_memory_text(void *bio, size_t *length) {
    char *data = nullptr;
    // Yields the byte count and points data at the buffer's own memory, which is neither
    // terminated nor ours to keep. It has to be copied before the buffer is freed.
    long n = entry<bio_ctrl_fn>(ROW_BIO_CTRL)(bio, BIO_CTRL_INFO, 0, &data);
    // An empty buffer counts as failure, so a returned text has at least one byte.
    if (n <= 0 || !data) return nullptr;
    char *copy = static_cast<char *>(malloc((size_t)n + 1));
    if (!copy) return nullptr;
    memcpy(copy, data, (size_t)n);
    copy[n] = 0;
    *length = (size_t)n;
    return copy;
}

// On failure one of the two texts may already be in out; the caller releases it with
// free_certificate_pem.
static int write_pem(void *x509, void *key, certificate_pem *out) {
    bio_new_fn bio_new = entry<bio_new_fn>(ROW_BIO_NEW);
    const void *memory = entry<bio_method_fn>(ROW_BIO_S_MEM)();
    void *certificate_bio = bio_new(memory);
    void *key_bio = bio_new(memory);
    // The null cipher and password leave the key text unencrypted, which is what lets read_pem
    // load it again without a password.
    int ok = certificate_bio && key_bio &&
             entry<write_x509_fn>(ROW_PEM_WRITE_BIO_X509)(certificate_bio, x509) == 1 &&
             entry<write_key_fn>(ROW_PEM_WRITE_BIO_PRIVATEKEY)(key_bio, key, nullptr, nullptr, 0,
                                                               nullptr, nullptr) == 1;
    if (ok) {
        out->certificate = take_memory_text(certificate_bio, &out->certificate_length);
        out->key = take_memory_text(key_bio, &out->key_length);
        ok = out->certificate && out->key;
    }
    // Freed only after the texts have been copied out, as the copies are taken from the buffers'
    // memory.
    free_fn bio_free = entry<free_fn>(ROW_BIO_FREE);
    if (certificate_bio) bio_free(certificate_bio);
    if (key_bio) bio_free(key_bio);
    return ok;
}

// Returns an object the caller must free, or null for missing, oversized or unparsable text. The
// reader row decides whether a certificate or a key is expected; both library functions share one
// signature.
static void *read_pem(const char *text, size_t length, certificate_row reader) {
    // The limit of 1048576 bytes also keeps the cast to int below exact. A zero length is refused
    // before the library sees it.
    if (!text || length == 0 || length > 1 << 20) return nullptr;
    // The buffer reads the caller's text in place, so the text must stay unchanged until the
    // buffer is freed.
    void *bio = entry<bio_new_mem_buf_fn>(ROW_BIO_NEW_MEM_BUF)(text, (int)length);
    if (!bio) return nullptr;
    void *object = entry<read_pem_fn>(reader)(bio, nullptr, no_password, nullptr);
    entry<free_fn>(ROW_BIO_FREE)(bio);
    return object;
}

// Writes 32 pairs of hex digits with colons between them: bytes A7 0F begin as "A7:0F". That is 95
// characters and a terminator, so out needs room for 96.
static void fingerprint_text(void *x509, char out[CERTIFICATE_FINGERPRINT_SIZE]) {
    static const char hex[] = "0123456789ABCDEF";
    unsigned char digest[64];
    unsigned length = 0;
    // Set first so that a failed digest leaves an empty text.
    out[0] = 0;
    const void *sha256 = entry<digest_fn>(ROW_EVP_SHA256)();
    if (entry<x509_digest_fn>(ROW_X509_DIGEST)(x509, sha256, digest, &length) != 1 || length != 32)
        return;
    for (unsigned i = 0; i < length; i++) {
        out[3 * i] = hex[digest[i] >> 4];
        out[3 * i + 1] = hex[digest[i] & 15];
        // The last byte has no colon after it, so its third place, out[95], takes the terminator.
        out[3 * i + 2] = i + 1 < length ? ':' : 0;
    }
}

// Asks for the same names that alternative_names writes, so a certificate made for these addresses
// passes and one lacking a newly added address does not. Names beyond those asked for do no harm.
static int covers_names(void *x509, const char *const *addresses, int count) {
    // 9 is the length of "localhost". The library's checks give 1 for a match, 0 for none and a
    // negative number for an error, so anything but 1 counts as not covered.
    if (entry<check_host_fn>(ROW_X509_CHECK_HOST)(x509, "localhost", 9, 0, nullptr) != 1) return 0;
    check_ip_fn check_ip = entry<check_ip_fn>(ROW_X509_CHECK_IP_ASC);
    if (check_ip(x509, "127.0.0.1", 0) != 1) return 0;
    for (int i = 0; i < count; i++) {
        if (check_ip(x509, addresses[i], 0) != 1) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- interface

int make_self_signed_certificate(const char *const *addresses, int count, certificate_pem *out,
                                 const char **error_text) {
    // Cleared before anything can fail, so that out holds either two texts or null pointers when
    // this returns.
    memset(out, 0, sizeof *out);
    if (!load_library(error_text)) return 0;
    void *key = new_p256_key();
    void *x509 = key ? entry<new_fn>(ROW_X509_NEW)() : nullptr;
    // Each step runs only if the one before it succeeded, and a failed key skips the certificate
    // altogether.
    int ok = x509 && fill_certificate(x509, key, addresses, count) && write_pem(x509, key, out);
    if (x509) entry<free_fn>(ROW_X509_FREE)(x509);
    if (key) entry<free_fn>(ROW_EVP_PKEY_FREE)(key);
    if (!ok) {
        // Drops a text that write_pem may have left behind when the other one failed.
        free_certificate_pem(out);
        log_error(placeholder_connection(nullptr), "cannot make a certificate: %s",
                  tls_error_text());
        *error_text = last_error_text;
    }
    return ok;
}

// Returns 0 only when the library cannot be loaded. A damaged, mismatched or expired pair still
// returns 1, and the verdict is in out.
int examine_certificate(const certificate_pem *pem, const char *const *addresses, int count,
                        certificate_state *out, const char **error_text) {
    // A pair that fails the checks below keeps these zeros, so days_left and the other fields mean
    // something only when pair_matches is 1.
    memset(out, 0, sizeof *out);
    if (!load_library(error_text)) return 0;
    void *x509 = read_pem(pem->certificate, pem->certificate_length, ROW_PEM_READ_BIO_X509);
    void *key = read_pem(pem->key, pem->key_length, ROW_PEM_READ_BIO_PRIVATEKEY);
    // The key must be the certificate's, and the certificate signed by it
    // as made: a changed byte anywhere fails one of the two.
    if (x509 && key && entry<check_key_fn>(ROW_X509_CHECK_PRIVATE_KEY)(x509, key) == 1 &&
        entry<check_key_fn>(ROW_X509_VERIFY)(x509, key) == 1) {
        out->pair_matches = 1;
        out->names_covered = covers_names(x509, addresses, count);
        const void *not_before = entry<get_fn>(ROW_X509_GETM_NOTBEFORE)(x509);
        // A start time that cannot be read gives 0 here and so counts as not started.
        out->started = entry<cmp_time_fn>(ROW_X509_CMP_CURRENT_TIME)(not_before) < 0;
        int days = 0, seconds = 0;
        const void *not_after = entry<get_fn>(ROW_X509_GETM_NOTAFTER)(x509);
        if (entry<time_diff_fn>(ROW_ASN1_TIME_DIFF)(&days, &seconds, nullptr, not_after) == 1) {
            // Days and seconds never have opposite signs, and part of a day appears only in
            // seconds. An end two hours ago gives 0 days and -7200 seconds, which must become -1
            // to differ from an end five hours ahead, reported as 0. An end three days ago stays
            // -3.
            out->days_left = days < 0 ? days : seconds < 0 ? -1 : days;
        } else {
            out->days_left = -1;  // an end that cannot be read counts as past
        }
        fingerprint_text(x509, out->fingerprint);
    }
    // Tested separately, since one text may parse while the other does not.
    if (x509) entry<free_fn>(ROW_X509_FREE)(x509);
    if (key) entry<free_fn>(ROW_EVP_PKEY_FREE)(key);
    // A damaged pair leaves the reasons it was refused in the library's
    // queue; they belong to no later call.
    tls_clear_errors();
    return 1;
}

// Frees the two texts but not the structure. Null texts are fine, and the clearing makes a second
// call harmless.
void free_certificate_pem(certificate_pem *pem) {
    free(pem->certificate);
    free(pem->key);
    memset(pem, 0, sizeof *pem);
}
