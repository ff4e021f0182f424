// Making and examining certificates with the TLS library that the engine
// loads at run time: a local authority, the server certificates it issues
// for the addresses a browser will use, both as PEM text, and the checks
// that tell whether an existing pair may still be served.
#include "tls_certificate.h"

#include <stdlib.h>
#include <string.h>

#include "core/logging.h"
#include "platform.h"
#include "net/tls.h"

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
    X(ROW_X509_FREE, "X509_free", nullptr)                                                  \
    X(ROW_X509V3_SET_CTX, "X509V3_set_ctx", nullptr)                                        \
    X(ROW_X509_GET0_PUBKEY, "X509_get0_pubkey", nullptr)                                    \
    X(ROW_X509_CHECK_CA, "X509_check_ca", nullptr)                                          \
    X(ROW_X509_GET_EXT_D2I, "X509_get_ext_d2i", nullptr)                                    \
    X(ROW_OPENSSL_SK_NUM, "OPENSSL_sk_num", nullptr)                                        \
    X(ROW_OPENSSL_SK_VALUE, "OPENSSL_sk_value", nullptr)                                    \
    X(ROW_GENERAL_NAMES_FREE, "GENERAL_NAMES_free", nullptr)                                \
    X(ROW_ASN1_STRING_LENGTH, "ASN1_STRING_length", nullptr)                                \
    X(ROW_ASN1_STRING_GET0_DATA, "ASN1_STRING_get0_data", nullptr)                          \
    X(ROW_I2D_X509, "i2d_X509", nullptr)

// The enumerators follow the list's order, so an enumerator's value is the index of its row in
// certificate_functions. NUM_CERTIFICATE_ROWS is the count, and the table is one row longer: the
// extra row has no name and ends the search when the table is filled.
enum certificate_row {
    QV_CERTIFICATE_ENTRY_POINTS(QV_ENTRY_POINT_ENUMERATOR) NUM_CERTIFICATE_ROWS
};
// Runs at compile time. The check skips the four characters "ROW_", so for ROW_BN_FREE it compares
// "BN_FREE" with the name "BN_free".
QV_CERTIFICATE_ENTRY_POINTS(QV_ENTRY_POINT_CHECK)
static tls_entry_point certificate_functions[NUM_CERTIFICATE_ROWS + 1] = {
    QV_CERTIFICATE_ENTRY_POINTS(QV_ENTRY_POINT_ROW){nullptr, nullptr, {}, {}}};

// Gives a row's address the function type that the caller names. Nothing checks that type against
// the row, so the typedef at a call must match the signature of the library function looked up
// there. Until load_library has succeeded the address may be null.
template <typename T>
static T entry(certificate_row row) {
    return reinterpret_cast<T>(certificate_functions[row].address.load());
}

// The library's objects stay opaque: keys, certificates, names, buffers.
typedef void *(*pkey_ctx_new_id_fn)(int id, void *engine);
// Serves the rows that take one object and return an int, so examine_certificate also calls
// X509_check_ca through it.
typedef int (*pkey_ctx_fn)(void *ctx);
typedef int (*set_curve_fn)(void *ctx, int nid);
typedef int (*pkey_ctx_ctrl_fn)(void *ctx, int key_type, int operations, int command, int p1,
                                void *p2);
typedef int (*pkey_keygen_fn)(void *ctx, void **key);
typedef void (*free_fn)(void *object);
typedef void *(*new_fn)(void);
typedef int (*set_version_fn)(void *x509, long version);
// The getters called through this type return a pointer into the object they are given. It lives
// as long as that object and is not freed on its own.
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
typedef int (*password_fn)(char *buffer, int size, int writing, void *data);
typedef int (*write_x509_fn)(void *bio, void *x509);
typedef int (*write_key_fn)(void *bio, void *key, const void *cipher, const unsigned char *pass,
                            int pass_length, password_fn callback, void *data);
typedef void *(*read_pem_fn)(void *bio, void **into, password_fn callback, void *data);
// Used for X509_check_private_key and for X509_verify, which both take a certificate and a key. A
// result other than 1 counts as failure.
typedef int (*check_key_fn)(void *x509, void *key);
typedef int (*cmp_time_fn)(const void *time);
typedef int (*time_diff_fn)(int *days, int *seconds, const void *from, const void *to);
typedef int (*check_host_fn)(void *x509, const char *name, size_t length, unsigned flags,
                             char **matched);
typedef int (*check_ip_fn)(void *x509, const char *address, unsigned flags);
typedef int (*x509_digest_fn)(const void *x509, const void *digest, unsigned char *out,
                              unsigned *length);
typedef void (*set_ctx_fn)(void *ctx, void *issuer, void *subject, void *request, void *crl,
                           int flags);
