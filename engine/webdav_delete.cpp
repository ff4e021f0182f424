// DELETE: removes a file (or an empty folder where the system allows it).
#include "webdav_delete.h"
#include "internal.h"
#include "output.h"
#include "webdav.h"

void handle_delete_request(connection *conn, const char *path) {
    // A DELETE body is never read; it must not pass for another request.
    close_if_body_unread(conn);
    if (refuse_password_file(conn, path)) return;
    if (platform_remove(path) == 0) {
        // Success is an error page with status 200 (body "Error 200: OK" and
        // a line feed) rather than an empty 204, as this server has always
        // answered; its Content-Length lets a kept connection go on.
        send_error_page(conn, 200, "OK", "%s", "");
        return;
    }
    char error[DAV_ERROR_TEXT_SIZE];
    copy_error_text(error);
    send_error_page(conn, 500, "Internal Server Error", "remove(%s): %s", path, error);
}
