// COPY and MOVE. A move within one volume is one rename; across volumes it
// is a copy followed by the removal of the source, and the source is only
// removed once the whole copy stands. A replaced destination is first
// renamed aside and only removed when what replaces it is in place, so a
// failure puts it back; a file is always written under a temporary name
// and renamed over its target, so nobody sees it half written.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "dav/webdav_copy.h"
#include "http/request_body.h"
#include "core/internal.h"
#include "serve/path_mapping.h"
#include "core/file_access.h"
#include "core/logging.h"
#include "http/output.h"
#include "core/text.h"
#include "dav/webdav.h"
#include "dav/webdav_dead_props.h"
#include "dav/webdav_destination.h"
#include "dav/webdav_lock.h"
#include "dav/webdav_tree.h"
#include "dav/write_place.h"

namespace {

struct copy_request {
    connection *conn;
    const char *method;
    int is_move;
    int overwrite;
    int depth_infinite;
    char source[QV_PATH_MAX];  // without trailing separators
    int source_is_folder;
    int respells;  // the destination is the source with its name spelled anew
    dav_destination destination;
    write_place from;  // the source's folder, for a move
    write_place into;  // the destination's folder
};

void send_failure(copy_request *request, int error, const char *path) {
    char text[DAV_ERROR_TEXT_SIZE];
    errno = error;
    copy_error_text(text);
    int status = status_of_error(error);
    if (error == EEXIST && !request->overwrite) status = 412;
    send_error_page(request->conn, status, reason_of_status(status), "%s(%s): %s", request->method,
                    path, text);
}

void send_done(copy_request *request) {
    connection *conn = request->conn;
    carry_dead_props(conn, conn->request.uri ? conn->request.uri : "", request->destination.uri,
                     request->is_move);
    if (request->destination.exists)
        send_empty_answer(request->conn, 204, "No Content");
    else
        send_empty_answer(request->conn, 201, "Created");
}

// Reads Overwrite and Depth; 0 when a value is not one of the allowed ones
// (the 400 has been sent).
int read_options(copy_request *request) {
    connection *conn = request->conn;
    const char *overwrite = find_header_value(&conn->request, "Overwrite");
    request->overwrite = 1;
    if (overwrite != nullptr) {
        if (ascii_casecmp(overwrite, "F") == 0) {
            request->overwrite = 0;
        } else if (ascii_casecmp(overwrite, "T") != 0) {
            refuse_request(conn, 400, "Overwrite must be T or F");
            return 0;
        }
    }
    const char *depth = find_header_value(&conn->request, "Depth");
    request->depth_infinite = 1;
    if (depth == nullptr || ascii_casecmp(depth, "infinity") == 0) return 1;
    // A folder is copied alone or with everything in it, and moved only
    // whole; for a file the depth means nothing.
    int zero = strcmp(depth, "0") == 0;
    if (zero && !request->is_move) {
        request->depth_infinite = 0;
        return 1;
    }
    if (!request->source_is_folder && (zero || strcmp(depth, "1") == 0)) return 1;
    refuse_request(
        conn, 400,
        request->is_move ? "MOVE takes Depth: infinity" : "COPY takes Depth: 0 or infinity");
    return 0;
}

// 1 when `inner` is `outer` or lies inside it (both comparable paths),
// names compared as the file system compares them.
int same_or_inside(const char *inner, const char *outer) {
    size_t length = strlen(outer);
    if (!path_has_prefix(inner, outer, length)) return 0;
    return inner[length] == '\0' || inner[length] == '/' ||
           (length > 0 && outer[length - 1] == '/');
}

int parent_is_folder(connection *conn, const char *path) {
    size_t length = strlen(path);
    while (length > 0 && !platform_is_separator(path[length - 1])) length--;
    while (length > 1 && platform_is_separator(path[length - 1])) length--;
    if (length == 0) return 1;
    char parent[QV_PATH_MAX];
    memcpy(parent, path, length);
    parent[length] = '\0';
    file_info info = {};
    return query_file_info(conn, parent, &info) && info.is_directory;
}

// What every COPY and MOVE must pass before anything is touched; 0 when
// the refusal has been sent.
int check_request(copy_request *request, const file_info *info) {
    connection *conn = request->conn;
    dav_destination *destination = &request->destination;
    if (refuse_password_file(conn, request->source)) return 0;
    int exists = info->memory != nullptr || info->modified != 0;
    if (!exists || is_hidden_path(conn, request->source)) {
        send_error_page(conn, 404, "Not Found", "%s", "File not found");
        return 0;
    }
    // Content that the host serves from memory has no file to take along.
    if (info->memory != nullptr) {
        refuse_request(conn, 403, "This resource cannot be copied or moved");
        return 0;
    }
    if (!read_options(request) || !read_destination(conn, destination)) return 0;
    if (refuse_by_locks(conn, destination->uri, &destination->info, LOCK_REACH_TREE)) return 0;
    // Copying a tree into itself would never end, and replacing a folder
    // that holds the source would remove the source.
    char source[QV_PATH_MAX], target[QV_PATH_MAX];
    comparable_path(request->source, source);
    comparable_path(destination->path, target);
    // Where names compare without their case, a move to another spelling
    // of the same name renames it and nothing else.
    if (request->is_move && strlen(target) == strlen(source) && same_or_inside(target, source) &&
        strcmp(target, source) != 0) {
        request->respells = 1;
        return 1;
    }
    if (same_or_inside(target, source) || same_or_inside(source, target)) {
        refuse_request(conn, 403, "Source and destination overlap");
        return 0;
    }
    if (!parent_is_folder(conn, destination->path)) {
        refuse_request(conn, 409, "The destination's folder does not exist");
        return 0;
    }
    if (destination->exists && !request->overwrite) {
        refuse_request(conn, 412, "The destination exists and Overwrite is F");
        return 0;
    }
    // A copy without its password file would hand the protected files to
    // anyone; the copy of a password file would be a password file written,
    // and that of a secret file the secret handed out. A move takes a
    // password file along, protection and all, but never a secret file
    // away from where the configuration expects it.
    int kinds = request->is_move ? HOLDS_SECRET_FILE : HOLDS_PASSWORD_FILE | HOLDS_SECRET_FILE;
    if (request->source_is_folder && tree_holds(conn, request->source, kinds)) {
        refuse_request(conn, 403, "The tree holds a password or secret file");
        return 0;
    }
    return 1;
}

tree_copy *new_copy(copy_request *request, int all_entries) {
    tree_copy *copy = static_cast<tree_copy *>(calloc(1, sizeof(tree_copy)));
    if (!copy) return nullptr;
    copy->conn = request->conn;
    copy->all_entries = all_entries;
    copy->depth_infinite = request->depth_infinite;
    copy->replace = request->overwrite;
    bounded_copy(copy->source, sizeof copy->source, request->source);
    bounded_copy(copy->target, sizeof copy->target, request->destination.path);
    bounded_copy(copy->uri, sizeof copy->uri, request->destination.uri);
    copy->target_base = request->destination.base;
    return copy;
}

void free_copy(tree_copy *copy) {
    dav_text_free(&copy->failures);
    free(copy);
}

// The served folder's part of the destination's path (and of the name it
// is set aside under, which lies beside it).
size_t destination_base(const copy_request *request) { return request->destination.base; }

// Puts a destination that was renamed aside back in place.
void restore_aside(copy_request *request, const char *aside) {
    write_place *into = &request->into;
    if (platform_folder_move(into->folder, last_path_name(aside), into->folder, into->name, 0) != 0)
        log_error(request->conn, "cannot put %s back as %s: %s", aside, into->path,
                  platform_error_text());
}

void discard_aside(connection *conn, const char *aside, size_t base) {
    if (remove_tree(aside, base) != 0)
        log_error(conn, "cannot remove %s: %s", aside, platform_error_text());
}

// Sets what is at the destination aside, in the destination's folder.
int set_destination_aside(copy_request *request, char aside[QV_PATH_MAX]) {
    return move_aside(request->conn, request->into.folder, request->destination.path, aside);
}

// A rename of the source to the destination, both in the folders held.
int move_source(copy_request *request, int replace) {
    return platform_folder_move(request->from.folder, request->from.name, request->into.folder,
                                request->into.name, replace);
}

// Walks to the folders the request changes: 0 when a walk failed (the
// refusal has been sent).
int open_places(copy_request *request) {
    connection *conn = request->conn;
    const char *failed = nullptr;
    if (open_write_place(request->destination.path, destination_base(request), &request->into))
        failed = request->destination.path;
    else if (request->is_move &&
             open_write_place(request->source, write_base_of(conn, request->source),
                              &request->from) != 0)
        failed = request->source;
    if (!failed) return 1;
    send_failure(request, errno, failed);
    return 0;
}

// Copies the source to the destination, which does not exist (any more).
// -1 with errno when nothing was made, else 0 and *copy_out holds what
// failed below the destination.
int copy_into_place(copy_request *request, int all_entries, tree_copy **copy_out) {
    tree_copy *copy = new_copy(request, all_entries);
    *copy_out = copy;
    if (!copy) {
        errno = ENOMEM;
        return -1;
    }
    return copy_tree(copy);
}

void answer_copy(copy_request *request, tree_copy *copy) {
    if (copy->failure_count > 0) {
        send_multistatus(request->conn, &copy->failures);
    } else {
        send_done(request);
    }
}

void run_copy(copy_request *request) {
    connection *conn = request->conn;
    dav_destination *destination = &request->destination;
    char aside[QV_PATH_MAX];
    // A file over a file is replaced in one rename; anything else that is
    // in the way is set aside until the copy stands.
    int set_aside =
        destination->exists && (request->source_is_folder || destination->info.is_directory);
    if (set_aside && set_destination_aside(request, aside) != 0) {
        send_failure(request, errno, destination->path);
        return;
    }
    tree_copy *copy = nullptr;
    if (copy_into_place(request, 0, &copy) != 0) {
        int error = errno;
        if (set_aside) restore_aside(request, aside);
        send_failure(request, error, destination->path);
    } else {
        if (set_aside) discard_aside(conn, aside, destination_base(request));
        answer_copy(request, copy);
    }
    if (copy) free_copy(copy);
}

// A move to another volume: the whole tree is copied, then the source is
// removed. When any part of the copy fails, the copy is removed again and
// the source stays as it was.
void move_across_volumes(copy_request *request, const char *aside, int set_aside) {
    connection *conn = request->conn;
    dav_destination *destination = &request->destination;
    tree_copy *copy = nullptr;
    int made = copy_into_place(request, 1, &copy) == 0;
    int error = errno;
    if (made && copy->failure_count > 0) error = copy->first_error;
    if (!made || copy->failure_count > 0) {
        if (made && remove_tree(destination->path, destination_base(request)) != 0)
            log_error(conn, "cannot remove %s: %s", destination->path, platform_error_text());
        if (set_aside) restore_aside(request, aside);
        send_failure(request, error, destination->path);
    } else {
        if (set_aside) discard_aside(conn, aside, destination_base(request));
        if (remove_tree(request->source, write_base_of(conn, request->source)) != 0) {
            // Everything arrived; what is left of the source is reported.
            char text[DAV_ERROR_TEXT_SIZE];
            copy_error_text(text);
            log_error(conn, "cannot remove %s: %s", request->source, text);
            dav_text responses = {};
            add_member_status(&responses, conn->request.uri, status_of_error(errno));
            send_multistatus(conn, &responses);
        } else {
            send_done(request);
        }
    }
    if (copy) free_copy(copy);
}

void run_move(copy_request *request) {
    connection *conn = request->conn;
    dav_destination *destination = &request->destination;
    const char *target = destination->path;
    char aside[QV_PATH_MAX];
    int set_aside = 0;
    if (request->respells) {
        destination->exists = 0;  // the name is new, though the file is not
        if (move_source(request, 1) == 0)
            send_done(request);
        else
            send_failure(request, errno, target);
        return;
    }
    if (!destination->exists) {
        if (move_source(request, 0) == 0) {
            send_done(request);
            return;
        }
        if (errno == EXDEV) {
            move_across_volumes(request, aside, 0);
            return;
        }
        if (errno != EEXIST || !request->overwrite) {
            send_failure(request, errno, target);
            return;
        }
        // Something arrived there meanwhile; it is replaced like any other.
        destination->exists = query_file_info(conn, target, &destination->info);
    }
    if (!request->source_is_folder && !destination->info.is_directory) {
        // A file over a file: one rename replaces it.
        if (move_source(request, 1) == 0) {
            send_done(request);
            return;
        }
        if (errno != EXDEV) {
            send_failure(request, errno, target);
            return;
        }
    } else {
        if (set_destination_aside(request, aside) != 0) {
            send_failure(request, errno, target);
            return;
        }
        set_aside = 1;
        if (move_source(request, 0) == 0) {
            discard_aside(conn, aside, destination_base(request));
            send_done(request);
            return;
        }
        if (errno != EXDEV) {
            int error = errno;
            restore_aside(request, aside);
            send_failure(request, error, target);
            return;
        }
    }
    move_across_volumes(request, aside, set_aside);
}

}  // namespace

void handle_copy_move_request(connection *conn, const char *path, const file_info *info,
                              int is_move) {
    // No body is read: neither method takes one.
    close_if_body_unread(conn);
    copy_request *request = static_cast<copy_request *>(calloc(1, sizeof(copy_request)));
    if (!request) {
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
        return;
    }
    request->conn = conn;
    request->method = is_move ? "MOVE" : "COPY";
    request->is_move = is_move;
    bounded_copy(request->source, sizeof request->source, path);
    cut_trailing_separators(request->source);
    request->source_is_folder = info->is_directory;
    if (check_request(request, info) && open_places(request)) {
        if (is_move)
            run_move(request);
        else
            run_copy(request);
    }
    close_write_place(&request->from);
    close_write_place(&request->into);
    free(request);
}