typedef void *(*get_ext_d2i_fn)(const void *x509, int nid, int *critical, int *index);
typedef int (*sk_num_fn)(const void *stack);
typedef void *(*sk_value_fn)(const void *stack, int i);
typedef int (*string_length_fn)(const void *string);
typedef const unsigned char *(*string_data_fn)(const void *string);
typedef int (*i2d_fn)(const void *x509, unsigned char **out);

// What the library's GENERAL_NAME starts with: the kind, then a pointer.
struct general_name_head {
    // Says what `value` points to, so it must be tested before `value` is used.
    int type;
    // For GEN_IPADDR this is the library's string object holding the raw address bytes. It belongs
    // to the list the name came from.
    void *value;
};

// These numbers go to the loaded library as plain integers, so they must equal the constants of
// its own headers. The compiler has nothing to compare them with.
enum {
    EVP_PKEY_EC = 408,           // id-ecPublicKey
    NID_X9_62_PRIME256V1 = 415,  // P-256
    EVP_PKEY_OP_PARAMGEN = 1 << 1,
    EVP_PKEY_OP_KEYGEN = 1 << 2,
    EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID = 0x1000 + 1,
    NID_SUBJECT_KEY_IDENTIFIER = 82,
    NID_KEY_USAGE = 83,
    NID_SUBJECT_ALT_NAME = 85,
    NID_BASIC_CONSTRAINTS = 87,
    NID_AUTHORITY_KEY_IDENTIFIER = 90,
    NID_EXT_KEY_USAGE = 126,
    NID_NAME_CONSTRAINTS = 666,
    GEN_IPADDR = 7,
    // Room for the library's X509V3_CTX, which is smaller in every version.
    EXTENSION_CONTEXT_SIZE = 1024,
    MBSTRING_ASC = 0x1000 | 1,
    BIO_CTRL_INFO = 3,
    // The version field counts from zero, so 2 stands for version 3, the version that allows
    // extensions.
    X509_VERSION_3 = 2,
    SERIAL_BYTES = 16,
    SECONDS_PER_DAY = 86400,
};

// ---------------------------------------------------------------- helpers

static int load_library(const char **error_text) {
    // Each public function that calls the library comes through here first, since entry() reads
    // the table filled by this call. On failure the caller receives the error channel's own text
    // and not a copy.
    if (tls_load_crypto_table(certificate_functions)) return 1;
    *error_text = last_error_text;
    return 0;
}

// A key that asks for a password is not one of ours: no prompt, no key.
static int no_password(char *, int, int, void *) { return -1; }

// Returns a new key that the caller must free, or null. The library's key calls can report failure
// with zero or a negative number, which is why the results are tested with "> 0" and not for being
// nonzero.
static void *new_p256_key(void) {
    void *ctx = entry<pkey_ctx_new_id_fn>(ROW_EVP_PKEY_CTX_NEW_ID)(EVP_PKEY_EC, nullptr);
    if (!ctx) return nullptr;
    void *key = nullptr;
    int ok = entry<pkey_ctx_fn>(ROW_EVP_PKEY_KEYGEN_INIT)(ctx) > 0;
    // One row can hold either of two functions with different argument lists. The flag tells which
    // one was found, and calling it with the other's arguments would pass garbage.
    if (ok && certificate_functions[ROW_EVP_PKEY_CTX_SET_EC_PARAMGEN_CURVE_NID].modern.load()) {
        // What the 1.1 macro of the same name expands to.
        ok = entry<pkey_ctx_ctrl_fn>(ROW_EVP_PKEY_CTX_SET_EC_PARAMGEN_CURVE_NID)(
                 ctx, EVP_PKEY_EC, EVP_PKEY_OP_PARAMGEN | EVP_PKEY_OP_KEYGEN,
                 EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID, NID_X9_62_PRIME256V1, nullptr) > 0;
    } else if (ok) {
        ok = entry<set_curve_fn>(ROW_EVP_PKEY_CTX_SET_EC_PARAMGEN_CURVE_NID)(
                 ctx, NID_X9_62_PRIME256V1) > 0;
    }
    // When an earlier step failed, generation is skipped and `key` is still null, so the single
    // return below serves success and failure alike.
    if (ok && entry<pkey_keygen_fn>(ROW_EVP_PKEY_KEYGEN)(ctx, &key) <= 0) key = nullptr;
    // The context is released on both outcomes; the finished key does not depend on it.
    entry<free_fn>(ROW_EVP_PKEY_CTX_FREE)(ctx);
    return key;
}

