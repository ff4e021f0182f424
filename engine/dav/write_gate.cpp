// Writes stay inside the served folder. Reads keep following links (a local
// server serves linked folders on purpose), but a writer must not reach a
// file outside through one, nor create folders there, nor replace the
// password file that a harmless-named link leads to.
#include <string.h>

#include "dav/write_gate.h"
#include "http/request_body.h"
#include "auth/digest.h"
#include "http/output.h"
#include "auth/secrets.h"
#include "core/text.h"

namespace {

// The two paths name the same place, compared as the file system compares
// names.
int same_path(const char *a, const char *b) { return path_name_is(a, strlen(a), b); }

// The path as the system would reach it: the longest leading part that
// exists, resolved, followed by the rest as given. *whole says whether the
// path itself exists. 0 when no part resolves or the result does not fit.
int resolved_form(const char *path, char out[QV_PATH_MAX], int *whole) {
    char part[QV_PATH_MAX];
    bounded_copy(part, sizeof part, path);
    // A trailing separator (a PUT of "dir/") names the folder itself.
    size_t length = cut_trailing_separators(part);
    *whole = 1;
    while (!platform_real_path(part, out, QV_PATH_MAX)) {
        *whole = 0;
        size_t before = length;
        while (length > 0 && !platform_is_separator(part[length - 1])) length--;
        while (length > 1 && platform_is_separator(part[length - 1])) length--;
        if (length == 0 || length == before) return 0;
        part[length] = '\0';
    }
    const char *rest = path + length;
    while (platform_is_separator(*rest)) rest++;
    if (*whole || *rest == '\0') return 1;
    size_t used = strlen(out);
    int needs_separator = used > 0 && !platform_is_separator(out[used - 1]);
    size_t rest_length = strlen(rest);
    if (used + needs_separator + rest_length >= QV_PATH_MAX) return 0;
    if (needs_separator) out[used++] = QV_PATH_SEPARATOR;
    memcpy(out + used, rest, rest_length + 1);
    return 1;
}

struct secret_search {
    const char *target;  // resolved form of the write target
};

int is_named_secret(const char *name, void *data) {
    const secret_search *search = static_cast<const secret_search *>(data);
    char resolved[QV_PATH_MAX];
    int whole;
    return resolved_form(name, resolved, &whole) && same_path(resolved, search->target);
}

}  // namespace

int path_lies_inside(const char *real, const char *folder) {
    size_t length = strlen(folder);
    if (!path_has_prefix(real, folder, length)) return 0;
    return real[length] == '\0' || platform_is_separator(real[length]) ||
           (length > 0 && platform_is_separator(folder[length - 1]));
}

int refuse_write_target(connection *conn, const char *path, list_item folder, int deleting) {
    char given[QV_PATH_MAX], base[QV_PATH_MAX], target[QV_PATH_MAX];
    // "x.htpasswd/" names x.htpasswd too (a PUT or MKCOL would make the folder).
    bounded_copy(given, sizeof given, path);
    cut_trailing_separators(given);
    if (is_password_file(given, 1)) return refuse_forbidden(conn);
    bounded_format(conn, given, sizeof given, "%.*s", folder.len, folder.ptr ? folder.ptr : "");
    int whole;
    if (!platform_real_path(given[0] != '\0' ? given : ".", base, sizeof base))
        return refuse_forbidden(conn);
    if (!resolved_form(path, target, &whole) || !path_lies_inside(target, base))
        return refuse_forbidden(conn);
    if (whole && deleting && same_path(target, base)) return refuse_forbidden(conn);
    // Writes go only where a walk from the served folder that follows no
    // link leads: the folder that resolves inside now may be a link later.
    size_t from = folder.ptr != nullptr && strncmp(path, folder.ptr, (size_t)folder.len) == 0
                      ? (size_t)folder.len
                      : strlen(path);
    if (platform_folders_are_real(path, from) == 0) return refuse_forbidden(conn);
    // A link that leads nowhere would have the write create its target,
    // wherever that is; removing such a link removes only the link.
    if (!whole && !deleting && platform_is_link(path)) return refuse_forbidden(conn);
    if (whole && is_password_file(target, 1)) return refuse_forbidden(conn);
    secret_search search = {target};
    if (for_each_secret_name(conn, is_named_secret, &search)) return refuse_forbidden(conn);
    if (whole) {
        file_info info = {};
        if (platform_file_status(target, &info) && is_secret_file(conn, target, &info))
            return refuse_forbidden(conn);
    }
    return 0;
}
