// Watching a folder tree by polling: each look walks the tree a bounded
// number of entries at a time and keeps what it saw, sorted by path; when a
// look is complete it is compared with the one before.
#include "reload/watch_poll.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

struct poll_entry {
    char *path;  // relative to the root
    change_stamp stamp;
};

struct entry_array {
    poll_entry *items;
    int count;
    int capacity;
};

}  // namespace

struct folder_poll {
    char root[QV_PATH_MAX];
    watch_skip skip;
    void *skip_data;
    entry_array known;  // the last complete look
    entry_array fresh;  // the look in progress
    char **folders;     // folders of the look in progress, read up to next_folder
    int folder_count;
    int folder_capacity;
    int next_folder;
    int learned;  // a first look is complete
};

namespace {

void release_entries(entry_array *a) {
    for (int i = 0; i < a->count; i++) free(a->items[i].path);
    free(a->items);
    *a = entry_array{};
}

void release_folders(folder_poll *p) {
    for (int i = 0; i < p->folder_count; i++) free(p->folders[i]);
    p->folder_count = 0;
    p->next_folder = 0;
}

int grow(void **items, int *capacity, int count, size_t item_size) {
    if (count < *capacity) return 1;
    int more = *capacity ? *capacity * 2 : 64;
    void *grown = realloc(*items, (size_t)more * item_size);
    if (!grown) return 0;
    *items = grown;
    *capacity = more;
    return 1;
}

int add_entry(entry_array *a, const char *path, const change_stamp &stamp) {
    void *items = a->items;
    if (!grow(&items, &a->capacity, a->count, sizeof *a->items)) return 0;
    a->items = static_cast<poll_entry *>(items);
    char *copy = strdup(path);
    if (!copy) return 0;
    a->items[a->count].path = copy;
    a->items[a->count].stamp = stamp;
    a->count++;
    return 1;
}

int add_folder(folder_poll *p, const char *relative) {
    void *items = p->folders;
    if (!grow(&items, &p->folder_capacity, p->folder_count, sizeof *p->folders)) return 0;
    p->folders = static_cast<char **>(items);
    char *copy = strdup(relative);
    if (!copy) return 0;
    p->folders[p->folder_count++] = copy;
    return 1;
}

// Reads one folder of the look in progress; the entries it held.
int read_folder(folder_poll *p, const char *relative) {
    char folder[QV_PATH_MAX];
    int fits = relative[0] ? platform_join_watch_path(folder, sizeof folder, p->root, relative)
                           : platform_join_watch_path(folder, sizeof folder, "", p->root);
    dir_scan *scan = fits ? open_dir_scan(folder) : nullptr;
    if (!scan) return 1;
    int seen = 1;
    const char *name;
    while ((name = next_dir_entry(scan)) != nullptr) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        seen++;
        if (p->skip && p->skip(p->skip_data, name)) continue;
        char path[QV_PATH_MAX], child[QV_PATH_MAX];
        if (!platform_join_watch_path(path, sizeof path, folder, name) ||
            !platform_join_watch_path(child, sizeof child, relative, name))
            continue;
        change_stamp stamp;
        if (!platform_change_stamp(scan, name, path, &stamp) || stamp.is_hidden) continue;
        if (!add_entry(&p->fresh, child, stamp)) continue;
        if (stamp.is_directory) add_folder(p, child);
    }
    close_dir_scan(scan);
    return seen;
}

bool path_before(const poll_entry &a, const poll_entry &b) { return strcmp(a.path, b.path) < 0; }

bool stamp_differs(const change_stamp &a, const change_stamp &b) {
    if (a.is_directory != b.is_directory) return true;
    // A folder's own time moves with its entries, which are reported
    // themselves.
    if (a.is_directory) return false;
    return a.modified_ns != b.modified_ns || a.size != b.size;
}

// Both arrays sorted by path: what is in only one, or differs, changed.
void report_differences(const entry_array *was, const entry_array *now, watch_report report,
                        void *data) {
    int i = 0, j = 0;
    while (i < was->count || j < now->count) {
        int order = i == was->count   ? 1
                    : j == now->count ? -1
                                      : strcmp(was->items[i].path, now->items[j].path);
        if (order < 0) {
            report(data, was->items[i++].path, CHANGE_WRITING);
        } else if (order > 0) {
            report(data, now->items[j++].path, CHANGE_WRITING);
        } else {
            if (stamp_differs(was->items[i].stamp, now->items[j].stamp))
                report(data, now->items[j].path, CHANGE_WRITING);
            i++;
            j++;
        }
    }
}

void finish_look(folder_poll *p, watch_report report, void *data) {
    std::sort(p->fresh.items, p->fresh.items + p->fresh.count, path_before);
    if (p->learned) report_differences(&p->known, &p->fresh, report, data);
    release_entries(&p->known);
    p->known = p->fresh;
    p->fresh = entry_array{};
    p->learned = 1;
    release_folders(p);
}

}  // namespace

folder_poll *folder_poll_open(const char *root, watch_skip skip, void *skip_data) {
    folder_poll *p = static_cast<folder_poll *>(calloc(1, sizeof(folder_poll)));
    if (!p) return nullptr;
    if (!platform_copy_watch_root(p->root, sizeof p->root, root)) {
        free(p);
        return nullptr;
    }
    p->skip = skip;
    p->skip_data = skip_data;
    return p;
}

int folder_poll_step(folder_poll *p, int budget, watch_report report, void *data) {
    if (p->folder_count == 0 && !add_folder(p, "")) return 0;
    int looked = 0;
    while (looked < budget && p->next_folder < p->folder_count) {
        // The name is taken out first: reading may grow the array under it.
        char *relative = p->folders[p->next_folder];
        looked += read_folder(p, relative);
        p->next_folder++;
    }
    if (p->next_folder == p->folder_count) finish_look(p, report, data);
    return looked;
}

void folder_poll_close(folder_poll *p) {
    if (!p) return;
    release_entries(&p->known);
    release_entries(&p->fresh);
    release_folders(p);
    free(p->folders);
    free(p);
}
