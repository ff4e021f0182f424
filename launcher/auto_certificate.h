// -cert=auto: a self-signed certificate kept in the user's cache folder, so
// that the exception a phone's browser was given once stays valid.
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
#define AUTO_CERTIFICATE_FILE "cert.pem"
// Beside the certificate under the name the engine looks for its key.
#define AUTO_CERTIFICATE_KEY_FILE "cert-key.pem"

struct auto_certificate {
    char folder[AUTO_CERTIFICATE_PATH_MAX];
    char certificate_file[AUTO_CERTIFICATE_PATH_MAX];
    char key_file[AUTO_CERTIFICATE_PATH_MAX];
    char fingerprint[CERTIFICATE_FINGERPRINT_SIZE];
    int made;  // 1: made now; 0: the one from an earlier start
};

// The pair in the cache folder, reused when it is whole, names localhost,
// 127.0.0.1 and every address given, and has more than 30 days left;
// otherwise made again. A damaged pair is never kept. 1, or 0 with the
// reason (for an "ERROR: " line) in `error`.
int prepare_auto_certificate(const char *const *addresses, int count, auto_certificate *out,
                             char *error, size_t error_size);

#endif
