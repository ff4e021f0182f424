// The few operating-system services the engine needs, behind one set of
// names. The POSIX versions live in platform_posix.cpp; the Windows build
// supplies its own from platform/windows/.
#ifndef QV_PLATFORM_H
#define QV_PLATFORM_H

#include <stdint.h>
#include <stdio.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
typedef SOCKET qv_socket;
#define QV_INVALID_SOCKET INVALID_SOCKET
enum { QV_PATH_MAX = 260, QV_LISTEN_BACKLOG = 5 };
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
typedef int qv_socket;
#define QV_INVALID_SOCKET (-1)
// A backlog of 128 overflows when a browser test or a load of 200 clients
// opens connections faster than 50 workers close them, and every dropped
// connection costs its client a one-second retry; the system's own maximum
// (which it clamps to) keeps them waiting instead.
enum { QV_PATH_MAX = 1024, QV_LISTEN_BACKLOG = SOMAXCONN };
#endif

struct file_info;

// Mutexes and conditions. On Windows they are a mutex object and a pair of
// events; every wait is made in a loop that re-tests its predicate.
#ifdef _WIN32
struct qv_mutex {
    HANDLE handle;
};
// The counters let a broadcast reach every registered waiter and let a
// signal never be lost; platform/windows/win_sync.cpp explains them.
struct qv_cond {
    HANDLE signal_event;     // semaphore: one count per released waiter
    HANDLE broadcast_event;  // manual-reset: open while a broadcast drains
    CRITICAL_SECTION guard;  // protects the fields below
    HANDLE last_mutex;       // the mutex of the latest wait
    int waiters;             // registered and not yet gone
    int signalled;           // released by signals, not yet awake
    int unreleased;          // waiters the open broadcast has still to let go
    int pending_signal;      // a signal that found nobody: next wait returns
    unsigned generation;     // counts broadcasts
};
#else
struct qv_mutex {
    pthread_mutex_t handle;
};
struct qv_cond {
    pthread_cond_t handle;
};
#endif

int qv_mutex_create(qv_mutex *m);
void qv_mutex_lock(qv_mutex *m);
void qv_mutex_unlock(qv_mutex *m);
void qv_mutex_destroy(qv_mutex *m);
int qv_cond_create(qv_cond *c);
void qv_cond_wait(qv_cond *c, qv_mutex *m);
void qv_cond_signal(qv_cond *c);
void qv_cond_broadcast(qv_cond *c);
void qv_cond_destroy(qv_cond *c);

// Starts a detached thread; 0 on success, otherwise an error code.
long qv_start_thread(void (*body)(void *), void *arg);

// Files. The path is UTF-8; the Windows build converts it to UTF-16.
// platform_file_status fills size, modified, is_directory and is_hidden and
// returns 1 when the path could be examined.
int platform_file_status(const char *path, file_info *info);
FILE *platform_fopen(const char *path, const char *mode);
int platform_mkdir(const char *path);   // 0 or -1
int platform_remove(const char *path);  // 0 or -1
void platform_mark_cloexec(FILE *stream);
const char *platform_error_text(void);  // text of the last system error

struct dir_scan;
dir_scan *open_dir_scan(const char *path);
const char *next_dir_entry(dir_scan *scan);  // null at the end
void close_dir_scan(dir_scan *scan);
// platform_file_status of an entry just yielded by the scan; where the system
// allows it, looked up in the open folder instead of by the whole path.
int platform_entry_status(dir_scan *scan, const char *name, const char *path, file_info *info);

// Sockets.
struct socket_wait_item {
    qv_socket sock;
    int readable;  // set by wait_listen_sockets
};
// Waits up to 200 ms for input; the number of ready sockets, 0 on time-out,
// negative on error.
int wait_listen_sockets(socket_wait_item *items, int count);
void platform_close_socket(qv_socket s);
// Accepts one connection from a non-blocking listener: a blocking socket
// that programs started later do not inherit, or QV_INVALID_SOCKET when no
// connection is waiting (or on error).
qv_socket platform_accept(qv_socket listener, sockaddr_in *peer);
void platform_set_cloexec(qv_socket s);
void platform_set_nonblocking(qv_socket s);
#ifndef _WIN32
// Reads and drops input until the peer closes, `milliseconds` pass or
// `max_bytes` have been read. (The Windows close drains in its own way.)
void platform_drain_socket(qv_socket s, int milliseconds, long max_bytes);
#endif
int platform_set_socket_timeouts(qv_socket s, int milliseconds);
int platform_socket_startup(void);  // WSAStartup on Windows, no-op elsewhere
void platform_ignore_sigpipe(void);
void platform_sleep_ms(int milliseconds);

// Dynamic libraries.
void *platform_load_library(const char *name);
void *platform_find_symbol(void *library, const char *name);

#endif