// A random positive serial number of 16 bytes: a browser that has seen one
// certificate of this issuer must never meet another with the same number.
static int set_random_serial(void *x509) {
    // The serial is drawn from the library's random generator, and a failure there fails the
    // certificate instead of leaving a predictable number in it.
    unsigned char bytes[SERIAL_BYTES];
    if (entry<rand_bytes_fn>(ROW_RAND_BYTES)(bytes, SERIAL_BYTES) != 1) return 0;
    // Clearing the top bit keeps the number positive, and setting the next one keeps it from
    // starting with a zero byte: 0x00 becomes 0x40 and 0xff becomes 0x7f. The length is thus 16
    // bytes each time, with 126 random bits left.
    bytes[0] = (unsigned char)((bytes[0] & 0x7f) | 0x40);
    void *bn = entry<bin2bn_fn>(ROW_BN_BIN2BN)(bytes, SERIAL_BYTES, nullptr);
    if (!bn) return 0;
    // This is the certificate's own serial field, which the conversion below overwrites in place.
    // Only the big number has to be freed.
    void *serial = entry<get_fn>(ROW_X509_GET_SERIALNUMBER)(x509);
    int ok = entry<bn_to_integer_fn>(ROW_BN_TO_ASN1_INTEGER)(bn, serial) != nullptr;
    entry<free_fn>(ROW_BN_FREE)(bn);
    return ok;
}

// Extensions that refer to a key (the identifiers) need the certificate and
// its issuer in the library's context; the others ignore it.
struct extension_context {
    // Raw storage that the library treats as its own structure, so it needs an alignment fit for
    // the pointers kept inside.
    alignas(16) unsigned char bytes[EXTENSION_CONTEXT_SIZE];
};

// Must run before the first add_extension with this context. The authority passes itself as both
// issuer and subject; a server certificate passes the authority as its issuer. Zeroing first means
// that a field the library's call leaves alone is null and not stack garbage.
static void start_extensions(extension_context *context, void *issuer, void *subject) {
    memset(context, 0, sizeof *context);
    entry<set_ctx_fn>(ROW_X509V3_SET_CTX)(context->bytes, issuer, subject, nullptr, nullptr, 0);
}

// Builds one extension from text in the library's configuration syntax, where a leading
// "critical," marks it as one a client must understand or else reject the certificate. Returns 0
// when the text cannot be parsed or the extension cannot be added.
static int add_extension(void *x509, extension_context *context, int nid, const char *value) {
    void *extension =
        entry<ext_conf_nid_fn>(ROW_X509V3_EXT_CONF_NID)(nullptr, context->bytes, nid, value);
    if (!extension) return 0;
    // Position -1 appends. The certificate stores its own copy, so the extension is freed below
    // whether or not this worked.
    int ok = entry<add_ext_fn>(ROW_X509_ADD_EXT)(x509, extension, -1) == 1;
    entry<free_fn>(ROW_X509_EXTENSION_FREE)(extension);
    return ok;
}

// The addresses the authority may vouch for: loopback, the private ranges
// and link-local ones, which only a local network reaches. A certificate
// that it issues for any other address would be refused by every client, so
// such an address is never put in one.
struct permitted_range {
    int family;
    // The first address of the range as text, in the family's usual notation.
    const char *base;
    // How many leading bits an address must share with `base`.
    int prefix;
};
// This table feeds both authority_may_name and the constraints written into a new authority. After
// a change here, an authority made earlier still carries the old ranges, and certificates naming
// an address from a new range would fail under it.
static const permitted_range permitted_ranges[] = {
    {AF_INET, "127.0.0.0", 8},    {AF_INET, "10.0.0.0", 8},     {AF_INET, "172.16.0.0", 12},
    {AF_INET, "192.168.0.0", 16}, {AF_INET, "169.254.0.0", 16}, {AF_INET6, "::1", 128},
    {AF_INET6, "fc00::", 7},      {AF_INET6, "fe80::", 10},
};

// Parsing with the range's family rejects an address of the other family, as well as host names
// and malformed text, so the comparison below works on two addresses of equal length.
static int in_range(const permitted_range *range, const char *address) {
    unsigned char bytes[16], base[16];
    if (inet_pton(range->family, address, bytes) != 1) return 0;
    if (inet_pton(range->family, range->base, base) != 1) return 0;
    int whole = range->prefix / 8, rest = range->prefix % 8;
    if (memcmp(bytes, base, (size_t)whole) != 0) return 0;
    unsigned char mask = (unsigned char)(0xff << (8 - rest));
    // The test of `rest` must come first: for ::1/128 `whole` is 16, and bytes[16] lies past the
    // end of the array.
    return rest == 0 || (bytes[whole] & mask) == (base[whole] & mask);
}

