// POSIX versions of the operating-system services in platform.h.
#include "platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <grp.h>
#ifdef __GLIBC__
#include <limits.h>
#include <malloc.h>
#endif
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#if defined(__linux__) && __has_include(<sys/random.h>)
#include <sys/random.h>
// Tested in platform_random_bytes, which reads /dev/urandom alone without it.
#define QV_HAVE_GETRANDOM 1
#endif
#if defined(__linux__)
#include <sys/sendfile.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

// The pthread calls return their error number and leave errno alone; here it is folded into 0 or
// -1.
int qv_mutex_create(qv_mutex *m) { return pthread_mutex_init(&m->handle, nullptr) == 0 ? 0 : -1; }
void qv_mutex_lock(qv_mutex *m) { pthread_mutex_lock(&m->handle); }
void qv_mutex_unlock(qv_mutex *m) { pthread_mutex_unlock(&m->handle); }
void qv_mutex_destroy(qv_mutex *m) { pthread_mutex_destroy(&m->handle); }
int qv_cond_create(qv_cond *c) { return pthread_cond_init(&c->handle, nullptr) == 0 ? 0 : -1; }
// The caller must hold m, which is released during the wait and held again on return. A wait may
// end without a signal, so the awaited condition has to be tested in a loop.
void qv_cond_wait(qv_cond *c, qv_mutex *m) { pthread_cond_wait(&c->handle, &m->handle); }
void qv_cond_signal(qv_cond *c) { pthread_cond_signal(&c->handle); }
void qv_cond_broadcast(qv_cond *c) { pthread_cond_broadcast(&c->handle); }
void qv_cond_destroy(qv_cond *c) { pthread_cond_destroy(&c->handle); }

namespace {
// pthread_create passes a single pointer, so body and argument travel in this heap block. It
// belongs to the new thread once that has started, and to qv_start_thread until then.
struct thread_start {
    void (*body)(void *);
    void *arg;
};

// The block is copied and freed before the body runs, so that a body which runs as long as the
// process holds no memory for its start.
void *run_thread(void *p) {
    thread_start start = *static_cast<thread_start *>(p);
    free(p);
    start.body(start.arg);
    return nullptr;
}
}  // namespace

// Returns 0 or an error number, not -1 with errno. The thread is detached: it cannot be joined,
// and the system takes back its stack when body returns. What arg points to must outlive the
// caller's frame if the thread still uses it.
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
    // Only a thread that never started leaves the block behind; a running one frees it itself, and
    // a second free would corrupt the heap.
    if (rc != 0) free(start);
    return rc;
}

// The nanoseconds past the whole second of the modification time.
static int32_t modified_fraction_of(const struct stat &st) {
#if defined(__APPLE__)
    return (int32_t)st.st_mtimespec.tv_nsec;
#elif defined(__linux__) || defined(_POSIX_C_SOURCE)
    return (int32_t)st.st_mtim.tv_nsec;
#else
    (void)st;
    // Without a fraction, two changes within the same second carry the same time.
    return 0;
#endif
}

// Expects a stat that succeeded. The hidden flag stays 0 because a stat holds no name;
// platform_name_is_hidden judges by the name instead.
static void fill_file_info(const struct stat &st, file_info *info) {
    info->size = (int64_t)st.st_size;
    info->modified = (int64_t)st.st_mtime;
    info->modified_ns = modified_fraction_of(st);
    info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    info->is_hidden = 0;
}

// stat follows links, so a link is described as its target, and one that leads nowhere counts as
// missing. info is untouched on failure.
int platform_file_status(const char *path, file_info *info) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    fill_file_info(st, info);
    return 1;
}

// Device and inode together name one file: two paths with equal pairs are the same file, be it
// through a hard or a symbolic link. The inode alone would not do, as each file system counts its
// own.
int platform_file_identity(const char *path, file_identity *id) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    id->volume = (uint64_t)st.st_dev;
    id->index = (uint64_t)st.st_ino;
    return 1;
}

// realpath allocates the result itself, so a path longer than the caller's buffer is noticed here
// and out stays unwritten. Every part of the path must exist.
int platform_real_path(const char *path, char *out, size_t size) {
    char *real = realpath(path, nullptr);
    if (!real) return 0;
    size_t length = strlen(real);
    int fits = length < size;
    if (fits) memcpy(out, real, length + 1);
    free(real);
    // Set after free, which may itself change errno.
    if (!fits) errno = ENAMETOOLONG;
    return fits;
}

