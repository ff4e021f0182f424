// From a request's uri to the file-system path it names, and which paths
// are never served.
#include <stdlib.h>
#include <string.h>

#include "serve/path_mapping.h"
#include "core/context.h"
#include "auth/digest.h"
#include "core/file_access.h"
#include "http/output.h"
#include "core/text.h"

// A mapped path holds at most this many bytes; one byte of the buffer stays
// spare because every formatting into it is bounded one short of its size.
enum { PATH_FORMAT_SIZE = QV_PATH_MAX - 1, MAX_MAPPED_PATH = PATH_FORMAT_SIZE - 1 };

// Both slashes on every build: a request path is cleaned the same way
// wherever the server runs, and a backslash must not climb on Windows.
static int is_slash_or_backslash(char c) { return c == '/' || c == '\\'; }

// Length of the component at `name` as the file system reads it. Windows
// drops trailing dots and blanks, so "a.txt." and "a.txt " open "a.txt";
// elsewhere only a lone "." names nothing of its own.
static size_t meaningful_length(const char *name, size_t length) {
    if (!QV_NAMES_DROP_TRAILING_DOTS) return length == 1 && name[0] == '.' ? 0 : length;
    while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) length--;
    return length;
}

// Rewrites every component as the file system reads it and drops those that
// name nothing of their own ("/./x" is "/x"; on Windows "/a./x" is "/a/x"
// and a backslash is a '/'), so that every spelling of one file is the one
// path that the gates see.
static void drop_empty_components(char *path) {
    const char *in = path;
    char *out = path;
    while (*in != '\0') {
        if (platform_is_separator(*in)) {
            *out++ = '/';
            in++;
            continue;
        }
        const char *end = in;
        while (*end != '\0' && !platform_is_separator(*end)) end++;
        size_t kept = meaningful_length(in, (size_t)(end - in));
        if (kept == 0) {
            // Dropped with the separator after it: no run of separators.
            in = *end != '\0' ? end + 1 : end;
            continue;
        }
        memmove(out, in, kept);
        out += kept;
        in = end;
    }
    *out = '\0';
}

void clean_uri_path(char *target) {
    const char *in = target;
    char *out = target;
    while (*in != '\0') {
        char c = *in++;
        *out++ = c;
        if (!is_slash_or_backslash(c)) continue;
        // Deleting a ".." component (instead of resolving it) means no
        // sequence of steps can climb above the start of the path. Only the
        // whole component goes: "..name" and "..." are names of their own.
        for (;;) {
            if (is_slash_or_backslash(*in)) {
                in++;
            } else if (in[0] == '.' && in[1] == '.' &&
                       (in[2] == '\0' || is_slash_or_backslash(in[2]))) {
                in += 2;
            } else {
                break;
            }
        }
    }
    *out = '\0';
    drop_empty_components(target);
}

static int matches(const char *pattern, const char *subject) {
    return pattern != nullptr && pattern_match_length(pattern, (int)strlen(pattern), subject) > 0;
}

// For patterns that guard paths: names compare as the file system compares
// them.
static int matches_path(const char *pattern, const char *path) {
    return pattern != nullptr && path_pattern_match_length(pattern, (int)strlen(pattern), path) > 0;
}

// Whether a ".." component stands in the path from the component that holds
// position `from` on.
static int climbs_from(const char *path, size_t from) {
    const char *p = path + from;
    while (p > path && !platform_is_separator(p[-1])) p--;
    while (*p != '\0') {
        const char *end = p;
        while (*end != '\0' && !platform_is_separator(*end)) end++;
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return 1;
        p = *end != '\0' ? end + 1 : end;
    }
    return 0;
}

// Formats head and tail into path. A text too long for the buffer is still
// formatted (so the cut is logged) but reported as not fitting: a cut path
// may name some other file, and must never be examined.
static int format_mapped_path(connection *conn, char *path, const char *head, size_t head_length,
                              const char *tail) {
    size_t needed = head_length + strlen(tail);
    bounded_format(conn, path, PATH_FORMAT_SIZE, "%.*s%s", (int)head_length, head, tail);
    return needed <= MAX_MAPPED_PATH;
}

