// PUT: stores a request body as a file, creating missing folders on the way.
//
// A PUT never writes into the target itself. The body (for a ranged PUT, a
// copy of the file with the range written into it) goes into a hidden
// temporary file beside it, which replaces the target only once every
// declared byte has arrived and been written, so an upload that is cut
// off, fails or races another upload never leaves a half-written file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "dav/webdav_put.h"
#include "core/internal.h"
#include "core/file_access.h"
#include "http/output.h"
#include "core/text.h"
#include "http/request_body.h"
#include "dav/webdav.h"
#include "dav/webdav_conditions.h"
#include "dav/webdav_tree.h"
#include "dav/write_place.h"

namespace {

void send_put_success(connection *conn, const char *path, int time_accepted) {
    char tag_line[96];
    format_new_tag_line(conn, path, tag_line);
    response_head head;
    start_response_head(&head, conn->response_status, reason_of_status(conn->response_status));
    if (tag_line[0] != '\0') add_head_line(&head, "%s", tag_line);
    if (time_accepted) add_head_line(&head, "%s", "X-OC-Mtime: accepted");
    // No length line: a 201's empty body is framed as any unsized answer's.
    add_unsized_lines(conn, &head);
    send_response_head(conn, &head);
}

// Sync clients (rclone's owncloud and nextcloud vendors, the ownCloud and
// Nextcloud clients) send the local file's time with the upload and later
// compare it; without it a same-size edit looks like no change.
int apply_client_time(connection *conn, const write_place *place) {
    const char *value = find_header_value(&conn->request, "X-OC-Mtime");
    int64_t seconds = 0;
    if (value == nullptr || !parse_client_time(value, &seconds)) return 0;
    return platform_folder_set_modified(place->folder, place->name, seconds) == 0;
}

void finish_put(connection *conn, const char *path, const write_place *place) {
    int accepted = apply_client_time(conn, place);
    send_put_success(conn, path, accepted);
}

void send_open_failure(connection *conn, const char *path, const char *error) {
    close_if_body_unread(conn);
    send_error_page(conn, 500, "Internal Server Error", "fopen(%s): %s", path, error);
}

// 577, not 500, with the reason of a 500: an upload that did not arrive
// whole is told apart from a failure of the server, in the access log and
// by the client. A disk that filled up is the client's to hear of as such.
void send_incomplete(connection *conn, int write_error) {
    conn->close_after = 1;
    if (status_of_error(write_error) == 507) {
        send_error_page(conn, 507, "Insufficient Storage", "%s", "");
        return;
    }
    send_error_page(conn, 577, "Internal Server Error", "%s", "");
}

// Where the body goes: a file, and how much of it may arrive (-1: any).
struct body_target {
    FILE *file;
    int64_t written;
    int64_t limit;
    int write_error;
};

int write_to_target(void *sink, const char *bytes, size_t count) {
    body_target *target = static_cast<body_target *>(sink);
    if (target->limit >= 0 && target->written + (int64_t)count > target->limit) return 0;
    errno = 0;
    if (fwrite(bytes, 1, count, target->file) != count) {
        // A short write on a full disk may leave errno unset.
        target->write_error = errno != 0 ? errno : ENOSPC;
        return 0;
    }
    target->written += (int64_t)count;
    return 1;
}

// The body into the file; 1 when all of it arrived and was written (and
// was exactly `expected` bytes when that is not -1). Otherwise the failure
// has been answered.
int receive_body(connection *conn, FILE *file, int64_t expected) {
    body_target target = {file, 0, expected, 0};
    if (take_body(conn, write_to_target, &target) && (expected < 0 || target.written == expected))
        return 1;
    send_incomplete(conn, target.write_error);
    return 0;
}

// Where an upload goes: the file it replaces (the one a link at the path
// leads to), the held folder of that file, and the temporary beside it.
struct upload {
    char target[QV_PATH_MAX];
    char temp[QV_PATH_MAX];
    write_place place;
    FILE *file;
};

void drop_temp(upload *up) {
    if (up->file) fclose(up->file);
    up->file = nullptr;
    platform_folder_remove(up->place.folder, last_path_name(up->temp), 0);
}

// Closes the finished temporary and renames it over the target; 1 when
// done, otherwise answered and the temporary removed.
int replace_with_temp(connection *conn, upload *up, const char *path) {
    errno = 0;
    FILE *file = up->file;
    up->file = nullptr;
    if (finish_file(file) != 0) {
        int error = errno != 0 ? errno : ENOSPC;
        drop_temp(up);
        send_incomplete(conn, error);
        return 0;
    }
    // A folder of the way moved (or swapped for a link) while the body
    // came: the upload ends here rather than land where the path no longer
    // leads.
    if (!write_place_stands(&up->place)) {
        drop_temp(up);
        send_error_page(conn, 403, "Forbidden", "%s", "");
        return 0;
    }
    if (platform_folder_move(up->place.folder, last_path_name(up->temp), up->place.folder,
                             up->place.name, 1) != 0) {
        char error[DAV_ERROR_TEXT_SIZE];
        int status = status_of_error(errno) == 507 ? 507 : 500;
        copy_error_text(error);
        drop_temp(up);
        send_error_page(conn, status, reason_of_status(status), "rename(%s): %s", path, error);
        return 0;
    }
    return 1;
}

void send_create_failure(connection *conn, const char *path) {
    char error[DAV_ERROR_TEXT_SIZE];
    // A folder of the way that became a link is refused as the write gate
    // refuses it; anything else failed on the server's side.
    int status = errno == ELOOP ? 403 : status_of_error(errno) == 507 ? 507 : 500;
    copy_error_text(error);
    close_if_body_unread(conn);
    send_error_page(conn, status, reason_of_status(status), "fopen(%s): %s", path, error);
}

// The temporary beside the file the path stands for (the file a link
// points at, so that an upload through a link changes that file, as
// writing into the link would), with the file's permission bits, so that an
// upload neither makes a private file readable nor drops an execute bit.
// 0 when answered already (nothing is then left open).
int open_replacement(connection *conn, const char *path, const file_info *info, upload *up) {
    size_t base = write_base_of(conn, path);
    if (open_link_target_place(path, base, up->target, &up->place) != 0) {
        send_create_failure(conn, path);
        return 0;
    }
    if (info->modified != 0) {
        // Replacing would succeed even where the file itself may not be
        // written; only a file that opens for writing is replaced.
        FILE *probe = platform_fopen(up->target, "rb+");
        if (!probe) {
            char error[DAV_ERROR_TEXT_SIZE];
            copy_error_text(error);
            close_write_place(&up->place);
            send_open_failure(conn, path, error);
            return 0;
        }
        fclose(probe);
    }
    up->file = create_temp_file(conn, up->place.folder, up->target, up->temp);
    if (!up->file) {
        int saved = errno;
        close_write_place(&up->place);
        errno = saved;
        send_create_failure(conn, path);
        return 0;
    }
    platform_copy_mode(up->file, up->target);
    return 1;
}

void put_whole_body(connection *conn, const char *path, const file_info *info) {
    upload up = {};
    if (!open_replacement(conn, path, info, &up)) return;
    if (!receive_body(conn, up.file, -1))
        drop_temp(&up);
    else if (replace_with_temp(conn, &up, path))
        finish_put(conn, path, &up.place);
    close_write_place(&up.place);
}

void send_seek_failure(connection *conn, const char *path) {
    char error[DAV_ERROR_TEXT_SIZE];
    copy_error_text(error);
    close_if_body_unread(conn);
    send_error_page(conn, 500, "Internal Server Error", "fseek(%s): %s", path, error);
}

// Whether the span may be written onto a file of `size` bytes; refused
// (and answered) otherwise, before anything is created.
int span_fits(connection *conn, const char *path, const put_span *span, int64_t size) {
    if (span->start < 0) {
        // Such a start cannot be reached.
        errno = EINVAL;
        send_seek_failure(conn, path);
        return 0;
    }
    // A start past the end would leave a gap of any size for the system to
    // fill (a terabyte of sparse file for one short request); a range may
    // only change the file or continue it.
    if (span->start > size) {
        close_if_body_unread(conn);
        send_error_page(conn, 416, "Range Not Satisfiable", "%s", "");
        return 0;
    }
    if (span->legacy) return 1;
    int64_t length = span->end - span->start + 1;
    int64_t result = span->end + 1 > size ? span->end + 1 : size;
    const char *problem = nullptr;
    if (conn->body_length >= 0 && conn->body_length != length) {
        problem = "Content-Range does not match the body's length";
    } else if (span->total >= 0 && span->total != result) {
        // A file is never cut short by a range: the total must be the size
        // that keeping every byte after the range gives.
        problem = "Content-Range total does not match the file";
    }
    if (!problem) return 1;
    close_if_body_unread(conn);
    send_error_page(conn, 400, "Bad Request", "%s", problem);
    return 0;
}

// A ranged upload changes part of a copy of the file, which then replaces
// it: the bytes before and after the range are kept, and a cut-off upload
// leaves the file as it was.
void put_range(connection *conn, const char *path, const file_info *info, const put_span *span) {
    int exists = info->modified != 0;
    if (!span_fits(conn, path, span, exists ? info->size : 0)) return;
    upload up = {};
    if (!open_replacement(conn, path, info, &up)) return;
    int copied = 0;
    if (exists) {
        FILE *from = platform_fopen(up.target, "rb");
        copied = from ? copy_bytes(from, up.file) : -1;
        if (from) fclose(from);
    }
    if (copied != 0 || platform_seek(up.file, span->start) != 0) {
        int error = errno;
        drop_temp(&up);
        close_write_place(&up.place);
        close_if_body_unread(conn);
        send_incomplete(conn, error);
        return;
    }
    if (span->legacy) conn->response_status = 206;
    if (!receive_body(conn, up.file, span->legacy ? -1 : span->end - span->start + 1))
        drop_temp(&up);
    else if (replace_with_temp(conn, &up, path))
        finish_put(conn, path, &up.place);
    close_write_place(&up.place);
}

}  // namespace

