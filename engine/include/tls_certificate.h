// A local certificate authority and the server certificates it issues,
// made and examined through the run-time TLS binding: a phone trusts the
// authority once, and every server certificate made later is trusted with it.
#ifndef QV_TLS_CERTIFICATE_H
#define QV_TLS_CERTIFICATE_H

#include <stddef.h>

enum {
    // "AB:CD:...": 32 bytes as 95 characters, and the terminator.
    CERTIFICATE_FINGERPRINT_SIZE = 96,
    // Browsers refuse server certificates that are valid for longer.
    CERTIFICATE_MAX_DAYS = 397,
    // Ten years: the authority is trusted once on each device.
    AUTHORITY_DAYS = 3650,
    CERTIFICATE_MAX_ADDRESSES = 64,
    CERTIFICATE_ADDRESS_SIZE = 46,  // an IPv6 text and its terminator
};

// A certificate and its private key in PEM form: heap texts, freed with
// free_certificate_pem.
struct certificate_pem {
    char *certificate;
    size_t certificate_length;
    char *key;
    size_t key_length;
};

struct certificate_state {
    int pair_matches;   // both texts parse, the key is the certificate's, its signature holds
    int is_authority;   // a CA certificate that may issue others
    int names_covered;  // localhost, 127.0.0.1, ::1 and every address asked about
    int started;        // its validity has begun
    long days_left;     // whole days until it ends (negative once ended)
    char fingerprint[CERTIFICATE_FINGERPRINT_SIZE];  // SHA-256 of the certificate
    // The addresses it names besides 127.0.0.1 and ::1.
    int address_count;
    char addresses[CERTIFICATE_MAX_ADDRESSES][CERTIFICATE_ADDRESS_SIZE];
};

// A new EC P-256 key and a self-signed authority for it (SHA-256, CA:TRUE
// with path length 0, name constraints that permit localhost and the
// loopback, private and link-local addresses only), valid from a day ago
// for AUTHORITY_DAYS days. 1, or 0 with the reason in *error_text.
int make_certificate_authority(certificate_pem *out, const char **error_text);
// A new EC P-256 key and a server certificate for it issued by `authority`,
// naming localhost, 127.0.0.1, ::1 and those of the given addresses that
// the authority may name, valid from a day ago for CERTIFICATE_MAX_DAYS days.
int make_server_certificate(const certificate_pem *authority, const char *const *addresses,
                            int count, certificate_pem *out, const char **error_text);
// 1 when the authority's name constraints permit the address (IPv4 or IPv6
// text).
int authority_may_name(const char *address);
// What the pair is, asked about the given addresses (those the authority
// may not name are not asked about); with `issuer` null it must be
// self-signed, otherwise signed by the issuer's key. 1 when it could be
// examined (a damaged pair is not a failure: pair_matches is 0 then); 0
// when the library cannot be used, with the reason in *error_text.
int examine_certificate(const certificate_pem *pem, const certificate_pem *issuer,
                        const char *const *addresses, int count, certificate_state *out,
                        const char **error_text);
// The certificate in DER form on the heap (free() it), or null.
unsigned char *certificate_der(const certificate_pem *pem, size_t *length);
void free_certificate_pem(certificate_pem *pem);

#endif
