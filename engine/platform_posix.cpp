// POSIX versions of the operating-system services in platform.h.
#include "platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

// Maps the engine's system calls onto pthreads, stat, poll, sockets and dlopen, mostly as thin
// wrappers that reduce the outcome to a simple code. Details of a failed file call stay in errno,
// so platform_error_text has to be called before anything else changes it. Two small heap records
// change hands: the start record passes to the new thread, and a dir_scan belongs to the caller
// until close_dir_scan.
int qv_mutex_create(qv_mutex *m) { return pthread_mutex_init(&m->handle, nullptr) == 0 ? 0 : -1; }
void qv_mutex_lock(qv_mutex *m) { pthread_mutex_lock(&m->handle); }
void qv_mutex_unlock(qv_mutex *m) { pthread_mutex_unlock(&m->handle); }
void qv_mutex_destroy(qv_mutex *m) { pthread_mutex_destroy(&m->handle); }
int qv_cond_create(qv_cond *c) { return pthread_cond_init(&c->handle, nullptr) == 0 ? 0 : -1; }
// The caller must hold m; the wait releases it while sleeping and holds it again on return.
void qv_cond_wait(qv_cond *c, qv_mutex *m) { pthread_cond_wait(&c->handle, &m->handle); }
void qv_cond_signal(qv_cond *c) { pthread_cond_signal(&c->handle); }
void qv_cond_broadcast(qv_cond *c) { pthread_cond_broadcast(&c->handle); }
void qv_cond_destroy(qv_cond *c) { pthread_cond_destroy(&c->handle); }

namespace {
// Packs a function and its argument into the one pointer that pthread_create passes on. It lives
// on the heap because qv_start_thread may return before the new thread reads it.
struct thread_start {
    void (*body)(void *);
    void *arg;
};

// Copies the record and frees it before running the body, so a long-lived thread does not keep the
// allocation.
void *run_thread(void *p) {
    thread_start start = *static_cast<thread_start *>(p);
    free(p);
    start.body(start.arg);
    return nullptr;
}
}  // namespace

long qv_start_thread(void (*body)(void *), void *arg) {
    thread_start *start = static_cast<thread_start *>(malloc(sizeof(thread_start)));
    if (!start) return ENOMEM;
    start->body = body;
    start->arg = arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Small stacks keep 50 idle workers cheap; the deepest frames are the
    // 16 KiB of formatting buffers and the pattern matcher's recursion.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, run_thread, start);
    pthread_attr_destroy(&attr);
    // No thread took over the record, so it is freed here. pthread_create returns its error code
    // directly instead of setting errno.
    if (rc != 0) free(start);
    return rc;
}

static void fill_file_info(const struct stat &st, file_info *info) {
    info->size = (int64_t)st.st_size;
    info->modified = (int64_t)st.st_mtime;
    info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    info->is_hidden = 0;
}

// stat follows symbolic links, so a link to a folder counts as a folder and a dangling link gives
// 0. On failure info is left untouched.
int platform_file_status(const char *path, file_info *info) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    fill_file_info(st, info);
    return 1;
}

FILE *platform_fopen(const char *path, const char *mode) { return fopen(path, mode); }
int platform_mkdir(const char *path) { return mkdir(path, 0755) == 0 ? 0 : -1; }
int platform_remove(const char *path) { return remove(path) == 0 ? 0 : -1; }

void platform_mark_cloexec(FILE *stream) {
    if (stream) fcntl(fileno(stream), F_SETFD, FD_CLOEXEC);
}

const char *platform_error_text(void) { return strerror(errno); }

struct dir_scan {
    DIR *dir;
};

dir_scan *open_dir_scan(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return nullptr;
    dir_scan *scan = static_cast<dir_scan *>(malloc(sizeof(dir_scan)));
    if (!scan) {
        closedir(dir);
        // closedir may have changed errno, so the real cause is put back for platform_error_text.
        errno = ENOMEM;
        return nullptr;
    }
    scan->dir = dir;
    return scan;
}

