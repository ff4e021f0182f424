// MKCOL: creates exactly one folder. Unlike a PUT, it never creates the
// folders on the way: a missing parent is the client's mistake to hear of.
#include <errno.h>
#include <string.h>

#include "dav/webdav_mkcol.h"
#include "http/request_body.h"
#include "core/text.h"
#include "core/internal.h"
#include "core/file_access.h"
#include "http/output.h"
#include "dav/webdav.h"
#include "dav/webdav_conditions.h"
#include "dav/write_place.h"

namespace {

// The path without trailing separators, and the length of its parent part
// (up to and without the separator before the last name).
size_t parent_length(char *path) {
    size_t parent = cut_trailing_separators(path);
    while (parent > 0 && !platform_is_separator(path[parent - 1])) parent--;
    return parent > 0 ? parent - 1 : 0;
}

}  // namespace

void handle_mkcol_request(connection *conn, const char *target) {
    // No body is read: a folder has no content to take from one.
    close_if_body_unread(conn);
    if (refuse_hidden_target(conn, target) || refuse_temp_name(conn, target)) return;
    if (conn->body.chunked || conn->body_length > 0) {
        refuse_request(conn, 415, "MKCOL takes no request body");
        return;
    }
    char path[QV_PATH_MAX];
    bounded_copy(path, sizeof path, target);
    size_t parent = parent_length(path);
    file_info info = {};
    if (query_file_info(conn, path, &info)) {
        refuse_request(conn, 405, "Something exists at this path already");
        return;
    }
    char parent_path[QV_PATH_MAX];
    memcpy(parent_path, path, parent);
    parent_path[parent] = '\0';
    if (parent > 0 && (!query_file_info(conn, parent_path, &info) || !info.is_directory)) {
        refuse_request(conn, 409, "The parent folder does not exist");
        return;
    }
    write_place place;
    int made = open_write_place(path, write_base_of(conn, path), &place) == 0 &&
               platform_folder_mkdir(place.folder, place.name) == 0;
    int saved = errno;
    close_write_place(&place);
    errno = saved;
    if (made) {
        char tag_line[96];
        format_new_tag_line(conn, path, tag_line);
        send_tagged_empty_answer(conn, 201, "Created", tag_line);
        return;
    }
    int error = errno;
    char text[DAV_ERROR_TEXT_SIZE];
    copy_error_text(text);
    int status = error == EEXIST ? 405 : status_of_error(error);
    send_error_page(conn, status, reason_of_status(status), "mkdir(%s): %s", target, text);
}
