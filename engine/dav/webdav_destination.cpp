// The Destination header: an absolute URL of this server or an absolute
// path, percent-decoded and cleaned as request targets are, and mapped
// under the document root as they are. Whatever would climb out of the
// folder it names, reach another server or a password file is refused,
// never quietly repaired into some other place to write.
#include <stdlib.h>
#include <string.h>

#include "dav/webdav_destination.h"
#include "core/internal.h"
#include "serve/path_mapping.h"
#include "http/host_check.h"
#include "core/file_access.h"
#include "http/output.h"
#include "auth/secrets.h"
#include "core/text.h"
#include "dav/webdav.h"
#include "dav/write_gate.h"

namespace {

// A destination's encoded form is at most three bytes per byte of a path
// that fits, plus a scheme and an authority.
enum { DESTINATION_TEXT_SIZE = 3 * QV_PATH_MAX + 512 };

// Splits "host[:port]" (the host may be a bracketed IPv6 address); -1 for a
// port that is no number from 1 to 65535.
int split_authority(const char *text, size_t length, int default_port, size_t *host_length) {
    size_t colon = length;
    for (size_t i = length; i > 0; i--) {
        if (text[i - 1] == ']') break;
        if (text[i - 1] == ':') {
            colon = i - 1;
            break;
        }
    }
    *host_length = colon;
    if (colon == length) return default_port;
    if (colon + 1 == length) return default_port;  // "host:" means the default
    int port = 0;
    for (size_t i = colon + 1; i < length; i++) {
        if (text[i] < '0' || text[i] > '9' || port > 65535) return -1;
        port = port * 10 + (text[i] - '0');
    }
    return port >= 1 && port <= 65535 ? port : -1;
}

// Whether some component of the path is "..", with either slash counting
// as a separator.
int climbs(const char *path) {
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/' || *p == '\\') p++;
        const char *end = p;
        while (*end != '\0' && *end != '/' && *end != '\\') end++;
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return 1;
        p = end;
    }
    return 0;
}

// Whether the URL's authority names this server as the client reached it:
// the host of its Host header (else the address it connected to), with the
// port of that header, or the port the connection came in on when the
// header gives none.
int names_this_server(connection *conn, const char *authority, size_t length, int default_port) {
    char address[64];
    learn_local_address(conn);
    inet_ntop(AF_INET, &conn->peer.local_address.sin_addr, address, sizeof address);
    int local_port = ntohs(conn->peer.local_address.sin_port);
    const char *host = find_header_value(&conn->request, "Host");
    if (host == nullptr) host = address;
    size_t host_length = strlen(host);
    if (same_authority(authority, length, default_port, host, host_length, default_port)) return 1;
    size_t name_length;
    if (split_authority(host, host_length, 0, &name_length) != 0) return 0;  // it gave a port
    char with_port[1100];
    int n = snprintf(with_port, sizeof with_port, "%.*s:%d", (int)name_length, host, local_port);
    return n > 0 && (size_t)n < sizeof with_port &&
           same_authority(authority, length, default_port, with_port, (size_t)n, default_port);
}

// The path part of the destination, or null when the text is no absolute
// URL of this server nor an absolute path (the refusal has been sent).
const char *path_part(connection *conn, const char *text) {
    int tls = conn->peer.is_tls ? 1 : 0;
    size_t scheme = 0;
    int url_tls = 0;
    if (ascii_ncasecmp(text, "http://", 7) == 0) {
        scheme = 7;
    } else if (ascii_ncasecmp(text, "https://", 8) == 0) {
        scheme = 8;
        url_tls = 1;
    }
    if (scheme == 0) {
        // A path, but not "//host/...", which names a server.
        if (text[0] != '/' || text[1] == '/') {
            refuse_request(conn, 400, "Destination must be an absolute URL or path");
            return nullptr;
        }
        return text;
    }
    const char *authority = text + scheme;
    size_t length = strcspn(authority, "/?#");
    if (url_tls != tls || !names_this_server(conn, authority, length, tls ? 443 : 80)) {
        refuse_request(conn, 502, "Destination is on another server");
        return nullptr;
    }
    const char *path = authority + length;
    return *path == '/' ? path : "/";
}

}  // namespace

int same_authority(const char *a, size_t a_length, int a_default_port, const char *b,
                   size_t b_length, int b_default_port) {
    size_t a_host, b_host;
    int a_port = split_authority(a, a_length, a_default_port, &a_host);
    int b_port = split_authority(b, b_length, b_default_port, &b_host);
    if (a_port < 0 || b_port < 0 || a_port != b_port || a_host != b_host || a_host == 0) return 0;
    for (size_t i = 0; i < a_host; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x <= 0x20 || x == '@') return 0;  // user names and blanks name nothing we are
        if (ascii_fold(x) != ascii_fold(y)) return 0;
    }
    return 1;
}

int read_destination(connection *conn, dav_destination *destination) {
    memset(destination, 0, sizeof *destination);
    const char *header = find_header_value(&conn->request, "Destination");
    if (header == nullptr || header[0] == '\0')
        return refuse_request(conn, 400, "Destination required");
    if (strlen(header) >= DESTINATION_TEXT_SIZE)
        return refuse_request(conn, 400, "Destination too long");
    const char *path = path_part(conn, header);
    if (path == nullptr) return 0;

    // The query and fragment are no part of the place named.
    size_t length = strcspn(path, "?#");
    if (length >= sizeof destination->uri) return refuse_request(conn, 400, "Destination too long");
    char *uri = destination->uri;
    memcpy(uri, path, length);
    uri[length] = '\0';
    int decoded = decode_url_escapes(uri, (int)length, uri, (int)length + 1, 0);
    // An escaped zero byte would cut the name short: the file written would
    // not be the one the client named.
    if (decoded < 0 || strlen(uri) != (size_t)decoded)
        return refuse_request(conn, 400, "Destination holds a zero byte");
    if (climbs(uri)) return refuse_request(conn, 403, "Destination climbs out of its folder");
    clean_uri_path(uri);
    if (uri[0] != '/')
        return refuse_request(conn, 400, "Destination must be an absolute URL or path");

    list_item folder;
    if (!map_uri_path(conn, uri, destination->path, &folder))
        return refuse_request(conn, 403, "Destination does not map inside the served folder");
    cut_trailing_separators(destination->path);
    destination->base = served_base(folder.ptr, folder.len, destination->path, uri);
    if (path_has_denied_component(conn, uri)) return refuse_request(conn, 403, "");
    destination->exists = query_file_info(conn, destination->path, &destination->info);
    // What stands at the destination is removed by the copy or move that
    // replaces it, so it meets the gate of a removal.
    if (refuse_write_target(conn, destination->path, folder, destination->exists)) return 0;
    if (refuse_hidden_target(conn, destination->path)) return 0;
    return 1;
}
