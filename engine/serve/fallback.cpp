// The fallback file: checked once at start, looked up again for each use
// (it may be rebuilt while the server runs).
#include <stdio.h>
#include <string.h>

#include "serve/fallback.h"
#include "serve/path_mapping.h"
#include "core/file_access.h"
#include "core/logging.h"
#include "http/negotiation.h"

static int is_separator(char c) { return c == '/' || c == '\\'; }

// The fallback text without its leading separators ("/index.html" and
// "index.html" name the same file).
static const char *relative_part(const char *text) {
    while (is_separator(*text)) text++;
    return text;
}

// A component of dots and blanks with two dots or more: ".." everywhere,
// and on Windows also "..." and ".. ", which it reads as "..".
static int is_climbing_component(const char *name, const char *end) {
    int dots = 0;
    for (const char *p = name; p < end; p++) {
        if (*p != '.' && *p != ' ') return 0;
        dots += *p == '.';
    }
    return dots >= 2;
}

// Whether a step could lead out of the document root.
static int climbs_out(const char *relative) {
    for (const char *p = relative; *p != '\0';) {
        const char *end = p;
        while (*end != '\0' && !is_separator(*end)) end++;
        if (is_climbing_component(p, end)) return 1;
        p = *end != '\0' ? end + 1 : end;
    }
    return 0;
}

// root + "/" + the relative part; 0 when it does not fit a mapped path.
static int fallback_path(const server_context *server, char *path) {
    const char *root = get_option(server, DOCUMENT_ROOT);
    const char *relative = relative_part(get_option(server, FALLBACK_FILE));
    if (root == nullptr) return 0;
    int n = snprintf(path, QV_PATH_MAX - 1, "%s/%s", root, relative);
    return n >= 0 && n <= QV_PATH_MAX - 2;
}

int check_fallback_file(server_context *server) {
    const char *value = get_option(server, FALLBACK_FILE);
    if (value == nullptr) return 1;
    connection *log_conn = placeholder_connection(server);
    const char *relative = relative_part(value);
    if (relative[0] == '\0' || climbs_out(relative)) {
        log_error(log_conn, "fallback file %s: not a file inside the document root", value);
        return 0;
    }
    char path[QV_PATH_MAX];
    file_info info;
    if (!fallback_path(server, path) || !query_file_info(log_conn, path, &info)) {
        log_error(log_conn, "fallback file %s: no such file in the document root", value);
        return 0;
    }
    if (info.is_directory || is_hidden_path(log_conn, path)) {
        log_error(log_conn, "fallback file %s: not a file that the server sends", value);
        return 0;
    }
    return 1;
}

int fallback_applies(connection *conn) {
    const char *method = conn->request.method;
    if (get_option(conn->server, FALLBACK_FILE) == nullptr || method == nullptr) return 0;
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) return 0;
    return accepts_html(&conn->request);
}

int map_fallback_file(connection *conn, char *path, file_info *info) {
    memset(info, 0, sizeof *info);
    if (!fallback_path(conn->server, path) || !query_file_info(conn, path, info)) return 0;
    return !info->is_directory && !is_hidden_path(conn, path);
}
