// Folder handles for writes on Windows. A handle holds the folder's path
// and the length of the part that was opened as given: before every change
// each folder after that part is asked for a reparse point (a symbolic link
// or a junction), so a folder swapped for one is refused, not followed.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "win_layer.h"

struct qv_folder {
    char path[QV_PATH_MAX];
    size_t base;  // the part opened as given, links and all
};

namespace {

// The name's path in the folder, when every folder on the way is still a
// real one: 0 (errno set) otherwise.
int checked_path(const qv_folder *folder, const char *name, char out[QV_PATH_MAX]) {
    int n = snprintf(out, QV_PATH_MAX, "%s%c%s", folder->path, QV_PATH_SEPARATOR, name);
    if (n < 0 || n >= QV_PATH_MAX) {
        errno = ENAMETOOLONG;
        return 0;
    }
    int real = platform_folders_are_real(out, folder->base);
    if (real == 0) errno = ELOOP;
    return real == 1;
}

int is_single_name(const char *name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strpbrk(name, "/\\:") == nullptr;
}

qv_folder *new_folder(const char *path, size_t base) {
    qv_folder *folder = static_cast<qv_folder *>(malloc(sizeof(qv_folder)));
    if (!folder) {
        errno = ENOMEM;
        return nullptr;
    }
    snprintf(folder->path, sizeof folder->path, "%s", path);
    folder->base = base;
    return folder;
}

}  // namespace

qv_folder *platform_folder_open(const char *path) {
    const char *given = path[0] != '\0' ? path : ".";
    file_info info = {};
    if (!platform_file_status(given, &info)) return nullptr;
    if (!info.is_directory) {
        errno = ENOTDIR;
        return nullptr;
    }
    char copy[QV_PATH_MAX];
    snprintf(copy, sizeof copy, "%s", given);
    size_t length = strlen(copy);
    while (length > 1 && platform_is_separator(copy[length - 1])) copy[--length] = '\0';
    return new_folder(copy, length);
}

qv_folder *platform_folder_open_child(qv_folder *parent, const char *name) {
    char path[QV_PATH_MAX];
    if (!is_single_name(name)) {
        errno = EACCES;
        return nullptr;
    }
    if (!checked_path(parent, name, path)) return nullptr;
    file_info info = {};
    if (platform_is_link(path)) {
        errno = ELOOP;
        return nullptr;
    }
    if (!platform_file_status(path, &info)) return nullptr;
    if (!info.is_directory) {
        errno = ENOTDIR;
        return nullptr;
    }
    return new_folder(path, parent->base);
}

qv_folder *platform_folder_open_below(qv_folder *base, const char *relative) {
    qv_folder *folder = new_folder(base->path, base->base);
    for (const char *at = relative; folder && *at != '\0';) {
        while (*at == '/') at++;
        size_t length = strcspn(at, "/");
        if (length == 0) break;
        char name[QV_PATH_MAX];
        snprintf(name, length + 1 < sizeof name ? length + 1 : sizeof name, "%s", at);
        qv_folder *next = platform_folder_open_child(folder, name);
        free(folder);
        folder = next;
        at += length;
    }
    return folder;
}

void platform_folder_close(qv_folder *folder) { free(folder); }

int platform_folder_identity(qv_folder *folder, file_identity *id) {
    return platform_file_identity(folder->path, id);
}

int platform_folder_entry_kind(qv_folder *folder, const char *name) {
    char path[QV_PATH_MAX];
    if (!checked_path(folder, name, path)) return 0;
    if (platform_is_link(path)) return ENTRY_LINK;
    file_info info = {};
    if (!platform_file_status(path, &info)) return 0;
    return info.is_directory ? ENTRY_FOLDER : ENTRY_FILE;
}

FILE *platform_folder_create_file(qv_folder *folder, const char *name) {
    char path[QV_PATH_MAX];
    // An exclusive create fails on any name already there, a link included.
    return checked_path(folder, name, path) ? platform_fopen(path, "wbx") : nullptr;
}

FILE *platform_folder_read_file(qv_folder *folder, const char *name) {
    char path[QV_PATH_MAX];
    if (!checked_path(folder, name, path)) return nullptr;
    file_info info = {};
    if (platform_file_status(path, &info) && info.is_directory) {
        errno = EACCES;
        return nullptr;
    }
    FILE *file = platform_open_regular_file(path);
    if (!file && errno == EINVAL) errno = EACCES;
    return file;
}

int platform_folder_mkdir(qv_folder *folder, const char *name) {
    char path[QV_PATH_MAX];
    return checked_path(folder, name, path) ? platform_mkdir(path) : -1;
}

int platform_folder_remove(qv_folder *folder, const char *name, int is_folder) {
    char path[QV_PATH_MAX];
    if (!checked_path(folder, name, path)) return -1;
    // A junction or a link to a folder goes as a folder does, itself only.
    file_info info = {};
    if (!is_folder && platform_is_link(path) && platform_file_status(path, &info) &&
        info.is_directory)
        is_folder = 1;
    return is_folder ? platform_remove_folder(path) : platform_remove(path);
}

int platform_folder_move(qv_folder *from, const char *from_name, qv_folder *to, const char *to_name,
                         int replace) {
    char a[QV_PATH_MAX], b[QV_PATH_MAX];
    if (!checked_path(from, from_name, a) || !checked_path(to, to_name, b)) return -1;
    return platform_move(a, b, replace);
}

int platform_folder_set_modified(qv_folder *folder, const char *name, int64_t seconds) {
    char path[QV_PATH_MAX];
    return checked_path(folder, name, path) ? platform_set_modified(path, seconds) : -1;
}

int platform_folder_names(qv_folder *folder, int (*each)(void *data, const char *name),
                          void *data) {
    dir_scan *scan = open_dir_scan(folder->path);
    if (!scan) return -1;
    int stopped = 0;
    for (const char *name; !stopped && (name = next_dir_entry(scan)) != nullptr;) {
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) stopped = each(data, name);
    }
    close_dir_scan(scan);
    return stopped ? -1 : 0;
}
