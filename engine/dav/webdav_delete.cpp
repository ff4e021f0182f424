// DELETE: removes a file, or a folder with everything in it.
#include <errno.h>

#include "dav/webdav_delete.h"
#include "http/request_body.h"
#include "core/internal.h"
#include "core/file_access.h"
#include "http/output.h"
#include "dav/webdav.h"
#include "dav/webdav_tree.h"

void handle_delete_request(connection *conn, const char *path) {
    // A DELETE body is never read; it must not pass for another request.
    close_if_body_unread(conn);
    if (refuse_password_file(conn, path) || refuse_hidden_target(conn, path)) return;
    file_info info = {};
    if (query_file_info(conn, path, &info) && info.is_directory && !platform_is_link(path)) {
        // A folder goes with everything in it, unless it holds what no
        // request may remove on its own: a password file, a secret file or
        // a name that no request reaches.
        if (tree_holds(conn, path, HOLDS_PASSWORD_FILE | HOLDS_SECRET_FILE | HOLDS_DENIED_NAME)) {
            send_error_page(conn, 403, "Forbidden", "%s", "");
            return;
        }
    }
    if (remove_tree(path, write_base_of(conn, path)) == 0) {
        // Success is an error page with status 200 (body "Error 200: OK" and
        // a line feed) rather than an empty 204, as this server has always
        // answered; its Content-Length lets a kept connection go on.
        send_error_page(conn, 200, "OK", "%s", "");
        return;
    }
    // Nothing there is 404, as WebDAV clients expect to tell "already gone"
    // from a failure.
    int missing = errno == ENOENT;
    char error[DAV_ERROR_TEXT_SIZE];
    copy_error_text(error);
    if (missing)
        send_error_page(conn, 404, "Not Found", "remove(%s): %s", path, error);
    else
        send_error_page(conn, 500, "Internal Server Error", "remove(%s): %s", path, error);
}
