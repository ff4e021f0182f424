// Folder handles for writes on POSIX systems: each one is a descriptor of
// an open folder, and every change is made relative to it, so the names
// that led there are never looked up again. (platform_folder_read_file
// lives beside platform_open_regular_file in platform_posix.cpp.)
#include "platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#if defined(SYS_openat2)
#define QV_HAVE_OPENAT2 1
#endif
#endif

#ifndef NAME_MAX
#define NAME_MAX 255
#endif

namespace {

// The handle is the descriptor plus one, so that descriptor 0 is not null.
int descriptor_of(qv_folder *folder) { return (int)(reinterpret_cast<intptr_t>(folder) - 1); }
qv_folder *folder_of(int fd) {
    return fd < 0 ? nullptr : reinterpret_cast<qv_folder *>((intptr_t)fd + 1);
}

const int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// O_NOFOLLOW with O_DIRECTORY says ELOOP or ENOTDIR for a link, and a file
// in the way says ENOTDIR too: the name itself tells which it was.
int open_child_descriptor(int parent, const char *name) {
    int fd = openat(parent, name, FOLDER_FLAGS);
    if (fd >= 0) return fd;
    int saved = errno;
    struct stat st;
    int is_link = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    errno = is_link ? ELOOP : saved;
    return -1;
}

int is_dot_name(const char *name, size_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// One name at a time, each folder opened inside the one before.
int open_names_one_by_one(int base, const char *relative) {
    int fd = dup(base);
    if (fd < 0) return -1;
    for (const char *at = relative; *at != '\0';) {
        while (*at == '/') at++;
        size_t length = strcspn(at, "/");
        if (length == 0) break;
        char name[NAME_MAX + 1];
        int refused = length > NAME_MAX ? ENAMETOOLONG : is_dot_name(at, length) ? EACCES : 0;
        int next = -1;
        if (!refused) {
            memcpy(name, at, length);
            name[length] = '\0';
            next = open_child_descriptor(fd, name);
            refused = next < 0 ? errno : 0;
        }
        close(fd);
        if (refused) {
            errno = refused;
            return -1;
        }
        fd = next;
        at += length;
    }
    return fd;
}

#ifdef QV_HAVE_OPENAT2
// The kernel walks the whole path in one call and refuses any link on it
// and any way out of the base; -2 where it has no such call (or a sandbox
// forbids it), so that the walk is made by name instead.
int open_names_at_once(int base, const char *relative) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, base, relative, &how, sizeof how);
    if (fd >= 0) return (int)fd;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) return -2;
    // A ".." that would climb out says EXDEV; no write goes there.
    if (errno == EXDEV) errno = EACCES;
    return -1;
}
#endif

int entry_status(qv_folder *folder, const char *name, struct stat *st) {
    return fstatat(descriptor_of(folder), name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

qv_folder *platform_folder_open(const char *path) {
    return folder_of(open(path[0] != '\0' ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

qv_folder *platform_folder_open_child(qv_folder *parent, const char *name) {
    size_t length = strlen(name);
    if (length == 0 || strchr(name, '/') != nullptr || is_dot_name(name, length)) {
        errno = EACCES;
        return nullptr;
    }
    return folder_of(open_child_descriptor(descriptor_of(parent), name));
}

// 1 when a name of the path is "." or "..", which no walk takes: the
// kernel's walk would take them within its base, the walk by name not.
static int has_dot_name(const char *relative) {
    for (const char *at = relative; *at != '\0';) {
        while (*at == '/') at++;
        size_t length = strcspn(at, "/");
        if (length > 0 && is_dot_name(at, length)) return 1;
        at += length;
    }
    return 0;
}

qv_folder *platform_folder_open_below(qv_folder *base, const char *relative) {
    while (*relative == '/') relative++;
    if (has_dot_name(relative)) {
        errno = EACCES;
        return nullptr;
    }
#ifdef QV_HAVE_OPENAT2
    if (*relative != '\0') {
        int fd = open_names_at_once(descriptor_of(base), relative);
        if (fd != -2) return folder_of(fd);
    }
#endif
    return folder_of(open_names_one_by_one(descriptor_of(base), relative));
}

void platform_folder_close(qv_folder *folder) {
    if (folder) close(descriptor_of(folder));
}

int platform_folder_identity(qv_folder *folder, file_identity *id) {
    struct stat st;
    if (fstat(descriptor_of(folder), &st) != 0) return 0;
    id->volume = (uint64_t)st.st_dev;
    id->index = (uint64_t)st.st_ino;
    return 1;
}

int platform_folder_entry_kind(qv_folder *folder, const char *name) {
    struct stat st;
    if (!entry_status(folder, name, &st)) return 0;
    if (S_ISLNK(st.st_mode)) return ENTRY_LINK;
    return S_ISDIR(st.st_mode) ? ENTRY_FOLDER : ENTRY_FILE;
}

FILE *platform_folder_create_file(qv_folder *folder, const char *name) {
    int fd = openat(descriptor_of(folder), name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (!stream) {
        int saved = errno;
        close(fd);
        unlinkat(descriptor_of(folder), name, 0);
        errno = saved;
    }
    return stream;
}

int platform_folder_mkdir(qv_folder *folder, const char *name) {
    return mkdirat(descriptor_of(folder), name, 0755) == 0 ? 0 : -1;
}

int platform_folder_remove(qv_folder *folder, const char *name, int is_folder) {
    return unlinkat(descriptor_of(folder), name, is_folder ? AT_REMOVEDIR : 0) == 0 ? 0 : -1;
}

// Where the system can refuse an existing name in the same step as the
// rename; -1 with EINVAL or ENOSYS where it (or the file system) cannot.
static int rename_at_without_replacing(int from, const char *from_name, int to,
                                       const char *to_name) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    return renameat2(from, from_name, to, to_name, RENAME_NOREPLACE);
#elif defined(__APPLE__) && defined(RENAME_EXCL)
    return renameatx_np(from, from_name, to, to_name, RENAME_EXCL);
#else
    (void)from;
    (void)from_name;
    (void)to;
    (void)to_name;
    errno = ENOSYS;
    return -1;
#endif
}

int platform_folder_move(qv_folder *from, const char *from_name, qv_folder *to, const char *to_name,
                         int replace) {
    int a = descriptor_of(from), b = descriptor_of(to);
    if (!replace) {
        if (rename_at_without_replacing(a, from_name, b, to_name) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return -1;
        struct stat st;
        if (fstatat(b, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return -1;
        }
    }
    return renameat(a, from_name, b, to_name) == 0 ? 0 : -1;
}

int platform_folder_set_modified(qv_folder *folder, const char *name, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = (time_t)seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return utimensat(descriptor_of(folder), name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int platform_folder_names(qv_folder *folder, int (*each)(void *data, const char *name),
                          void *data) {
    int fd = dup(descriptor_of(folder));
    if (fd < 0) return -1;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -1;
    }
    // The duplicate shares its position with the held descriptor.
    rewinddir(dir);
    int stopped = 0;
    struct dirent *entry;
    while (!stopped) {
        errno = 0;
        if ((entry = readdir(dir)) == nullptr) break;
        const char *name = entry->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) stopped = each(data, name);
    }
    int result = stopped || errno != 0 ? -1 : 0;
    int saved = errno;
    closedir(dir);
    errno = saved;
    return result;
}
