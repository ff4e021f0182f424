// Self-signed server certificates, made and examined through the run-time
// TLS binding: for a test server that a browser on another device trusts by
// an exception (or by the certificate itself, handed to it as a CA).
#ifndef QV_TLS_CERTIFICATE_H
#define QV_TLS_CERTIFICATE_H

#include <stddef.h>

enum {
    // "AB:CD:...": 32 bytes as 95 characters, and the terminator.
    CERTIFICATE_FINGERPRINT_SIZE = 96,
    // Browsers refuse server certificates that are valid for longer.
    CERTIFICATE_MAX_DAYS = 397,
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
    int pair_matches;   // both texts parse, and the key is the certificate's
    int names_covered;  // localhost, 127.0.0.1 and every address asked about
    int started;        // its validity has begun
    long days_left;     // whole days until it ends (negative once ended)
    char fingerprint[CERTIFICATE_FINGERPRINT_SIZE];  // SHA-256 of the certificate
};

// A new EC P-256 key and a certificate for it, self-signed with SHA-256,
// naming localhost, 127.0.0.1 and the given IPv4 addresses, valid from a day
// ago for CERTIFICATE_MAX_DAYS days in all, with the constraints and uses of
// a server certificate. 1, or 0 with the reason in *error_text.
int make_self_signed_certificate(const char *const *addresses, int count, certificate_pem *out,
                                 const char **error_text);
// What the pair is, asked about the given addresses. 1 when it could be
// examined (a damaged pair is not a failure: pair_matches is 0 then); 0
// when the library cannot be used, with the reason in *error_text.
int examine_certificate(const certificate_pem *pem, const char *const *addresses, int count,
                        certificate_state *out, const char **error_text);
void free_certificate_pem(certificate_pem *pem);

#endif
