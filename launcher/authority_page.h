// The local authority of -cert=auto for a phone to fetch and trust: its
// certificate and a page that says how, served from memory.
#ifndef QV_AUTHORITY_PAGE_H
#define QV_AUTHORITY_PAGE_H

#include <stddef.h>

#include "qorvex_engine.h"

#define AUTHORITY_CERTIFICATE_URI "/qorvextestingserver-ca.crt"
#define AUTHORITY_PAGE_URI "/qorvextestingserver-ca"

// Makes both answers exist; `der` stays the caller's and must outlive the
// server. Without a call neither path is served from memory.
void set_authority_page(const unsigned char *der, size_t der_length, const char *fingerprint);
// A file_content_hook: the certificate or the page, or null for any other path.
const char *authority_responder(connection *conn, const char *path, size_t *out_length);
// The engine options that give both answers their types, and let a phone
// that does not trust the authority yet fetch them in plain HTTP on the TLS
// port.
extern const char authority_mime_types[];
extern const char authority_plain_uris[];

#endif
