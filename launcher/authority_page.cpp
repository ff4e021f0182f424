// A phone cannot trust a certificate it cannot get: the authority is served
// at a fixed path, in plain HTTP too (before the phone trusts anything), with
// a page that says where each system keeps the switch that trusts it.
#include "authority_page.h"

#include <stdio.h>
#include <string.h>

// Builds the trust page once and answers two fixed request paths from memory. set_authority_page
// fills the file's shared state, and the launcher calls it before it starts the engine, since
// nothing here locks that state. After that authority_responder only reads it, called through
// launcher_content once the stylesheet responder has returned null. The two strings below are
// handed to the engine as options only with -cert=auto.
const char authority_mime_types[] =
    "qorvextestingserver-ca.crt=application/x-x509-ca-cert,"
    "qorvextestingserver-ca=text/html; charset=utf-8";
// The names in the type list above are these paths without their leading slash, spelled out by
// hand, so a changed path must be changed there too.
const char authority_plain_uris[] = AUTHORITY_CERTIFICATE_URI "," AUTHORITY_PAGE_URI;

namespace {

// Borrowed, not copied; null until set_authority_page runs, which turns off both answers.
const unsigned char *authority_der = nullptr;
size_t authority_der_length = 0;
char page[4096];
size_t page_length = 0;

// Used as a printf format with the fingerprint as its one argument, so a literal percent sign
// added to the text must be doubled.
const char page_format[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Trust this test server</title>\n</head>\n<body>\n"
    "<h1>Trust this test server</h1>\n"
    "<p>Install its local certificate authority once on each device; every later start "
    "of the server is then trusted over https, and pages get what needs a secure context "
    "(service workers, camera, clipboard). The authority vouches only for localhost and "
    "local-network addresses.</p>\n"
    "<p><a href=\"" AUTHORITY_CERTIFICATE_URI
    "\">Download the certificate</a></p>\n"
    "<p>Its SHA-256 fingerprint, which must match the one the server printed:<br>\n"
    "<code>%s</code></p>\n"
    "<h2>Android</h2>\n<p>Open the downloaded file, or: Settings, Security (or Security and "
    "privacy), More security settings, Encryption and credentials, Install a certificate, "
    "CA certificate. Confirm the warning and pick the file.</p>\n"
    "<h2>iPhone and iPad</h2>\n<p>Open the download link in Safari and allow the profile. "
    "Then Settings, General, VPN and Device Management: install the downloaded profile. "
    "Then Settings, General, About, Certificate Trust Settings: switch on full trust for "
    "\"qorvextestingserver local authority\".</p>\n"
    "<h2>Desktop browsers</h2>\n<p>Chrome, Edge: Settings, Privacy and security, Security, "
    "Manage certificates, Authorities (or the system's store), Import, and trust it for "
    "websites. Firefox: Settings, Privacy and Security, Certificates, View Certificates, "
    "Authorities, Import, and tick \"Trust this CA to identify websites\". macOS: open the "
    "file in Keychain Access and set it to Always Trust. Linux tools: "
    "<code>curl --cacert ca.pem</code>.</p>\n"
    "<p>To stop trusting it, remove it in the same place.</p>\n</body>\n</html>\n";

}  // namespace

void set_authority_page(const unsigned char *der, size_t der_length, const char *fingerprint) {
    authority_der = der;
    authority_der_length = der_length;
    int n = snprintf(page, sizeof page, page_format, fingerprint);
    // snprintf returns the length the whole text needs: 4095 still fits beside the final zero,
    // while 4096 or more means a cut page. The length then stays 0 and the page is not served,
    // though the certificate still is.
    page_length = n > 0 && (size_t)n < sizeof page ? (size_t)n : 0;
}

const char *authority_responder(connection *conn, const char *path, size_t *out_length) {
    if (!conn || !path || !authority_der) return nullptr;
    const request_record *request = qv_get_request_record(conn);
    // The page's path is a prefix of the certificate's, so whole paths are compared; index 1 skips
    // the slash, as the mapped path may use another separator.
    if (!request || !request->uri) return nullptr;
    // The mapped path ends in the name whichever folder is served; the
    // request's own path decides.
    if (strcmp(request->uri, AUTHORITY_CERTIFICATE_URI) == 0 &&
        strstr(path, &AUTHORITY_CERTIFICATE_URI[1])) {
        // DER is binary and may hold zero bytes, so the length must go with the pointer.
        if (out_length) *out_length = authority_der_length;
        return reinterpret_cast<const char *>(authority_der);
    }
    if (strcmp(request->uri, AUTHORITY_PAGE_URI) == 0 && page_length &&
        strstr(path, &AUTHORITY_PAGE_URI[1])) {
        if (out_length) *out_length = page_length;
        return page;
    }
    return nullptr;
}