// Takes an address as text; whatever parses as neither IPv4 nor IPv6 gives 0. alternative_names
// and covers_names both ask here, so an address left out of a certificate is not later reported as
// missing from it.
int authority_may_name(const char *address) {
    for (const permitted_range &range : permitted_ranges) {
        if (in_range(&range, address)) return 1;
    }
    return 0;
}

// "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,..."
static void name_constraints_text(char *out, size_t size) {
    size_t length = (size_t)snprintf(out, size, "critical,permitted;DNS:localhost");
    for (const permitted_range &range : permitted_ranges) {
        unsigned char mask[16] = {};
        for (int bit = 0; bit < range.prefix; bit++)
            mask[bit / 8] |= (unsigned char)(0x80 >> (bit % 8));
        char mask_text[64];
        inet_ntop(range.family, mask, mask_text, sizeof mask_text);
        // snprintf returns the length it wanted to write, so after a truncation `length` can
        // exceed `size`. Without this test `size - length` would wrap to a huge number.
        if (length < size)
            length += (size_t)snprintf(out + length, size - length, ",permitted;IP:%s/%s",
                                       range.base, mask_text);
    }
}

// "DNS:localhost,IP:127.0.0.1,IP:::1,IP:..." in a heap text: the given
// addresses that the authority may name, each once.
static char *alternative_names(const char *const *addresses, int count) {
    // The fixed start takes 33 characters plus the terminator, which fits in 64, and an address
    // adds its own length and 4 for ",IP:". The buffer therefore holds the text even if no address
    // is skipped, and the writes below need no check for truncation.
    size_t size = 64;
    for (int i = 0; i < count; i++) size += strlen(addresses[i]) + 4;
    char *text = static_cast<char *>(malloc(size));
    if (!text) return nullptr;
    size_t length = (size_t)snprintf(text, size, "DNS:localhost,IP:127.0.0.1,IP:::1");
    for (int i = 0; i < count; i++) {
        // The two loopback addresses are already in the fixed start, so they are not added again.
        if (!authority_may_name(addresses[i]) || strcmp(addresses[i], "127.0.0.1") == 0 ||
            strcmp(addresses[i], "::1") == 0)
            continue;
        int seen = 0;
        // Looks for the same spelling earlier in the caller's list. The comparison is of text, not
        // of parsed addresses.
        for (int j = 0; j < i && !seen; j++) seen = strcmp(addresses[i], addresses[j]) == 0;
        if (!seen) length += (size_t)snprintf(text + length, size - length, ",IP:%s", addresses[i]);
    }
    return text;
}

// Sets what both kinds of certificate share: version, serial, validity, subject and public key.
// The issuer, the extensions and the signature are left to the caller, and the signature must come
// last because it covers the rest.
static int fill_common(void *x509, void *key, const char *common_name, long days) {
    if (entry<set_version_fn>(ROW_X509_SET_VERSION)(x509, X509_VERSION_3) != 1) return 0;
    if (!set_random_serial(x509)) return 0;
    // From a day ago, so that a phone whose clock is a little behind does
    // not find it not yet valid.
    gmtime_adj_fn adjust = entry<gmtime_adj_fn>(ROW_X509_GMTIME_ADJ);
    if (!adjust(entry<get_fn>(ROW_X509_GETM_NOTBEFORE)(x509), -SECONDS_PER_DAY)) return 0;
    // Counted from now, so with the day already spent before now the whole span is `days`: for 10
    // it runs from one day back to nine days ahead. The product must fit a long, which where long
    // has 32 bits allows about 24855 days.
    if (!adjust(entry<get_fn>(ROW_X509_GETM_NOTAFTER)(x509), (days - 1) * SECONDS_PER_DAY))
        return 0;
    // The name belongs to the certificate, so adding an entry changes the certificate itself.
    void *name = entry<get_fn>(ROW_X509_GET_SUBJECT_NAME)(x509);
    // The first -1 lets the library measure the terminated text, and the second appends the entry
    // after those already there.
    if (entry<add_name_entry_fn>(ROW_X509_NAME_ADD_ENTRY_BY_TXT)(
            name, "CN", MBSTRING_ASC, (const unsigned char *)common_name, -1, -1, 0) != 1)
        return 0;
    // The certificate takes its own reference to the key, so make_pair still has to free the one
    // it holds.
    return entry<set_object_fn>(ROW_X509_SET_PUBKEY)(x509, key) == 1;
}

// Success yields the signature's size and not 1, hence the "> 0". Changing a signed field
// afterwards would make the signature invalid.
static int sign(void *x509, void *key) {
    const void *sha256 = entry<digest_fn>(ROW_EVP_SHA256)();
    return entry<sign_fn>(ROW_X509_SIGN)(x509, key, sha256) > 0;
}