// lstat looks at the link itself, so a link to nowhere still answers 1; a missing path answers 0.
int platform_is_link(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int platform_names_are_long(const char *, size_t) { return 1; }

// Opens folder after folder below the first `from` bytes, each relative to the one before, so a
// folder exchanged during the walk cannot lead it elsewhere. 1 when all are real folders, 0 when
// one is a link, -1 on other failures. For "/srv/www/a/b/f.txt" with from = 8, "/srv/www" is the
// base, leaf is 13, and "a" and "b" are checked but not "f.txt".
int platform_folders_are_real(const char *path, size_t from) {
    size_t leaf = strlen(path);
    while (leaf > from && path[leaf - 1] != '/') leaf--;
    char base[4096];
    if (from >= sizeof base) return -1;
    memcpy(base, path, from);
    base[from] = '\0';
    // The base is opened without O_NOFOLLOW: links in or at the end of the caller's own part are
    // allowed. An empty base means the current folder.
    int fd = open(from > 0 ? base : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (size_t at = from; at < leaf;) {
        while (at < leaf && path[at] == '/') at++;
        size_t end = at;
        while (end < leaf && path[end] != '/') end++;
        // Only slashes were left before the leaf: in the example above, at has moved from 12 to 13
        // after "b".
        if (end == at) break;
        char name[NAME_MAX + 1];
        if (end - at > NAME_MAX) {
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, path + at, end - at);
        name[end - at] = '\0';
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // fstatat and close below may overwrite errno, which must still tell why the open failed.
        int saved = errno;
        // O_NOFOLLOW with O_DIRECTORY says ELOOP or ENOTDIR for a link; a
        // file in the way says ENOTDIR too.
        struct stat st;
        int is_link =
            next < 0 && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        close(fd);
        if (next < 0) {
            errno = is_link ? ELOOP : saved;
            return is_link ? 0 : -1;
        }
        // The parent is closed already, so the walk holds one descriptor between steps, however
        // deep the path.
        fd = next;
        at = end;
    }
    close(fd);
    return 1;
}

// Every file the engine opens is closed on exec, so that programs started
// later do not inherit it; glibc does it in the open call itself.
FILE *platform_fopen(const char *path, const char *mode) {
#ifdef __GLIBC__
    char with_cloexec[16];
    // "rb" becomes "rbe"; the buffer has room for modes of up to 14 characters.
    snprintf(with_cloexec, sizeof with_cloexec, "%se", mode);
    return fopen(path, with_cloexec);
#else
    FILE *stream = fopen(path, mode);
    if (stream) fcntl(fileno(stream), F_SETFD, FD_CLOEXEC);
    return stream;
#endif
}
// The process's umask can take bits away from 0755 but adds none.
int platform_mkdir(const char *path) { return mkdir(path, 0755) == 0 ? 0 : -1; }
// remove deletes a file or an empty folder; a link is deleted itself, not its target.
int platform_remove(const char *path) { return remove(path) == 0 ? 0 : -1; }

void platform_mark_cloexec(FILE *stream) {
    if (stream) fcntl(fileno(stream), F_SETFD, FD_CLOEXEC);
}

// The handle is the descriptor plus one, so that descriptor 0 is not null.
static int descriptor_of(qv_file *file) { return (int)(reinterpret_cast<intptr_t>(file) - 1); }

// The result is no real pointer and must not be dereferenced: descriptor 3 becomes the value 4.
// Only descriptor_of turns it back.
qv_file *platform_open_file(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return reinterpret_cast<qv_file *>(static_cast<intptr_t>(fd) + 1);
}

// pread leaves the descriptor's position alone, so threads can read one handle at different
// offsets. It returns 0 at the end of the file and may return fewer bytes than room before it.
long platform_read_file(qv_file *file, int64_t offset, char *into, long room) {
    for (;;) {
        ssize_t n = pread(descriptor_of(file), into, (size_t)room, (off_t)offset);
        if (n >= 0) return (long)n;
        if (errno != EINTR) return -1;
    }
}

void platform_close_file(qv_file *file) {
    if (file) close(descriptor_of(file));
}

// Returns an open file without a name, for platform_append_file to fill and platform_read_file to
// read back. A relative TMPDIR is ignored, since its meaning would depend on the current folder.
qv_file *platform_open_spool_file(void) {
    const char *folder = getenv("TMPDIR");
    if (folder == nullptr || folder[0] != '/') folder = "/tmp";
    char path[1024];
    if (snprintf(path, sizeof path, "%s/qorvex-spool-XXXXXX", folder) >= (int)sizeof path)
        return nullptr;
    int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    // With its name gone the file lives only as long as the descriptor, so its space is given back
    // on close and also when the process dies.
    unlink(path);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return reinterpret_cast<qv_file *>(static_cast<intptr_t>(fd) + 1);
}

// write may take only part of the bytes, so the rest is offered again; after -1 some may already
// be in the file. Bytes go to the descriptor's position, which the pread in platform_read_file
// does not move, so appending and reading can alternate.
int platform_append_file(qv_file *file, const char *bytes, long length) {
    while (length > 0) {
        ssize_t n = write(descriptor_of(file), bytes, (size_t)length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        bytes += n;
        length -= (long)n;
    }
    return 0;
}

// Must come before any other call that may change errno. The text can be overwritten by a later
// strerror.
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
        // closedir may have changed errno, so the reason is set after it.
        errno = ENOMEM;
        return nullptr;
    }
    scan->dir = dir;
    return scan;
}

// Null means the end or a read error alike. The name belongs to the scan and holds only until the
// next call; "." and ".." are among the names, in no particular order.
const char *next_dir_entry(dir_scan *scan) {
    struct dirent *entry = readdir(scan->dir);
    return entry ? entry->d_name : nullptr;
}

// The name is looked up relative to the open folder, so the path parameter is not needed here.
// Links are followed: a link to a folder counts as a folder.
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

static int64_t modified_ns_of(const struct stat &st) {
    // 64 bits hold nanoseconds since 1970 until the year 2262; 2 s and 5 ns give 2000000005.
    return (int64_t)st.st_mtime * 1000000000 + modified_fraction_of(st);
}

int platform_change_stamp(dir_scan *scan, const char *name, const char *, change_stamp *out) {
    struct stat st;
    if (fstatat(dirfd(scan->dir), name, &st, 0) != 0) return 0;
    out->modified_ns = modified_ns_of(st);
    out->size = (int64_t)st.st_size;
    out->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    out->is_hidden = 0;
    return 1;
}

int wait_listen_sockets(socket_wait_item *items, int count) {
    struct pollfd fds[64];
    // Only the first 64 items are watched; the flags of later ones are not written.
    if (count > 64) count = 64;
    for (int i = 0; i < count; i++) {
        fds[i].fd = items[i].sock;
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        items[i].readable = 0;
    }
    // Returns after 200 ms even without a connection, so the caller's loop gets its turn about
    // five times a second.
    int n = poll(fds, count, 200);
    if (n > 0) {
        for (int i = 0; i < count; i++) items[i].readable = (fds[i].revents & POLLIN) != 0;
    }
    return n;
}

// Up to 64 sockets use the array on the stack, more take one from the heap for this call. Returns
// poll's result: the number of sockets with an event, 0 when the time is up, -1 on error.
int platform_wait_sockets(socket_wait_item *items, int count, int milliseconds) {
    struct pollfd few[64];
    struct pollfd *fds = few;
    if (count > 64) {
        fds = static_cast<struct pollfd *>(malloc((size_t)count * sizeof *fds));
        if (!fds) {
            // Without memory the call behaves like a wait that ran out; returning at once would
            // make a loop around it spin.
            platform_sleep_ms(milliseconds);
            return 0;
        }
    }
    for (int i = 0; i < count; i++) {
        fds[i].fd = items[i].sock;
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        items[i].readable = 0;
    }
    int n = poll(fds, (nfds_t)count, milliseconds);
    if (n > 0) {
        // Hang-ups and errors count as readable, so that the next read on the socket finds them.
        // Left out, they would make poll return at once, time after time, with no socket marked.
        for (int i = 0; i < count; i++)
            items[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    if (fds != few) free(fds);
    return n;
}

void platform_close_socket(qv_socket s) { close(s); }

// A negative result leaves errno for platform_socket_would_block and
// platform_accept_lacked_descriptors to interpret, so ask them before any other call.
qv_socket platform_accept(qv_socket listener, sockaddr_in *peer) {
    socklen_t length = sizeof *peer;
    sockaddr *address = reinterpret_cast<sockaddr *>(peer);
#ifdef __linux__
    // One call instead of three.
    return accept4(listener, address, &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    // BSD systems hand the listener's non-blocking mode on to the socket.
    int s = accept(listener, address, &length);
    if (s < 0) return s;
    fcntl(s, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int on = 1;
    // Makes a send on a connection the peer has closed fail with EPIPE instead of raising SIGPIPE.
    setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return s;
#endif
}

// 0 means that the peer has finished sending; a negative result leaves the reason in errno.
int platform_recv(qv_socket s, char *bytes, int room) {
    return (int)recv(s, bytes, (size_t)room, 0);
}

// The byte stays in the queue, and the next platform_recv delivers it again.
int platform_peek_byte(qv_socket s, char *byte) { return (int)recv(s, byte, 1, MSG_PEEK); }

// Reads errno, so it is meaningful only right after a failed socket call. EINTR is included
// because an interrupted call too is simply tried again.
int platform_socket_would_block(void) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// 1 when ready, 0 when the time is up or a signal cut the wait short, -1 on error. A hang-up or a
// socket error also counts as ready; the following call on the socket reports it.
int platform_wait_socket(qv_socket s, int want_write, int milliseconds) {
    struct pollfd fd = {s, (short)(want_write ? POLLOUT : POLLIN), 0};
    // poll takes a negative time as "without end", so it becomes 0 here.
    int n = poll(&fd, 1, milliseconds < 0 ? 0 : milliseconds);
    if (n < 0) return errno == EINTR ? 0 : -1;
    return n > 0 ? 1 : 0;
}

// The peer reads the end of the stream but can go on sending, and its bytes can still be received.
void platform_shutdown_send(qv_socket s) { shutdown(s, SHUT_WR); }

// 1 with the socket in *out, 0 when the time ran out, -1 on failure; *out is written only with 1.
// The socket is non-blocking from before the connect, which is what lets the wait be bounded, and
// stays so for the caller.
int platform_connect(const sockaddr_in *to, int milliseconds, qv_socket *out) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    platform_set_cloexec(s);
    platform_set_nonblocking(s);
#ifdef SO_NOSIGPIPE
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    int rc = connect(s, reinterpret_cast<const sockaddr *>(to), sizeof *to);
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
    if (rc != 0 && errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    if (rc != 0) {
        int ready = platform_wait_socket(s, 1, milliseconds);
        int error = 0;
        socklen_t length = sizeof error;
        // Writable says that the attempt has ended, not that it succeeded; SO_ERROR holds the
        // outcome. A refused connection gives ready 1 and error ECONNREFUSED, hence -1, while
        // ready 0 is the timeout.
        if (ready <= 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(s);
            return ready == 0 ? 0 : -1;
        }
    }
    *out = s;
    return 1;
}

int platform_descriptor_limit(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > (rlim_t)(1 << 30)) {
        // Stands for "no limit" too: 1073741824 fits an int, which RLIM_INFINITY does not.
        return 1 << 30;
    }
    return (int)limit.rlim_cur;
}

// The system then probes an idle connection, so that a peer which vanished without closing is
// noticed in the end.
void platform_set_keepalive(qv_socket s) {
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Tells a shortage in the process or the system from a fault of a single connection. It reads the
// errno the failed accept left.
int platform_accept_lacked_descriptors(void) {
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}

// Occupies one descriptor that platform_return_spare_descriptor can free when another is needed.
// -1 on failure, which the other accepts and ignores.
int platform_take_spare_descriptor(void) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

void platform_return_spare_descriptor(int spare) {
    if (spare >= 0) close(spare);
}

void platform_set_cloexec(qv_socket s) { fcntl(s, F_SETFD, FD_CLOEXEC); }

void platform_set_nonblocking(qv_socket s) {
    // F_SETFL replaces all the status flags, so the present ones are read first and kept.
    int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

// Setting the system's clock does not turn this one back, so differences are reliable; the value
// itself is no date. 5 s and 250000000 ns give 5250.
int64_t platform_monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Both bounds are needed: a client that sends without pause never lets the time be looked at, and
// only max_bytes ends that. The last read may pass max_bytes by up to 8191 bytes.
static void drain_socket(qv_socket s, int milliseconds, long max_bytes) {
    char scratch[8192];
    int64_t deadline = platform_monotonic_ms() + milliseconds;
    long drained = 0;
    while (drained < max_bytes) {
        ssize_t n = recv(s, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            drained += n;
            continue;
        }
        if (n == 0 || !platform_socket_would_block()) return;  // closed, or an error
        // Once the time is up, only what has already arrived is taken.
        int64_t left = deadline - platform_monotonic_ms();
        if (left <= 0) return;
        struct pollfd fd = {s, POLLIN, 0};
        // A signal ends the draining early, just as the end of the time does.
        if (poll(&fd, 1, (int)left) <= 0) return;
    }
}

// Closing while the client's input is unread makes the system reset the
// connection, which can fail an upload half way before the client reads the
// answer (a refused body still arriving, say). So the sending side is shut
// and the input read away until the client closes too, within the caller's
// bounds; with no time given only what has already arrived is read away. A
// lingering close is not used: on Linux it holds the worker until the end of
// the response is acknowledged, and still resets on unread input.
void platform_close_gracefully(qv_socket s, int milliseconds, long max_bytes) {
    // Without a wait only what has arrived is read away, and the close then
    // ends the sending side as the shut would have, one call sooner.
    if (milliseconds > 0) shutdown(s, SHUT_WR);
    drain_socket(s, milliseconds, max_bytes);
    close(s);
}

// May take fewer bytes than asked; the caller must send the rest.
int platform_send(qv_socket s, const char *bytes, int length) {
#ifdef MSG_NOSIGNAL
    return (int)send(s, bytes, (size_t)length, MSG_NOSIGNAL);
#else
    // SIGPIPE is ignored for the whole process (platform_ignore_sigpipe).
    return (int)send(s, bytes, (size_t)length, 0);
#endif
}

int platform_send_more(qv_socket s, const char *bytes, int length) {
#if defined(MSG_MORE) && defined(MSG_NOSIGNAL)
    // MSG_MORE holds back a packet that is not full, so that a header and the start of its body
    // can share one. The last piece should go out through platform_send, which lets the held bytes
    // leave at once.
    return (int)send(s, bytes, (size_t)length, MSG_MORE | MSG_NOSIGNAL);
#else
    return platform_send(s, bytes, length);
#endif
}

// Goes with platform_send_file, which returns 0 at once wherever this is 0.
int platform_sends_files_directly(void) {
#ifdef __linux__
    return 1;
#else
    return 0;
#endif
}

// -1 when the socket is full, 0 when the caller must copy the bytes itself, 1 when there is
// nothing more to try. *offset and *length move with each part sent, so after -1 or 0 the work
// goes on from the same two values. With 1, a *length above 0 means that the bytes did not all go
// out.
int platform_send_file(qv_socket s, qv_file *source, int64_t *offset, int64_t *length) {
#ifdef __linux__
    int file = descriptor_of(source);
    while (*length > 0) {
        off_t position = (off_t)*offset;
        // A 32-bit off_t cannot hold an offset of 2 GiB or more; the cast would then send from the
        // wrong place.
        if ((int64_t)position != *offset) return 0;
        // At most 1 GiB per call keeps the count within a 32-bit size_t; 3 GiB take at least three
        // rounds.
        size_t want = *length < (1 << 30) ? (size_t)*length : (size_t)1 << 30;
        ssize_t sent = sendfile(s, file, &position, want);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        // These three errors mean that this file or socket cannot be used with sendfile, so
        // copying may still work. Others, such as a closed connection, would fail for a copy too.
        if (sent < 0) return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ? 0 : 1;
        // The file ended before *length bytes, for example because it was shortened meanwhile;
        // without this the loop would never end.
        if (sent == 0) return 1;
        *offset += sent;
        *length -= sent;
    }
    return 1;
#else
    // Other systems' sendfile differs in form; the copy loop serves them.
    (void)s;
    (void)source;
    (void)offset;
    (void)length;
    return 0;
#endif
}

void platform_address_text(const sockaddr_in *address, char *out, size_t size) {
    // Another address family leaves the text empty. An IPv4 address needs up to 16 bytes with its
    // terminator.
    out[0] = 0;
    if (address->sin_family == AF_INET)
        inet_ntop(AF_INET, &address->sin_addr, out, (socklen_t)size);
}

int platform_share_port(qv_socket s) {
#if defined(__linux__) && defined(SO_REUSEPORT)
    // Elsewhere the option lets sockets share a port without spreading the
    // connections: one of them would get them all.
    int on = 1;
    // Must be set before bind, and on each of the sockets that share the port.
    return setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
#else
    (void)s;
    return 0;
#endif
}

// Reads the errno of the failed bind, so nothing may come between the two. EACCES is what a
// process without the right gets for a low port number.
bind_refusal platform_bind_refusal(void) {
    if (errno == EADDRINUSE) return BIND_PORT_IN_USE;
    if (errno == EACCES) return BIND_PORT_PRIVILEGED;
    return BIND_REFUSED;
}

// Milliseconds since data last arrived, as the kernel counted them, even if the process has not
// read it yet; -1 when that is unknown.
int64_t platform_ms_since_receipt(qv_socket s) {
#if defined(__linux__) && defined(TCP_INFO)
    struct tcp_info info;
    socklen_t length = sizeof info;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return (int64_t)info.tcpi_last_data_recv;
#else
    (void)s;
    return -1;
#endif
}

// On Linux the count includes bytes sent but not yet acknowledged, so 0 means that the peer's
// system has them all. -1 when the number cannot be had.
int64_t platform_unsent_bytes(qv_socket s) {
#if defined(__linux__) && defined(TIOCOUTQ)
    int queued = 0;
    if (ioctl(s, TIOCOUTQ, &queued) != 0) return -1;
    return queued;
#elif defined(__APPLE__) && defined(SO_NWRITE)
    int queued = 0;
    socklen_t length = sizeof queued;
    if (getsockopt(s, SOL_SOCKET, SO_NWRITE, &queued, &length) != 0) return -1;
    return queued;
#else
    (void)s;
    return -1;
#endif
}

void platform_set_no_delay(qv_socket s) {
    int on = 1;
    // Small pieces leave at once instead of waiting for the acknowledgement of earlier ones.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int platform_socket_startup(void) { return 0; }

void platform_ignore_sigpipe(void) {
    signal(SIGPIPE, SIG_IGN);
    // With SIGCHLD ignored the system clears away ended child processes by itself and no zombies
    // stay. In return, waiting for a child cannot yield its exit status.
    signal(SIGCHLD, SIG_IGN);
}

void platform_sleep_ms(int milliseconds) {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    // 1500 ms become 1 s and 500000000 ns; tv_nsec must stay below one second.
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    // nanosleep puts the remaining time into ts, so a sleep cut short by a signal continues rather
    // than starts over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

unsigned long platform_process_id(void) { return (unsigned long)getpid(); }
// Good for telling running threads apart; the value can come back after a thread has ended.
unsigned long platform_thread_id(void) { return (unsigned long)(uintptr_t)pthread_self(); }

static int read_urandom(unsigned char *bytes, size_t length) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
    // A partly filled buffer counts as failure, so the caller never takes unfilled bytes for
    // random ones.
    return done == length ? 0 : -1;
}

// 0 only when all length bytes are filled, -1 otherwise. getrandom may return fewer bytes than
// asked or be interrupted, hence the loop.
int platform_random_bytes(void *buffer, size_t length) {
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
#ifdef QV_HAVE_GETRANDOM
    // Needs no descriptor (a chroot or a full descriptor table has no
    // /dev/urandom to open); kernels before 3.17 answer ENOSYS.
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(bytes + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    if (done == length) return 0;
    // Only a kernel without the call leads on to /dev/urandom, which then fills the buffer from
    // its start.
    if (errno != ENOSYS) return -1;
#endif
    return read_urandom(bytes, length);
}
void platform_raise_thread_priority(void) {}

// Under a sanitizer malloc is the sanitizer's own, and glibc's trimming
// would walk arenas that nothing uses (it has crashed there).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_GLIBC_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_GLIBC_MALLOC 0
#endif
#endif
#if !defined(QV_GLIBC_MALLOC) && defined(__GLIBC__)
#define QV_GLIBC_MALLOC 1
#endif
#ifndef QV_GLIBC_MALLOC
// Other C libraries have neither malloc_trim nor these mallopt settings, so the code below is left
// out for them.
#define QV_GLIBC_MALLOC 0
#endif

void platform_release_free_memory(void) {
#if QV_GLIBC_MALLOC
    // Freed memory otherwise stays with the process for later allocations; this hands unused pages
    // back to the system.
    malloc_trim(0);
#endif
}

void platform_fix_allocator_thresholds(void) {
#if QV_GLIBC_MALLOC
    // The value is glibc's own starting one, but setting it stops glibc from adjusting it.
    // Otherwise freeing a large block raises the threshold, and later blocks of that size stay in
    // the heap instead of going back to the system when freed.
    enum { DEFAULT_THRESHOLD = 128 * 1024 };
    mallopt(M_MMAP_THRESHOLD, DEFAULT_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, DEFAULT_THRESHOLD);
#endif
}

int platform_cpu_count(void) {
#ifdef __linux__
    // The cores this process may run on: a server pinned to two of them
    // is sized for two.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    // Used elsewhere, and when the affinity call fails, as it does where the machine has more
    // cores than cpu_set_t can hold. The result is at least 1, so it can serve as a divisor.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// The real and effective ids differ when the program was started through its set-user-id or
// set-group-id bit, and so runs with rights its caller lacks.
int platform_is_privileged_program(void) { return getuid() != geteuid() || getgid() != getegid(); }

// The order is groups, group, user: once the user id is changed, the process has lost the right to
// change the other two. A failure does not undo the steps before it, so the process may be left
// half changed.
privilege_result platform_drop_privileges(const char *user) {
    struct passwd *pw = getpwnam(user);
    if (!pw) return NO_SUCH_USER;
    // The supplementary groups go first: otherwise the process keeps root's.
    if (initgroups(pw->pw_name, pw->pw_gid) != 0 && getuid() == 0) return SETGID_FAILED;
    if (setgid(pw->pw_gid) != 0) return SETGID_FAILED;
    // Called as root, setuid changes the real, effective and saved ids together, so there is no
    // way back.
    if (setuid(pw->pw_uid) != 0) return SETUID_FAILED;
    return PRIVILEGES_DROPPED;
}

// ---------------------------------------------------------------- files and time

int platform_seek(FILE *stream, int64_t offset) {
    // fseeko takes an off_t, whereas the long of fseek may have only 32 bits.
    return fseeko(stream, (off_t)offset, SEEK_SET) == 0 ? 0 : -1;
}

// rename exchanges the file in one step: whoever opens `to` gets the old content or the new, not a
// mixture. Both names must be on the same file system.
int platform_replace_file(const char *from, const char *to) {
    return rename(from, to) == 0 ? 0 : -1;
}

// Where the system can refuse an existing name in the same step as the
// rename; -1 with EINVAL or ENOSYS where it (or the file system) cannot.
static int rename_without_replacing(const char *from, const char *to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#elif defined(__APPLE__) && defined(RENAME_EXCL)
    return renamex_np(from, to, RENAME_EXCL);
#else
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

int platform_move(const char *from, const char *to, int replace) {
    if (!replace) {
        if (rename_without_replacing(from, to) == 0) return 0;
        // Other errors are the real answer, EEXIST for a taken name among them; only these two say
        // that the one-step way is not available.
        if (errno != EINVAL && errno != ENOSYS) return -1;
        struct stat st;
        // lstat rather than stat, so that a link to nowhere also counts as a taken name.
        if (lstat(to, &st) == 0) {
            errno = EEXIST;
            return -1;
        }
    }
    return rename(from, to) == 0 ? 0 : -1;
}

// rmdir refuses a folder that still holds something.
int platform_remove_folder(const char *path) { return rmdir(path) == 0 ? 0 : -1; }

void platform_resolve_link(const char *path, char target[QV_PATH_MAX]) {
    // The path itself is the answer unless a link is resolved below, so target is filled even for
    // a missing file, a broken link or a result that is too long.
    snprintf(target, QV_PATH_MAX, "%s", path);
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return;
    char *real = realpath(path, nullptr);
    if (real && strlen(real) < QV_PATH_MAX) snprintf(target, QV_PATH_MAX, "%s", real);
    free(real);
}

void platform_copy_mode(FILE *stream, const char *model) {
    struct stat st;
    // 07777 keeps the permission bits and drops the file type. When the model is missing, the
    // stream's file keeps the mode it was created with.
    if (stat(model, &st) == 0) fchmod(fileno(stream), st.st_mode & 07777);
}

int platform_set_modified(const char *path, int64_t seconds) {
    // utimes is in every POSIX system, macOS included; the access time is
    // set along, as nothing here reads it.
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = (time_t)seconds;
    times[0].tv_usec = times[1].tv_usec = 0;
    return utimes(path, times) == 0 ? 0 : -1;
}

// POSIX has no hidden attribute; a leading dot is the convention.
int platform_name_is_hidden(const char *name) { return name[0] == '.'; }

// The lock belongs to the thread and may be nested; stdio calls of other threads on this stream
// wait until it is undone as often as it was taken.
void platform_lock_stream(FILE *stream) { flockfile(stream); }
void platform_unlock_stream(FILE *stream) { funlockfile(stream); }

int platform_local_time(int64_t seconds, struct tm *out) {
    time_t t = (time_t)seconds;
    // The _r form writes into the caller's struct, so threads do not overwrite each other's
    // result.
    return localtime_r(&t, out) != nullptr;
}

int platform_utc_time(int64_t seconds, struct tm *out) {
    time_t t = (time_t)seconds;
    return gmtime_r(&t, out) != nullptr;
}

// ---------------------------------------------------------------- libraries

int platform_stdout_is_terminal(void) { return isatty(STDOUT_FILENO); }

void platform_write_terminal_text(const char *text, size_t length) {
    fwrite(text, 1, length, stdout);
}

// Null when the library cannot be loaded. RTLD_LAZY puts off looking up its functions until each
// is first called.
void *platform_load_library(const char *name) { return dlopen(name, RTLD_LAZY); }
void *platform_find_symbol(void *library, const char *name) { return dlsym(library, name); }

const tls_library_files *platform_tls_libraries(int *count) {
#ifdef __APPLE__
    static const tls_library_files files[] = {{"libssl.dylib", "libcrypto.dylib"}};
#else
    // The two names of a pair belong together: each libssl needs the libcrypto of its own version.
    static const tls_library_files files[] = {
        {"libssl.so.3", "libcrypto.so.3"},
        {"libssl.so.1.1", "libcrypto.so.1.1"},
    };
#endif
    *count = (int)(sizeof files / sizeof files[0]);
    return files;
}

const char *const *platform_http2_libraries(int *count) {
#ifdef __APPLE__
    // The system has no copy of its own: Homebrew's and MacPorts' places.
    static const char *const names[] = {
        "libnghttp2.14.dylib", "/opt/homebrew/lib/libnghttp2.14.dylib",
        "/usr/local/lib/libnghttp2.14.dylib", "/opt/local/lib/libnghttp2.14.dylib"};
#else
    static const char *const names[] = {"libnghttp2.so.14"};
#endif
    *count = (int)(sizeof names / sizeof names[0]);
    return names;
}

// ---------------------------------------------------------------- the launcher's side

void platform_executable_path(char *out, size_t size) {
    out[0] = 0;
#ifdef __APPLE__
    uint32_t length = (uint32_t)size;
    // Fails when the buffer is too small; the path is then reported as empty rather than cut.
    if (_NSGetExecutablePath(out, &length) != 0) out[0] = 0;
#else
    // readlink adds no terminator, so one byte is kept for it; size must be at least 1.
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    out[n > 0 ? n : 0] = 0;
#endif
}

// Returns its argument, not a copy, so the result lives as long as text does. The buffer is not
// used.
const char *platform_console_text(const char *text, char *, size_t) { return text; }

// With HOME=/home/me and no XDG_CACHE_HOME, Linux gives /home/me/.cache. Slashes at the end are
// cut, but a lone "/" stays. The folder is only named here, not created; 0 when no home is known
// or the text does not fit.
int platform_user_cache_folder(char *out, size_t size) {
    const char *home = getenv("HOME");
    if (!home || !home[0]) {
        // HOME may be unset, in a service for instance; the user database then names the home
        // folder.
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
#ifdef __APPLE__
    if (!home || !home[0]) return 0;
    int n = snprintf(out, size, "%s/Library/Caches", home);
#else
    // The base folder must be absolute; a relative one is ignored.
    const char *xdg = getenv("XDG_CACHE_HOME");
    int n;
    if (xdg && xdg[0] == '/') {
        n = snprintf(out, size, "%s", xdg);
    } else {
        if (!home || !home[0]) return 0;
        n = snprintf(out, size, "%s/.cache", home);
    }
#endif
    if (n < 0 || (size_t)n >= size) return 0;
    while (n > 1 && out[n - 1] == '/') out[--n] = 0;
    return 1;
}

// The mode is given at creation, so there is no moment when others could enter the folder.
int platform_mkdir_private(const char *path) { return mkdir(path, 0700) == 0 ? 0 : -1; }

FILE *platform_create_new_file(const char *path, int owner_only) {
    mode_t mode = owner_only ? 0600 : 0644;
    // O_EXCL makes the open fail for any existing name, a link included, so nothing is
    // overwritten. The mode applies from the first moment, so an owner-only file is at no time
    // readable by others.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, "wb");
    // When fdopen fails it leaves the descriptor open, and nobody else knows it.
    if (!stream) close(fd);
    return stream;
}

// Owner check and mode change go through one descriptor, so both concern the same folder even if
// the path is exchanged meanwhile. A link in the last place is refused.
int platform_make_folder_private(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int result = fstat(fd, &st);
    // Another owner could open the folder up again at will, so taking away the group's and others'
    // rights would mean nothing.
    if (result == 0 && st.st_uid != geteuid()) {
        errno = EPERM;
        result = -1;
    }
    // 0755 becomes 0700, while 0700 is left alone. The mask only removes bits, so 0555 becomes
    // 0500.
    if (result == 0 && (st.st_mode & 077) != 0) result = fchmod(fd, st.st_mode & 0700);
    int saved = errno;
    close(fd);
    errno = saved;
    return result == 0 ? 0 : -1;
}

// The stream of a descriptor opened with O_NONBLOCK (without it the open
// of a FIFO waits for a writer), when it is a regular file; otherwise it is
// closed and errno set to `refusal`.
static FILE *regular_file_stream(int fd, int refusal) {
    // A failed open keeps its own errno; refusal is only for what opened but is no regular file.
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = refusal;
        return nullptr;
    }
    // The flag was needed for the open alone; the other flags are kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *stream = fdopen(fd, "rb");
    if (!stream) close(fd);
    return stream;
}

FILE *platform_open_regular_file(const char *path) {
    // O_NOCTTY keeps a terminal device named by path from becoming the process's controlling
    // terminal before it is refused.
    return regular_file_stream(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), EINVAL);
}

// A folder handle is its descriptor plus one (platform_posix_folders.cpp).
FILE *platform_folder_read_file(qv_folder *folder, const char *name) {
    int fd = (int)(reinterpret_cast<intptr_t>(folder) - 1);
    // The name is looked up in the open folder, whose handle stays open. Links are followed, as
    // O_NOFOLLOW is not given.
    return regular_file_stream(openat(fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY),
                               EACCES);
}

int platform_make_file_private(const char *path) { return chmod(path, 0600) == 0 ? 0 : -1; }

// A bare command name for the shell to find through PATH, so it goes to platform_shell_command as
// a program that is not a path.
const char *platform_default_open_command(void) {
#ifdef __APPLE__
    return "open";
#else
    return "xdg-open";
#endif
}

namespace {
// Single quotes keep every byte; a single quote is written as '\'' so that
// blanks, quotes, $ and & reach the program unchanged.
std::string shell_quoted(const char *text) {
    std::string quoted = "'";
    for (const char *p = text; *p; p++) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (*p == '\'')
            quoted += "'\\''";
        else
            quoted += *p;
    }
    return quoted + "'";
}
}  // namespace

int platform_shell_command(const char *program, int program_is_path, const char *argument,
                           char *out, size_t size) {
    // A path is quoted, so blanks in it do not split it: /opt/my app/view and the argument a b
    // give '/opt/my app/view' 'a b'. Any other program text goes in as it stands and the shell
    // interprets it.
    std::string command = program_is_path ? shell_quoted(program) : std::string(program);
    command += ' ';
    command += shell_quoted(argument);
    return copy_whole_text(command.c_str(), command.size(), out, size);
}
