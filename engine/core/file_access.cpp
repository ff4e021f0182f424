// The one way the engine asks about and opens files: the host's
// file_content_hook first, so that a host can make in-memory files exist.
#include <string.h>

#include "core/file_access.h"
#include "core/internal.h"

static const char *hook_content(connection *conn, const char *path, size_t *length) {
    server_context *server = conn ? conn->server : nullptr;
    if (!server) return nullptr;
    *length = 0;
    // The engine's own in-memory files come first, as the host's do before
    // the disk: a real file of the same name is shadowed.
    if (server->page_tag.own_content) {
        if (const char *own = server->page_tag.own_content(conn, path, length)) return own;
    }
    if (!server->hooks.file_content_hook) return nullptr;
    return server->hooks.file_content_hook(conn, path, length);
}

static bool hook_answers(connection *conn, const char *path, file_info *info) {
    memset(info, 0, sizeof *info);
    size_t length;
    const char *memory = hook_content(conn, path, &length);
    if (!memory) return false;
    info->memory = memory;
    info->size = (int64_t)length;
    return true;
}

static int status_result(int examined, file_info *info) {
    if (!examined) {
        memset(info, 0, sizeof *info);
        return 0;
    }
    return info->modified != 0;
}

int query_file_info(connection *conn, const char *path, file_info *info) {
    if (hook_answers(conn, path, info)) return 1;
    return status_result(platform_file_status(path, info), info);
}

int query_entry_info(connection *conn, dir_scan *scan, const char *path, const char *name,
                     file_info *info) {
    if (hook_answers(conn, path, info)) return 1;
    return status_result(platform_entry_status(scan, name, path, info), info);
}

int open_file_content(connection *conn, const char *path, const char *mode, file_info *info) {
    size_t length;
    if (const char *memory = hook_content(conn, path, &length)) {
        info->memory = memory;
        info->size = (int64_t)length;
        info->stream = nullptr;
        return 1;
    }
    info->stream = platform_fopen(path, mode);
    return info->stream != nullptr;
}

int open_file_to_send(connection *conn, const char *path, file_info *info) {
    size_t length;
    info->file = nullptr;
    if (const char *memory = hook_content(conn, path, &length)) {
        info->memory = memory;
        info->size = (int64_t)length;
        return 1;
    }
    info->file = platform_open_file(path);
    return info->file != nullptr;
}
