// Writes walk from the served folder to the folder they change, one name at
// a time, and hold it: checking the way by path and then writing by path
// left a moment in which a folder could be swapped for a link out.
#include <errno.h>
#include <string.h>

#include "dav/write_place.h"
#include "core/text.h"
#include "dav/write_gate.h"

namespace {

// The served part without the separators it may end with ("shared/"), but
// a lone first one.
size_t trimmed_base(const char *path, size_t base) {
    while (base > 1 && platform_is_separator(path[base - 1])) base--;
    return base;
}

// The served folder's part of the path as the folder to open: with no
// part, the system's root for an absolute path, else the current folder.
void served_folder_of(const char *path, size_t base, char out[QV_PATH_MAX]) {
    if (base == 0) {
        out[0] = platform_is_separator(path[0]) ? path[0] : '\0';
        out[1] = '\0';
        return;
    }
    memcpy(out, path, base);
    out[base] = '\0';
}

// The names between the served part and the last name, '/' between them.
void way_of(const char *path, size_t base, size_t name_start, char out[QV_PATH_MAX]) {
    size_t length = name_start > base ? name_start - base : 0;
    memcpy(out, path + base, length);
    out[length] = '\0';
    for (char *p = out; *p != '\0'; p++)
        if (platform_is_separator(*p)) *p = '/';
}

// The next name of the way from *at up to `end`: its length (0 at the end),
// *at moved to its start.
size_t next_name(const char *path, size_t *at, size_t end) {
    while (*at < end && platform_is_separator(path[*at])) (*at)++;
    size_t length = 0;
    while (*at + length < end && !platform_is_separator(path[*at + length])) length++;
    return length;
}

// The folder of that name in `current`, made first when it is missing.
qv_folder *open_or_make(qv_folder *current, const char *name) {
    qv_folder *next = platform_folder_open_child(current, name);
    if (next || errno != ENOENT) return next;
    // Another upload may make it at the same moment.
    if (platform_folder_mkdir(current, name) != 0 && errno != EEXIST) return nullptr;
    return platform_folder_open_child(current, name);
}

}  // namespace

const char *last_path_name(const char *path) {
    size_t start = strlen(path);
    while (start > 0 && !platform_is_separator(path[start - 1])) start--;
    return path + start;
}

int open_write_place(const char *path, size_t base, write_place *place) {
    place->folder = nullptr;
    place->name = nullptr;
    if (strlen(path) >= sizeof place->path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    bounded_copy(place->path, sizeof place->path, path);
    cut_trailing_separators(place->path);
    base = trimmed_base(place->path, base);
    place->base = base;
    const char *name = last_path_name(place->path);
    size_t name_start = (size_t)(name - place->path);
    if (*name == '\0' || name_start <= base) {
        // No name of its own: the served folder itself is never written.
        errno = EACCES;
        return -1;
    }
    place->name = name;
    char served[QV_PATH_MAX], way[QV_PATH_MAX];
    served_folder_of(place->path, base, served);
    way_of(place->path, base, name_start, way);
    qv_folder *root = platform_folder_open(served);
    if (!root) return -1;
    place->folder = platform_folder_open_below(root, way);
    int saved = errno;
    platform_folder_close(root);
    errno = saved;
    return place->folder ? 0 : -1;
}

int open_link_target_place(const char *path, size_t base, char target[QV_PATH_MAX],
                           write_place *place) {
    place->folder = nullptr;
    place->name = nullptr;
    platform_resolve_link(path, target);
    if (strcmp(target, path) == 0) return open_write_place(path, base, place);
    char served[QV_PATH_MAX], real[QV_PATH_MAX];
    served_folder_of(path, base, served);
    if (!platform_real_path(served[0] != '\0' ? served : ".", real, sizeof real)) return -1;
    if (!path_lies_inside(target, real)) {
        errno = EACCES;
        return -1;
    }
    return open_write_place(target, strlen(real), place);
}

void close_write_place(write_place *place) {
    platform_folder_close(place->folder);
    place->folder = nullptr;
}

int write_place_stands(const write_place *place) {
    write_place again;
    if (open_write_place(place->path, place->base, &again) != 0) return 0;
    file_identity held = {}, found = {};
    int same = platform_folder_identity(place->folder, &held) &&
               platform_folder_identity(again.folder, &found) && held.volume == found.volume &&
               held.index == found.index;
    close_write_place(&again);
    return same;
}

int make_folders_of_way(const char *path, size_t base, int whole) {
    base = trimmed_base(path, base);
    size_t end = strlen(path);
    while (end > base && platform_is_separator(path[end - 1])) end--;
    if (!whole)
        while (end > base && !platform_is_separator(path[end - 1])) end--;
    char served[QV_PATH_MAX];
    if (base >= sizeof served) {
        errno = ENAMETOOLONG;
        return -1;
    }
    served_folder_of(path, base, served);
    qv_folder *current = platform_folder_open(served);
    if (!current) return -1;
    int result = 0;
    for (size_t at = base, length; (length = next_name(path, &at, end)) > 0; at += length) {
        char name[QV_PATH_MAX];
        if (length >= sizeof name) {
            errno = ENAMETOOLONG;
            result = -1;
            break;
        }
        memcpy(name, path + at, length);
        name[length] = '\0';
        qv_folder *next = open_or_make(current, name);
        if (!next) {
            int last = at + length >= end;
            result = errno == ENOTDIR && !(whole && last) ? 0 : -1;
            break;
        }
        platform_folder_close(current);
        current = next;
    }
    int saved = errno;
    platform_folder_close(current);
    errno = saved;
    return result;
}

int set_modified_within(const char *path, size_t base, int64_t seconds) {
    size_t length = strlen(path);
    while (length > base && platform_is_separator(path[length - 1])) length--;
    if (length <= base) return platform_set_modified(path, seconds);
    char target[QV_PATH_MAX];
    write_place place;
    if (open_link_target_place(path, base, target, &place) != 0) return -1;
    int result = platform_folder_set_modified(place.folder, place.name, seconds);
    int saved = errno;
    close_write_place(&place);
    errno = saved;
    return result;
}
