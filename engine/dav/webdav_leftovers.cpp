// A depth-first walk of the served tree in one path buffer.
#include <string.h>

#include <new>

#include "dav/webdav_leftovers.h"
#include "core/internal.h"
#include "core/context.h"
#include "serve/folder_scan.h"
#include "dav/webdav.h"

namespace {

struct leftover_sweep {
    char path[QV_PATH_MAX];
    int entries_left;
    int removed;
};

void sweep_folder(leftover_sweep *sweep, size_t length, int depth) {
    dir_scan *scan = open_dir_scan(sweep->path);
    if (!scan) return;
    const char *name;
    while ((name = next_dir_entry(scan)) != nullptr && sweep->entries_left > 0) {
        sweep->entries_left--;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        size_t name_length = strlen(name);
        if (length + 1 + name_length >= sizeof sweep->path) continue;
        sweep->path[length] = '/';
        memcpy(sweep->path + length + 1, name, name_length + 1);
        file_info info = {};
        if (platform_is_link(sweep->path) ||
            !platform_entry_status(scan, name, sweep->path, &info)) {
            // A link is never followed, nor removed: it is no leftover.
        } else if (info.is_directory) {
            if (depth < LEFTOVER_SWEEP_DEPTH)
                sweep_folder(sweep, length + 1 + name_length, depth + 1);
        } else if (is_temp_name(name) && platform_remove(sweep->path) == 0) {
            sweep->removed++;
        }
        sweep->path[length] = '\0';
    }
    close_dir_scan(scan);
}

}  // namespace

int remove_upload_leftovers(server_context *server) {
    const char *root = get_option(server, DOCUMENT_ROOT);
    // Only a server that writes makes temporaries; one that only reads
    // leaves the tree as it is.
    if (root == nullptr || get_option(server, PUT_DELETE_AUTH_FILE) == nullptr) return 0;
    leftover_sweep *sweep = new (std::nothrow) leftover_sweep();
    if (!sweep) return 0;
    bounded_copy(sweep->path, sizeof sweep->path, root);
    size_t length = strlen(sweep->path);
    while (length > 1 && platform_is_separator(sweep->path[length - 1]))
        sweep->path[--length] = '\0';
    sweep->entries_left = LEFTOVER_SWEEP_ENTRIES;
    sweep_folder(sweep, length, 0);
    int removed = sweep->removed;
    delete sweep;
    return removed;
}