int parse_client_time(const char *value, int64_t *seconds) {
    // Whole seconds, and a fraction that the file keeps no use for.
    const char *p = value;
    while (*p == ' ') p++;
    int64_t whole = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        if (digits == 12) return 0;  // past the year 30000
        whole = whole * 10 + (*p - '0');
    }
    if (digits == 0) return 0;
    if (*p == '.')
        for (p++; *p >= '0' && *p <= '9'; p++) continue;
    while (*p == ' ') p++;
    if (*p != '\0') return 0;
    *seconds = whole;
    return 1;
}

int parse_put_span(const char *value, put_span *span) {
    long long start = 0, end = -1, total = -1;
    int used = 0;
    *span = put_span{0, -1, -1, 0};
    // This server's own older form: only the start counts.
    if (sscanf(value, "bytes=%lld%n", &start, &used) == 1) {
        *span = put_span{start, -1, -1, 1};
        return 1;
    }
    used = 0;
    if (sscanf(value, " bytes %lld-%lld/%n", &start, &end, &used) != 2 || used == 0) return 0;
    const char *rest = value + used;
    if (strcmp(rest, "*") != 0) {
        char *after = nullptr;
        if (*rest < '0' || *rest > '9') return 0;
        total = strtoll(rest, &after, 10);
        if (*after != '\0') return 0;
    }
    if (start < 0 || end < start || (total >= 0 && total <= end)) return 0;
    *span = put_span{start, end, total, 0};
    return 1;
}

void handle_put_request(connection *conn, const char *path) {
    char error[DAV_ERROR_TEXT_SIZE];
    if (refuse_password_file(conn, path) || refuse_hidden_target(conn, path) ||
        refuse_temp_name(conn, path))
        return;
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
        send_put_success(conn, path, 0);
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

    // A range that cannot be read is refused rather than taken for a whole
    // body: that would cut the file down to the fragment.
    const char *range = find_header_value(&conn->request, "Content-Range");
    put_span span;
    if (range && !parse_put_span(range, &span)) {
        close_if_body_unread(conn);
        send_error_page(conn, 400, "Bad Request", "%s", "Invalid Content-Range");
    } else if (range) {
        put_range(conn, path, &info, &span);
    } else {
        put_whole_body(conn, path, &info);
    }
}

int put_dir(connection *conn, const char *path) {
    size_t length = strlen(path);
    if (length == 0) return 1;
    int whole = platform_is_separator(path[length - 1]);
    size_t base = write_base_of(conn, path);
    if (make_folders_of_way(path, base, whole) != 0) return -1;
    return whole ? 0 : 1;
}

int forward_body_data(connection *conn, FILE *file) { return receive_body(conn, file, -1); }