// Phones offer trust only to an authority; this one may issue server
// certificates (no authorities below it) for local names and addresses only,
// so trusting it cannot lend it any site of the internet.
static int fill_authority(void *x509, void *key) {
    if (!fill_common(x509, key, "qorvextestingserver local authority", AUTHORITY_DAYS)) return 0;
    // An authority is its own issuer. The subject must already be filled in by fill_common, or an
    // empty name would be copied here.
    void *name = entry<get_fn>(ROW_X509_GET_SUBJECT_NAME)(x509);
    if (entry<set_object_fn>(ROW_X509_SET_ISSUER_NAME)(x509, name) != 1) return 0;
    // The text for the ranges in the table takes a little over 300 characters. If the table grows
    // a lot this must grow too, since name_constraints_text cuts off what does not fit without
    // reporting it.
    char constraints[1024];
    name_constraints_text(constraints, sizeof constraints);
    extension_context context;
    start_extensions(&context, x509, x509);
    // The first failure stops the chain, so an authority lacking one of its extensions is not
    // signed. "hash" derives the key identifier from the public key, which fill_common has set by
    // now. "pathlen:0" is what forbids further authorities below this one.
    return add_extension(x509, &context, NID_BASIC_CONSTRAINTS, "critical,CA:TRUE,pathlen:0") &&
           add_extension(x509, &context, NID_KEY_USAGE, "critical,keyCertSign,cRLSign") &&
           add_extension(x509, &context, NID_SUBJECT_KEY_IDENTIFIER, "hash") &&
           add_extension(x509, &context, NID_NAME_CONSTRAINTS, constraints) && sign(x509, key);
}

static int fill_server(void *x509, void *key, void *authority, void *authority_key,
                       const char *const *addresses, int count) {
    if (!fill_common(x509, key, "qorvextestingserver", CERTIFICATE_MAX_DAYS)) return 0;
    // Clients find the authority by comparing this name with its subject, so it is taken from the
    // authority's certificate and not written out again.
    void *issuer = entry<get_fn>(ROW_X509_GET_SUBJECT_NAME)(authority);
    if (entry<set_object_fn>(ROW_X509_SET_ISSUER_NAME)(x509, issuer) != 1) return 0;
    char *names = alternative_names(addresses, count);
    extension_context context;
    // The authority goes in as issuer because "keyid:always" below copies the key identifier out
    // of it, and fails if the authority has none.
    start_extensions(&context, authority, x509);
    // `names` is null when memory ran out; that ends the chain here, before the library sees it.
    int ok = names && add_extension(x509, &context, NID_SUBJECT_ALT_NAME, names) &&
             add_extension(x509, &context, NID_BASIC_CONSTRAINTS, "critical,CA:FALSE") &&
             add_extension(x509, &context, NID_KEY_USAGE, "critical,digitalSignature") &&
             add_extension(x509, &context, NID_EXT_KEY_USAGE, "serverAuth") &&
             add_extension(x509, &context, NID_AUTHORITY_KEY_IDENTIFIER, "keyid:always");
    free(names);
    // Signed with the authority's key, not with the key being certified; pair_is_whole later
    // verifies against the authority in the same way.
    return ok && sign(x509, authority_key);
}

// The bytes written into a memory buffer, as a terminated heap text.
static char *take_memory_text(void *bio, size_t *length) {
    char *data = nullptr;
    // Returns the number of bytes and points `data` at the buffer's own memory. That memory goes
    // away with the buffer, so the text has to be copied before write_pem frees it.
    long n = entry<bio_ctrl_fn>(ROW_BIO_CTRL)(bio, BIO_CTRL_INFO, 0, &data);
    // An empty buffer counts as a failure, since a PEM text is not empty.
    if (n <= 0 || !data) return nullptr;
    char *copy = static_cast<char *>(malloc((size_t)n + 1));
    if (!copy) return nullptr;
    memcpy(copy, data, (size_t)n);
    // The terminator lies outside the reported length, so the copy works both as a C string and as
    // counted bytes.
    copy[n] = 0;
    *length = (size_t)n;
    return copy;
}

