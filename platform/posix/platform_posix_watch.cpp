// The folder watch of POSIX systems: inotify on Linux, one watch per
// folder of the tree. Other systems have no watch here; the engine polls.
#include "platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint32_t folder_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR;

struct watched_folder {
    int wd;
    char *relative;  // "" for the root
};

struct pending_folder {
    char *relative;
};

}  // namespace

struct folder_watch {
    int fd;
    int wake[2];  // a pipe: a byte in it ends the wait
    char root[QV_PATH_MAX];
    watch_skip skip;
    void *skip_data;
    int max_watches;
    watched_folder *folders;
    int count;
    int capacity;
};

namespace {

int find_folder(const folder_watch *w, int wd) {
    for (int i = 0; i < w->count; i++) {
        if (w->folders[i].wd == wd) return i;
    }
    return -1;
}

void forget_folder(folder_watch *w, int index) {
    free(w->folders[index].relative);
    w->folders[index] = w->folders[--w->count];
}

int remember_folder(folder_watch *w, int wd, const char *relative) {
    if (w->count == w->capacity) {
        int capacity = w->capacity ? w->capacity * 2 : 64;
        void *grown = realloc(w->folders, (size_t)capacity * sizeof *w->folders);
        if (!grown) return 0;
        w->folders = static_cast<watched_folder *>(grown);
        w->capacity = capacity;
    }
    char *copy = strdup(relative);
    if (!copy) return 0;
    w->folders[w->count].wd = wd;
    w->folders[w->count].relative = copy;
    w->count++;
    return 1;
}

int full_path(const folder_watch *w, const char *relative, char out[QV_PATH_MAX]) {
    int n = relative[0] ? snprintf(out, QV_PATH_MAX, "%s/%s", w->root, relative)
                        : snprintf(out, QV_PATH_MAX, "%s", w->root);
    return n >= 0 && n < QV_PATH_MAX;
}

// The subfolders of one folder, to be watched next.
int queue_subfolders(folder_watch *w, const char *relative, const char *path,
                     pending_folder **queue, int *queued, int *room) {
    DIR *dir = opendir(path);
    if (!dir) return 1;
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
            continue;
        if (w->skip && w->skip(w->skip_data, name)) continue;
        char child[QV_PATH_MAX];
        if (!platform_join_watch_path(child, sizeof child, relative, name)) continue;
        if (*queued == *room) {
            int more = *room ? *room * 2 : 32;
            void *grown = realloc(*queue, (size_t)more * sizeof **queue);
            if (!grown) break;
            *queue = static_cast<pending_folder *>(grown);
            *room = more;
        }
        char *copy = strdup(child);
        if (!copy) break;
        (*queue)[(*queued)++].relative = copy;
    }
    closedir(dir);
    return 1;
}

// Watches one folder; 1 when it is new to the watch (its subfolders are
// then to be watched too), 0 when it is gone, already watched (a link back
// into the tree) or no folder, WATCH_LIMIT when the system has no watch left.
int watch_one(folder_watch *w, const char *relative, const char *path) {
    if (w->max_watches > 0 && w->count >= w->max_watches) return WATCH_LIMIT;
    int wd = inotify_add_watch(w->fd, path, folder_events);
    if (wd < 0) return errno == ENOSPC || errno == ENOMEM ? WATCH_LIMIT : 0;
    if (find_folder(w, wd) >= 0) return 0;
    if (!remember_folder(w, wd, relative)) {
        inotify_rm_watch(w->fd, wd);
        return WATCH_LIMIT;
    }
    return 1;
}

// Watches the folder at `relative` and everything below it, breadth first
// so that a deep tree costs no stack.
int watch_tree(folder_watch *w, const char *relative) {
    pending_folder *queue = nullptr;
    int queued = 0, room = 0, result = WATCH_QUIET;
    char *first = strdup(relative);
    if (!first) return WATCH_LIMIT;
    queue = static_cast<pending_folder *>(malloc(sizeof *queue));
    if (!queue) {
        free(first);
        return WATCH_LIMIT;
    }
    room = 1;
    queue[queued++].relative = first;
    for (int next = 0; next < queued; next++) {
        char *current = queue[next].relative;
        char path[QV_PATH_MAX];
        int added =
            result == WATCH_LIMIT || !full_path(w, current, path) ? 0 : watch_one(w, current, path);
        if (added == WATCH_LIMIT) result = WATCH_LIMIT;
        if (added == 1) queue_subfolders(w, current, path, &queue, &queued, &room);
        free(current);
    }
    free(queue);
    return result;
}

// A folder moved away or deleted: its watches (and those below it) go.
void forget_tree(folder_watch *w, const char *relative) {
    size_t n = strlen(relative);
    for (int i = w->count - 1; i >= 0; i--) {
        const char *r = w->folders[i].relative;
        if (strncmp(r, relative, n) == 0 && (r[n] == 0 || r[n] == '/')) {
            inotify_rm_watch(w->fd, w->folders[i].wd);
            forget_folder(w, i);
        }
    }
}

void forget_all(folder_watch *w) {
    for (int i = 0; i < w->count; i++) free(w->folders[i].relative);
    w->count = 0;
}

