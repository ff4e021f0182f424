// -cert=auto: a local authority and the server certificate it issues, kept
// in the user's cache folder, so that a phone that trusted the authority
// once trusts every later start.
#ifndef QV_AUTO_CERTIFICATE_H
#define QV_AUTO_CERTIFICATE_H

#include <stddef.h>

#include "tls_certificate.h"

enum {
    AUTO_CERTIFICATE_PATH_MAX = 4096,
    // Made again when it would end within this many days.
    AUTO_CERTIFICATE_RENEW_DAYS = 30,
};

#define AUTO_CERTIFICATE_FOLDER "qorvextestingserver"
// NAME.pem and NAME-key.pem: the names the engine pairs.
#define AUTO_CERTIFICATE_STEM "cert"
#define AUTO_AUTHORITY_STEM "ca"

struct auto_certificate_file {
    char certificate_file[AUTO_CERTIFICATE_PATH_MAX];
    char key_file[AUTO_CERTIFICATE_PATH_MAX];
    char base[AUTO_CERTIFICATE_PATH_MAX];  // the folder and the stem
    // A pair made now, waiting under these names for keep or drop.
    char pending[AUTO_CERTIFICATE_PATH_MAX + 32];
    char pending_key[AUTO_CERTIFICATE_PATH_MAX + 32];
    int is_pending;
};

struct auto_certificate {
    char folder[AUTO_CERTIFICATE_PATH_MAX];
    auto_certificate_file authority;
    auto_certificate_file server;
    // The certificate the engine is to load: the kept one, or the one made now.
    char serve_file[AUTO_CERTIFICATE_PATH_MAX + 32];
    char fingerprint[CERTIFICATE_FINGERPRINT_SIZE];  // the authority's
    unsigned char *authority_der;                    // for a phone to fetch
    size_t authority_der_length;
    int made;  // 1: a pair was made now; 0: both are from an earlier start
};

// The authority in the cache folder (ca.pem, ca-key.pem), reused while it
// is whole and has more than 30 days left, otherwise made; and the server
// pair (cert.pem, cert-key.pem) it issued, reused when it is whole, names
// localhost, 127.0.0.1, ::1 and every address given that the authority may
// name, and has more than 30 days left; otherwise made again, keeping the
// addresses the old one named. What is made is written beside its place
// until keep_auto_certificate (after the server holds its port) or
// drop_auto_certificate (a failed start). 1, or 0 with the reason (for an
// "ERROR: " line) in `error`.
int prepare_auto_certificate(const char *const *addresses, int count, auto_certificate *out,
                             char *error, size_t error_size);
int keep_auto_certificate(auto_certificate *a, char *error, size_t error_size);
void drop_auto_certificate(auto_certificate *a);

#endif