// Writes certificate and key into separate memory buffers and hands over heap copies. With no
// cipher given, the key is written unencrypted, which read_pem relies on because it supplies no
// password. On failure one of the two texts may already be set; make_pair frees it.
static int write_pem(void *x509, void *key, certificate_pem *out) {
    bio_new_fn bio_new = entry<bio_new_fn>(ROW_BIO_NEW);
    const void *memory = entry<bio_method_fn>(ROW_BIO_S_MEM)();
    void *certificate_bio = bio_new(memory);
    void *key_bio = bio_new(memory);
    int ok = certificate_bio && key_bio &&
             entry<write_x509_fn>(ROW_PEM_WRITE_BIO_X509)(certificate_bio, x509) == 1 &&
             entry<write_key_fn>(ROW_PEM_WRITE_BIO_PRIVATEKEY)(key_bio, key, nullptr, nullptr, 0,
                                                               nullptr, nullptr) == 1;
    if (ok) {
        out->certificate = take_memory_text(certificate_bio, &out->certificate_length);
        out->key = take_memory_text(key_bio, &out->key_length);
        ok = out->certificate && out->key;
    }
    free_fn bio_free = entry<free_fn>(ROW_BIO_FREE);
    if (certificate_bio) bio_free(certificate_bio);
    if (key_bio) bio_free(key_bio);
    return ok;
}

// Parses the first matching PEM block with the reader whose row is given and returns an object the
// caller must free, or null.
static void *read_pem(const char *text, size_t length, certificate_row reader) {
    // The upper limit of 1 MiB also keeps the cast to int below from changing the length.
    if (!text || length == 0 || length > 1 << 20) return nullptr;
    // The buffer reads the caller's text in place, so the text must stay unchanged until the
    // buffer is freed below.
    void *bio = entry<bio_new_mem_buf_fn>(ROW_BIO_NEW_MEM_BUF)(text, (int)length);
    if (!bio) return nullptr;
    void *object = entry<read_pem_fn>(reader)(bio, nullptr, no_password, nullptr);
    entry<free_fn>(ROW_BIO_FREE)(bio);
    return object;
}

// Writes 32 bytes as hex pairs with colons, such as "0A:FF:...". That is 95 characters and a
// terminator, so `out` needs room for 96. It is left as an empty string when the digest fails.
static void fingerprint_text(void *x509, char out[CERTIFICATE_FINGERPRINT_SIZE]) {
    static const char hex[] = "0123456789ABCDEF";
    unsigned char digest[64];
    unsigned length = 0;
    out[0] = 0;
    const void *sha256 = entry<digest_fn>(ROW_EVP_SHA256)();
    if (entry<x509_digest_fn>(ROW_X509_DIGEST)(x509, sha256, digest, &length) != 1 || length != 32)
        return;
    for (unsigned i = 0; i < length; i++) {
        out[3 * i] = hex[digest[i] >> 4];
        out[3 * i + 1] = hex[digest[i] & 15];
        // The last pair gets the terminator where the others get a colon.
        out[3 * i + 2] = i + 1 < length ? ':' : 0;
    }
}

// These library checks return 1 for a match and 0 or a negative number otherwise, so an error
// counts as not covered. With no addresses, localhost and the two loopback addresses are still
// required.
static int covers_names(void *x509, const char *const *addresses, int count) {
    if (entry<check_host_fn>(ROW_X509_CHECK_HOST)(x509, "localhost", 9, 0, nullptr) != 1) return 0;
    check_ip_fn check_ip = entry<check_ip_fn>(ROW_X509_CHECK_IP_ASC);
    if (check_ip(x509, "127.0.0.1", 0) != 1 || check_ip(x509, "::1", 0) != 1) return 0;
    for (int i = 0; i < count; i++) {
        // An address outside the permitted ranges is passed over: alternative_names leaves it out,
        // so demanding it would make a fresh certificate look unfit.
        if (authority_may_name(addresses[i]) && check_ip(x509, addresses[i], 0) != 1) return 0;
    }
    return 1;
}

// The addresses the certificate names besides the loopback ones, so that a
// certificate made again can keep them.
static void read_named_addresses(void *x509, certificate_state *out) {
    // A decoded copy of the extension, owned here and freed at the end. Null when the certificate
    // has no such extension, and the count then stays 0.
    void *names =
        entry<get_ext_d2i_fn>(ROW_X509_GET_EXT_D2I)(x509, NID_SUBJECT_ALT_NAME, nullptr, nullptr);
    if (!names) return;
    int n = entry<sk_num_fn>(ROW_OPENSSL_SK_NUM)(names);
    // Addresses beyond the room in `out` are dropped silently.
    for (int i = 0; i < n && out->address_count < CERTIFICATE_MAX_ADDRESSES; i++) {
        const general_name_head *name = static_cast<const general_name_head *>(
            entry<sk_value_fn>(ROW_OPENSSL_SK_VALUE)(names, i));
        if (!name || name->type != GEN_IPADDR) continue;
        int length = entry<string_length_fn>(ROW_ASN1_STRING_LENGTH)(name->value);
        const unsigned char *bytes = entry<string_data_fn>(ROW_ASN1_STRING_GET0_DATA)(name->value);
        // The text is written straight into the next free slot, and the slot is kept only when the
        // count advances. A loopback address is thus overwritten by the next one, and slots at or
        // past address_count hold nothing meaningful.
        char *text = out->addresses[out->address_count];
        // Four bytes are an IPv4 address and sixteen an IPv6 one; other lengths are skipped.
        if (!bytes || (length != 4 && length != 16) ||
            !inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text, CERTIFICATE_ADDRESS_SIZE))
            continue;
        if (strcmp(text, "127.0.0.1") != 0 && strcmp(text, "::1") != 0) out->address_count++;
    }
    entry<free_fn>(ROW_GENERAL_NAMES_FREE)(names);
}

