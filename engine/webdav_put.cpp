// PUT: stores a request body as a file, creating missing folders on the way.
//
// A whole-body PUT never writes into the target itself. The body goes into a
// hidden temporary file beside it, which replaces the target only once every
// declared byte has arrived and been written, so an upload that is cut
// off, fails or races another upload never leaves a half-written file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "webdav_put.h"
#include "internal.h"
#include "file_access.h"
#include "output.h"
#include "text.h"
#include "request_body.h"
#include "webdav.h"

namespace {

void send_put_success(connection *conn) {
    // The line carries no length, so only the close marks its end; 200, 201
    // and 206 alike say "OK".
    conn->close_after = 1;
    response_head head;
    start_response_head(&head, conn->response_status, "OK");
    send_response_head(conn, &head);
}

void send_open_failure(connection *conn, const char *path, const char *error) {
    close_if_body_unread(conn);
    send_error_page(conn, 500, "Internal Server Error", "fopen(%s): %s", path, error);
}

// 577, not 500, with the reason of a 500: an upload that did not arrive
// whole is told apart from a failure of the server, in the access log and
// by the client.
void send_incomplete(connection *conn) {
    conn->close_after = 1;
    send_error_page(conn, 577, "Internal Server Error", "%s", "");
}

void put_whole_body(connection *conn, const char *path, const file_info *info) {
    char target[QV_PATH_MAX], temp[QV_PATH_MAX], error[DAV_ERROR_TEXT_SIZE];
    // Uploads through a symbolic link change the file it points at, as
    // writing into the link would, instead of replacing the link by a plain
    // file.
    platform_resolve_link(path, target);
    if (info->modified != 0) {
        // Replacing would succeed even where the file itself may not be
        // written; only a file that opens for writing is replaced.
        FILE *probe = platform_fopen(target, "rb+");
        if (!probe) {
            copy_error_text(error);
            send_open_failure(conn, path, error);
            return;
        }
        fclose(probe);
    }
    FILE *file = create_temp_file(conn, target, temp);
    if (!file) {
        copy_error_text(error);
        send_open_failure(conn, path, error);
        return;
    }
    // The replacement keeps the permission bits of the file it replaces, so
    // an upload does not make a private file readable or drop an execute bit.
    platform_copy_mode(file, target);
    if (!forward_body_data(conn, file)) {
        fclose(file);
        platform_remove(temp);
        return;
    }
    if (finish_file(file) != 0) {
        platform_remove(temp);
        send_incomplete(conn);
        return;
    }
    // A folder of the way swapped for a link while the body came: the
    // upload ends here, its temporary left where it was written (through
    // the link, its name names something else).
    if (platform_folders_are_real(path, served_part_length(path, conn->request.uri)) == 0) {
        send_error_page(conn, 403, "Forbidden", "%s", "");
        return;
    }
    if (platform_replace_file(temp, target) != 0) {
        copy_error_text(error);
        platform_remove(temp);
        send_error_page(conn, 500, "Internal Server Error", "rename(%s): %s", path, error);
        return;
    }
    send_put_success(conn);
}

void send_seek_failure(connection *conn, const char *path) {
    char error[DAV_ERROR_TEXT_SIZE];
    copy_error_text(error);
    close_if_body_unread(conn);
    send_error_page(conn, 500, "Internal Server Error", "fseek(%s): %s", path, error);
}

// A ranged upload changes part of the file in place and keeps the rest.
void put_range(connection *conn, const char *path, long long start) {
    if (start < 0) {
        // Checked before anything is created: such a start cannot be reached.
        errno = EINVAL;
        send_seek_failure(conn, path);
        return;
    }
    // A start past the end would leave a gap of any size for the system to
    // fill (a terabyte of sparse file for one short request); a range may
    // only change the file or continue it.
    file_info current = {};
    int64_t end = query_file_info(conn, path, &current) ? current.size : 0;
    if (start > end) {
        close_if_body_unread(conn);
        send_error_page(conn, 416, "Range Not Satisfiable", "%s", "");
        return;
    }
    file_info file = {};
    if (!open_file_content(conn, path, "rb+", &file) && errno == ENOENT)
        open_file_content(conn, path, "wb+", &file);
    if (!file.stream) {
        char error[DAV_ERROR_TEXT_SIZE];
        if (file.memory) errno = EACCES;
        copy_error_text(error);
        send_open_failure(conn, path, error);
        return;
    }
    if (platform_seek(file.stream, start) != 0) {
        send_seek_failure(conn, path);
        fclose(file.stream);
        return;
    }
    conn->response_status = 206;
    if (!forward_body_data(conn, file.stream)) {
        fclose(file.stream);
        return;
    }
    if (finish_file(file.stream) != 0) {
        send_incomplete(conn);
        return;
    }
    send_put_success(conn);
}

int write_to_file(void *sink, const char *bytes, size_t count) {
    return fwrite(bytes, 1, count, static_cast<FILE *>(sink)) == count;
}

}  // namespace