// The name lies in the directory stream's own storage: copy it if it must outlive the next call or
// close_dir_scan. The entries "." and ".." are not filtered out.
const char *next_dir_entry(dir_scan *scan) {
    struct dirent *entry = readdir(scan->dir);
    return entry ? entry->d_name : nullptr;
}

// Looks the name up relative to the open folder's descriptor, which saves walking the whole path
// again. Flag 0 follows links, as platform_file_status does.
int platform_entry_status(dir_scan *scan, const char *name, const char *, file_info *info) {
    struct stat st;
    if (fstatat(dirfd(scan->dir), name, &st, 0) != 0) return 0;
    fill_file_info(st, info);
    return 1;
}

void close_dir_scan(dir_scan *scan) {
    closedir(scan->dir);
    free(scan);
}

int wait_listen_sockets(socket_wait_item *items, int count) {
    struct pollfd fds[64];
    if (count > 64) count = 64;
    for (int i = 0; i < count; i++) {
        fds[i].fd = items[i].sock;
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        // Cleared before the poll, so a time-out or an error leaves no stale mark from an earlier
        // round.
        items[i].readable = 0;
    }
    int n = poll(fds, count, 200);
    if (n > 0) {
        for (int i = 0; i < count; i++) items[i].readable = (fds[i].revents & POLLIN) != 0;
    }
    return n;
}

void platform_close_socket(qv_socket s) { close(s); }

qv_socket platform_accept(qv_socket listener, sockaddr_in *peer) {
    socklen_t length = sizeof *peer;
    sockaddr *address = reinterpret_cast<sockaddr *>(peer);
#ifdef __linux__
    // One call instead of three: accept4 leaves the new socket blocking.
    return accept4(listener, address, &length, SOCK_CLOEXEC);
#else
    // BSD systems hand the listener's non-blocking mode on to the socket.
    int s = accept(listener, address, &length);
    if (s < 0) return s;
    fcntl(s, F_SETFD, FD_CLOEXEC);
    int flags = fcntl(s, F_GETFL, 0);
    // Clears just the one bit, so the socket's other status flags survive.
    if (flags >= 0) fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    return s;
#endif
}
void platform_set_cloexec(qv_socket s) { fcntl(s, F_SETFD, FD_CLOEXEC); }

void platform_set_nonblocking(qv_socket s) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

// The monotonic clock does not jump when the system time is set, so a deadline built on it holds.
static long long monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Closing a socket with unread input can make TCP reset the connection and cost the peer data it
// has not read yet; draining first avoids that. The byte limit is tested between reads, so with
// 10000 allowed up to 16384 may be taken.
void platform_drain_socket(qv_socket s, int milliseconds, long max_bytes) {
    char scratch[8192];
    long long deadline = monotonic_ms() + milliseconds;
    long drained = 0;
    while (drained < max_bytes) {
        // Once the time is up, only what has already arrived is taken.
        long long left = deadline - monotonic_ms();
        if (left < 0) left = 0;
        struct pollfd fd = {s, POLLIN, 0};
        if (poll(&fd, 1, (int)left) <= 0) return;
        // MSG_DONTWAIT keeps a false ready report from poll from blocking past the deadline.
        ssize_t n = recv(s, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) return;  // the peer has closed, or an error
        drained += n;
    }
}

int platform_set_socket_timeouts(qv_socket s, int milliseconds) {
    struct timeval tv;
    tv.tv_sec = milliseconds / 1000;
    // 1500 ms becomes 1 s and 500000 µs. The product is taken in long long because an int would
    // overflow above 2147483 ms.
    tv.tv_usec = (suseconds_t)(((long long)milliseconds * 1000) % 1000000);
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int platform_socket_startup(void) { return 0; }

// Both settings hold for the whole process. Writes to a closed peer then fail with an error
// instead of a signal, and ended child processes are reaped by the system, so waiting for one
// cannot yield its exit status.
void platform_ignore_sigpipe(void) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
}

void platform_sleep_ms(int milliseconds) {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void *platform_load_library(const char *name) { return dlopen(name, RTLD_LAZY); }
void *platform_find_symbol(void *library, const char *name) { return dlsym(library, name); }