// Two library objects owned by whoever called load_pair. Either may be null when its text could
// not be read.
struct loaded_pair {
    void *x509;
    void *key;
};

// Reports no failure itself: the caller must test both pointers, and must call free_pair even when
// only one was read.
static void load_pair(const certificate_pem *pem, loaded_pair *pair) {
    pair->x509 = read_pem(pem->certificate, pem->certificate_length, ROW_PEM_READ_BIO_X509);
    pair->key = read_pem(pem->key, pem->key_length, ROW_PEM_READ_BIO_PRIVATEKEY);
}

static void free_pair(loaded_pair *pair) {
    if (pair->x509) entry<free_fn>(ROW_X509_FREE)(pair->x509);
    if (pair->key) entry<free_fn>(ROW_EVP_PKEY_FREE)(pair->key);
    // Clearing the pointers makes a second free_pair on the same pair do nothing.
    memset(pair, 0, sizeof *pair);
}

// A new key and its certificate, filled by the kind's own routine, as PEM.
// `authority` is null for the authority itself.
static int make_pair(const loaded_pair *authority, const char *const *addresses, int count,
                     certificate_pem *out, const char **error_text) {
    // Starting from null pointers lets the failure path below free `out` no matter how far the
    // work got.
    memset(out, 0, sizeof *out);
    void *key = new_p256_key();
    void *x509 = key ? entry<new_fn>(ROW_X509_NEW)() : nullptr;
    int filled = x509 && (authority ? fill_server(x509, key, authority->x509, authority->key,
                                                  addresses, count)
                                    : fill_authority(x509, key));
    int ok = filled && write_pem(x509, key, out);
    // The PEM texts are independent copies by now, so both objects can go on success and failure
    // alike.
    if (x509) entry<free_fn>(ROW_X509_FREE)(x509);
    if (key) entry<free_fn>(ROW_EVP_PKEY_FREE)(key);
    if (!ok) {
        free_certificate_pem(out);
        // The reason is taken from the library's error queue, so the queue must not be emptied
        // before this point. The reason is empty when the failure was not the library's, such as
        // running out of memory in this code.
        log_error(placeholder_connection(nullptr), "cannot make a certificate: %s",
                  tls_error_text());
        *error_text = last_error_text;
    }
    return ok;
}

// ---------------------------------------------------------------- interface

int make_certificate_authority(certificate_pem *out, const char **error_text) {
    // Cleared before the library is loaded, so the caller can pass `out` to free_certificate_pem
    // whatever the result.
    memset(out, 0, sizeof *out);
    if (!load_library(error_text)) return 0;
    return make_pair(nullptr, nullptr, 0, out, error_text);
}

int make_server_certificate(const certificate_pem *authority, const char *const *addresses,
                            int count, certificate_pem *out, const char **error_text) {
    memset(out, 0, sizeof *out);
    if (!load_library(error_text)) return 0;
    loaded_pair issuer;
    // Only that both parts can be read is tested here. Whether the key belongs to the certificate
    // is what examine_certificate finds out.
    load_pair(authority, &issuer);
    int ok = 0;
    if (issuer.x509 && issuer.key) {
        ok = make_pair(&issuer, addresses, count, out, error_text);
    } else {
        log_error(placeholder_connection(nullptr), "%s", "cannot read the certificate authority");
        *error_text = last_error_text;
    }
    free_pair(&issuer);
    // Comes after make_pair has logged its message, which is built from this queue.
    tls_clear_errors();
    return ok;
}

static void read_validity(void *x509, certificate_state *out) {
    const void *not_before = entry<get_fn>(ROW_X509_GETM_NOTBEFORE)(x509);
    // The comparison is negative for a time already reached and 0 for one that cannot be read, so
    // an unreadable start counts as not started.
    out->started = entry<cmp_time_fn>(ROW_X509_CMP_CURRENT_TIME)(not_before) < 0;
    int days = 0, seconds = 0;
    const void *not_after = entry<get_fn>(ROW_X509_GETM_NOTAFTER)(x509);
    // A null start means now, and days and seconds come back with the same sign.
    if (entry<time_diff_fn>(ROW_ASN1_TIME_DIFF)(&days, &seconds, nullptr, not_after) == 1) {
        // Whole days are rounded down, so that an ended certificate gives a negative number. With
        // 36 hours left the result is 1, with 5 hours left 0. One that ended an hour ago has 0
        // days and -3600 seconds, and gives -1 instead of 0.
        out->days_left = days < 0 ? days : seconds < 0 ? -1 : days;
    } else {
        out->days_left = -1;  // an end that cannot be read counts as past
    }
}