// An item matches whole components only: /assets must not take
// "/assets../x" and hand the target folder a name that climbs out of it.
static int ends_at_component(const char *uri, int matched) {
    return uri[matched] == '\0' || uri[matched] == '/' || uri[matched - 1] == '/';
}

// The rewrite target of the first url_rewrite_patterns item that matches,
// into path; -1 when none matches, else whether the result may be used: it
// must fit, and what the request added must not climb out of the folder.
static int apply_url_rewrite(connection *conn, const char *uri, char *path, list_item *folder) {
    const char *list = get_option(conn->server, URL_REWRITE_PATTERNS);
    list_item item, value;
    while ((list = next_list_item(list, &item, &value)) != nullptr) {
        int matched = pattern_match_length(item.ptr, item.len, uri);
        if (matched <= 0 || !ends_at_component(uri, matched)) continue;
        const char *dir = value.ptr != nullptr ? value.ptr : "";
        folder->ptr = dir;
        folder->len = value.len;
        if (!format_mapped_path(conn, path, dir, (size_t)value.len, uri + matched)) return 0;
        return !climbs_from(path, (size_t)value.len);
    }
    return -1;
}

// Serves /x.php/more from /x.php when the script pattern names the cut path.
static int cut_at_script_prefix(connection *conn, char *path, file_info *info) {
    const char *cgi = get_option(conn->server, CGI_PATTERN);
    size_t length = strlen(path);
    if (cgi == nullptr || cgi[0] == '\0' || length < 3) return 0;
    for (char *p = path + length - 1; p >= path + 2; p--) {
        if (*p != '/') continue;
        *p = '\0';
        if (matches(cgi, path) && query_file_info(conn, path, info)) return 1;
        *p = '/';
    }
    return 0;
}

int map_uri_path(connection *conn, const char *uri, char *path, list_item *folder) {
    const char *root = get_option(conn->server, DOCUMENT_ROOT);
    if (root == nullptr) root = "";
    folder->ptr = root;
    folder->len = (int)strlen(root);
    int fits = format_mapped_path(conn, path, root, strlen(root), uri);
    int rewritten = apply_url_rewrite(conn, uri, path, folder);
    if (rewritten >= 0) fits = rewritten;
    // Every gate after this goes by the names in the path.
    if (fits && !platform_names_are_long(path, (size_t)folder->len)) {
        memset(path, 0, QV_PATH_MAX);
        return 0;
    }
    return fits;
}

int map_uri_checked(connection *conn, char *path, file_info *info, list_item *folder) {
    memset(info, 0, sizeof *info);
    if (!map_uri_path(conn, conn->request.uri, path, folder)) return 0;
    if (query_file_info(conn, path, info)) return 1;
    if (!cut_at_script_prefix(conn, path, info)) memset(info, 0, sizeof *info);
    return 1;
}

int is_hidden_path(connection *conn, const char *path) {
    if (is_password_file(path, FILE_NAME_PATTERN_FLAGS & PATTERN_FOLD_CASE)) return 1;
    return matches_path(get_option(conn->server, HIDE_FILES_PATTERNS), path);
}

int find_index_file(connection *conn, char *path, file_info *info) {
    size_t slash = strlen(path);
    while (slash > 0 && path[slash - 1] == '/') slash--;
    if (slash + 2 > QV_PATH_MAX) {
        path[slash] = '\0';
        return 0;
    }
    path[slash] = '/';
    const char *list = get_option(conn->server, INDEX_FILES);
    list_item name;
    while ((list = next_list_item(list, &name, nullptr)) != nullptr) {
        // An empty name would probe the folder itself, and a folder cannot
        // be sent as a file; a name that does not fit is never cut.
        if (name.len <= 0 || slash + 1 + (size_t)name.len + 1 > QV_PATH_MAX) continue;
        memcpy(path + slash + 1, name.ptr, (size_t)name.len);
        path[slash + 1 + name.len] = '\0';
        if (query_file_info(conn, path, info) && !info->is_directory) return 1;
    }
    path[slash] = '\0';
    memset(info, 0, sizeof *info);
    return 0;
}