void handle_put_request(connection *conn, const char *path) {
    char error[DAV_ERROR_TEXT_SIZE];
    if (refuse_password_file(conn, path) || refuse_hidden_target(conn, path)) return;
    file_info info = {};
    conn->response_status = query_file_info(conn, path, &info) ? 200 : 201;

    int r = put_dir(conn, path);
    if (r == -1) {
        copy_error_text(error);
        close_if_body_unread(conn);
        send_error_page(conn, 500, "Internal Server Error", "put_dir(%s): %s", path, error);
        return;
    }
    if (r == 0) {
        close_if_body_unread(conn);
        send_put_success(conn);
        return;
    }

    // A chunked body declares itself as it comes; no framing at all is refused.
    if (!request_body_declared(conn)) {
        close_if_body_unread(conn);
        send_error_page(conn, 411, "Length Required", "%s", "");
        return;
    }
    const char *expect = find_header_value(&conn->request, "Expect");
    if (expect && ascii_casecmp(expect, "100-continue") != 0) {
        close_if_body_unread(conn);
        send_error_page(conn, 417, "Expectation Failed", "%s", "");
        return;
    }

    if (info.memory || info.is_directory) {
        errno = info.memory ? EACCES : EISDIR;
        copy_error_text(error);
        send_open_failure(conn, path, error);
        return;
    }

    // Only "bytes=START-..." names an offset, and its end is not used; the
    // standard "bytes START-END/TOTAL" form is no range here, so such a PUT
    // replaces the whole file as uploads always did.
    const char *range = find_header_value(&conn->request, "Content-Range");
    long long start = 0, end = 0;
    if (range && sscanf(range, "bytes=%lld-%lld", &start, &end) >= 1) {
        put_range(conn, path, start);
    } else {
        put_whole_body(conn, path, &info);
    }
}

int put_dir(connection *conn, const char *path) {
    size_t len = strlen(path);
    const char *slash = len > 2 ? strchr(path + 2, '/') : nullptr;
    if (!slash) return 1;
    int result = 1;
    char prefix[QV_PATH_MAX];
    for (; slash; slash = strchr(slash + 1, '/')) {
        size_t prefix_len = (size_t)(slash - path);
        if (prefix_len >= QV_PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(prefix, path, prefix_len);
        prefix[prefix_len] = 0;
        file_info info = {};
        if (!query_file_info(conn, prefix, &info) && platform_mkdir(prefix) != 0) {
            // Another upload may have created it a moment ago.
            int saved = errno;
            if (!query_file_info(conn, prefix, &info) || !info.is_directory) {
                errno = saved;
                return -1;
            }
        }
        if (slash[1] == 0) {
            // Nothing is opened after a trailing "/", so a file of that name
            // would otherwise pass for the folder.
            if (!info.is_directory && query_file_info(conn, prefix, &info) && !info.is_directory) {
                errno = ENOTDIR;
                return -1;
            }
            result = 0;
        }
    }
    return result;
}

int forward_body_data(connection *conn, FILE *file) {
    if (take_body(conn, write_to_file, file)) return 1;
    send_incomplete(conn);
    return 0;
}