// The key must be the certificate's, and the certificate signed as made
// (by itself, or by the issuer's key): a changed byte anywhere fails one.
static int pair_is_whole(const loaded_pair *pair, const certificate_pem *issuer) {
    // Without an issuer the certificate is expected to be signed by its own key. Only the key
    // match and the signature are tested; dates and names are examined separately.
    if (!pair->x509 || !pair->key) return 0;
    if (entry<check_key_fn>(ROW_X509_CHECK_PRIVATE_KEY)(pair->x509, pair->key) != 1) return 0;
    if (!issuer) return entry<check_key_fn>(ROW_X509_VERIFY)(pair->x509, pair->key) == 1;
    void *issuer_x509 =
        read_pem(issuer->certificate, issuer->certificate_length, ROW_PEM_READ_BIO_X509);
    if (!issuer_x509) return 0;
    // This key is part of the issuer's certificate, so that certificate must stay alive until the
    // signature has been checked.
    void *issuer_key = entry<get_fn>(ROW_X509_GET0_PUBKEY)(issuer_x509);
    int ok = issuer_key && entry<check_key_fn>(ROW_X509_VERIFY)(pair->x509, issuer_key) == 1;
    entry<free_fn>(ROW_X509_FREE)(issuer_x509);
    return ok;
}

int examine_certificate(const certificate_pem *pem, const certificate_pem *issuer,
                        const char *const *addresses, int count, certificate_state *out,
                        const char **error_text) {
    // Zero is the answer for a pair that fails: the fields below are filled only after
    // pair_is_whole has passed, so a caller should look at pair_matches first.
    memset(out, 0, sizeof *out);
    if (!load_library(error_text)) return 0;
    loaded_pair pair;
    load_pair(pem, &pair);
    if (pair_is_whole(&pair, issuer)) {
        out->pair_matches = 1;
        // The library uses other nonzero values for weaker signs of an authority, such as an old
        // self-signed certificate without the extension. Only 1 means that the basic constraints
        // say so.
        out->is_authority = entry<pkey_ctx_fn>(ROW_X509_CHECK_CA)(pair.x509) == 1;
        out->names_covered = covers_names(pair.x509, addresses, count);
        read_validity(pair.x509, out);
        read_named_addresses(pair.x509, out);
        fingerprint_text(pair.x509, out->fingerprint);
    }
    free_pair(&pair);
    // A damaged pair leaves the reasons it was refused in the library's
    // queue; they belong to no later call.
    tls_clear_errors();
    // Means that the examination took place, not that the pair is good. The result is 0 only when
    // the library could not be loaded.
    return 1;
}

// Returns the certificate's binary form in memory from malloc, which the caller frees, or null
// with a length of 0. The key in `pem` is not used.
unsigned char *certificate_der(const certificate_pem *pem, size_t *length) {
    *length = 0;
    const char *error_text = nullptr;
    // This function has no way to hand the message on, so the caller learns of the failure from
    // the null alone.
    if (!load_library(&error_text)) return nullptr;
    void *x509 = read_pem(pem->certificate, pem->certificate_length, ROW_PEM_READ_BIO_X509);
    if (!x509) return nullptr;
    i2d_fn encode = entry<i2d_fn>(ROW_I2D_X509);
    // With no output pointer the encoder only reports the size it needs.
    int n = encode(x509, nullptr);
    unsigned char *der = n > 0 ? static_cast<unsigned char *>(malloc((size_t)n)) : nullptr;
    // The encoder moves the pointer it is given past the bytes it writes, so it gets a second one
    // and `der` keeps pointing at the start.
    unsigned char *end = der;
    // A second length that differs from the first is treated as a failure, and the buffer is
    // thrown away.
    if (der && encode(x509, &end) == n) {
        *length = (size_t)n;
    } else {
        free(der);
        der = nullptr;
    }
    entry<free_fn>(ROW_X509_FREE)(x509);
    tls_clear_errors();
    return der;
}

// Works on a pair with one or both texts missing, since free ignores null; make_pair relies on
// that after a partial write. Clearing the structure lets it be freed again or reused.
void free_certificate_pem(certificate_pem *pem) {
    free(pem->certificate);
    free(pem->key);
    memset(pem, 0, sizeof *pem);
}