// After the system's queue overflowed, folders made meanwhile are unknown:
// the watch starts over on a fresh queue.
int start_over(folder_watch *w) {
    close(w->fd);
    forget_all(w);
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) return WATCH_UNAVAILABLE;
    return watch_tree(w, "");
}

// One event; WATCH_LIMIT when a new folder could not be watched.
int change_of(uint32_t mask) {
    if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) return CHANGE_SETTLED;
    return mask == IN_ATTRIB ? CHANGE_ATTRIBUTES : CHANGE_WRITING;
}

int handle_event(folder_watch *w, const struct inotify_event *event, watch_report report,
                 void *data) {
    int index = find_folder(w, event->wd);
    if (index < 0) return WATCH_REPORTED;
    if (event->mask & IN_IGNORED) {
        forget_folder(w, index);
        return WATCH_REPORTED;
    }
    const char *folder = w->folders[index].relative;
    if (event->len == 0 || event->name[0] == 0) {
        // The watched folder itself: the root gone or moved loses everything.
        if (folder[0] == 0 && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
            report(data, nullptr, CHANGE_WRITING);
        else if (folder[0] != 0 && (event->mask & IN_ATTRIB))
            report(data, folder, CHANGE_ATTRIBUTES);
        return WATCH_REPORTED;
    }
    int is_folder = (event->mask & IN_ISDIR) != 0;
    if (is_folder && w->skip && w->skip(w->skip_data, event->name)) return WATCH_REPORTED;
    char relative[QV_PATH_MAX];
    if (!platform_join_watch_path(relative, sizeof relative, folder, event->name))
        return WATCH_REPORTED;
    report(data, relative, change_of(event->mask));
    if (is_folder && (event->mask & IN_MOVED_FROM)) forget_tree(w, relative);
    if (is_folder && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
        // What the new folder got before its watch was set is reported as
        // the folder itself, above.
        if (watch_tree(w, relative) == WATCH_LIMIT) return WATCH_LIMIT;
    }
    return WATCH_REPORTED;
}

}  // namespace

folder_watch *platform_watch_open(const char *root, watch_skip skip, void *skip_data,
                                  int max_watches, int *result) {
    *result = WATCH_UNAVAILABLE;
    folder_watch *w = static_cast<folder_watch *>(calloc(1, sizeof(folder_watch)));
    if (!w) return nullptr;
    if (!platform_copy_watch_root(w->root, sizeof w->root, root)) {
        free(w);
        return nullptr;
    }
    w->skip = skip;
    w->skip_data = skip_data;
    w->max_watches = max_watches;
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd >= 0 && pipe2(w->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        close(w->fd);
        w->fd = -1;
    }
    if (w->fd < 0) {
        *result = errno == EMFILE || errno == ENOSPC ? WATCH_LIMIT : WATCH_UNAVAILABLE;
        free(w);
        return nullptr;
    }
    int started = watch_tree(w, "");
    if (started == WATCH_LIMIT || w->count == 0) {
        *result = started == WATCH_LIMIT ? WATCH_LIMIT : WATCH_UNAVAILABLE;
        platform_watch_close(w);
        return nullptr;
    }
    *result = WATCH_QUIET;
    return w;
}

int platform_watch_wait(folder_watch *w, int milliseconds, watch_report report, void *data) {
    struct pollfd fds[2] = {{w->fd, POLLIN, 0}, {w->wake[0], POLLIN, 0}};
    if (poll(fds, 2, milliseconds < 0 ? -1 : milliseconds) <= 0) return WATCH_QUIET;
    if (fds[1].revents) {
        char scratch[16];
        while (read(w->wake[0], scratch, sizeof scratch) > 0) {}
        return WATCH_QUIET;
    }
    // Aligned for the records that the system writes into it.
    alignas(struct inotify_event) char buffer[16384];
    int outcome = WATCH_QUIET;
    for (;;) {
        ssize_t n = read(w->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const struct inotify_event *event =
                reinterpret_cast<const struct inotify_event *>(buffer + at);
            at += (ssize_t)(sizeof *event + event->len);
            outcome = WATCH_REPORTED;
            if (event->mask & IN_Q_OVERFLOW) {
                report(data, nullptr, CHANGE_WRITING);
                int again = start_over(w);
                if (again != WATCH_QUIET) return again;
                break;  // the rest belongs to the old queue
            }
            if (handle_event(w, event, report, data) == WATCH_LIMIT) return WATCH_LIMIT;
        }
    }
    return outcome;
}

void platform_watch_wake(folder_watch *w) {
    char byte = 1;
    if (write(w->wake[1], &byte, 1) < 0) {}  // a full pipe wakes as well
}

void platform_watch_close(folder_watch *w) {
    if (!w) return;
    if (w->fd >= 0) {
        close(w->fd);
        close(w->wake[0]);
        close(w->wake[1]);
    }
    forget_all(w);
    free(w->folders);
    free(w);
}

#else

struct folder_watch {
    int unused;
};

folder_watch *platform_watch_open(const char *, watch_skip, void *, int, int *result) {
    *result = WATCH_UNAVAILABLE;
    return nullptr;
}

int platform_watch_wait(folder_watch *, int, watch_report, void *) { return WATCH_UNAVAILABLE; }

void platform_watch_wake(folder_watch *) {}

void platform_watch_close(folder_watch *) {}

#endif
