// The few operating-system services the engine needs, behind one set of
// names. The POSIX versions live in platform_posix.cpp; the Windows build
// supplies its own from platform/windows/.
#ifndef QV_PLATFORM_H
#define QV_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
typedef SOCKET qv_socket;
#define QV_INVALID_SOCKET INVALID_SOCKET
// A Windows console window opens empty, so the start report needs no blank
// line to set it off from a shell prompt.
enum {
    QV_PATH_MAX = 260,
    QV_LISTEN_BACKLOG = 5,
    QV_PATH_SEPARATOR = '\\',
    QV_CONSOLE_LEADING_BLANK = 0
};
// SO_REUSEADDR on Windows lets another program bind a port this one
// listens on, and a closed connection does not hold the port there anyway.
enum { QV_RESTART_REUSES_PORT = 0 };
// How the file system reads a name: letter case ignored, and trailing dots
// and blanks dropped ("a.txt." opens "a.txt").
enum { QV_NAMES_IGNORE_CASE = 1, QV_NAMES_DROP_TRAILING_DOTS = 1 };
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int qv_socket;
#define QV_INVALID_SOCKET (-1)
// A backlog of 128 overflows when a browser test or a load of 200 clients
// opens connections faster than 50 workers close them, and every dropped
// connection costs its client a one-second retry; the system's own maximum
// (which it clamps to) keeps them waiting instead.
enum {
    QV_PATH_MAX = 1024,
    QV_LISTEN_BACKLOG = SOMAXCONN,
    QV_PATH_SEPARATOR = '/',
    QV_CONSOLE_LEADING_BLANK = 1
};
// The connections a stopped server closed keep its port for a minute
// unless the next listener reuses the address; a port that a listener of
// any program holds is still refused.
enum { QV_RESTART_REUSES_PORT = 1 };
// macOS volumes ignore letter case by default; names are otherwise taken
// byte for byte.
#ifdef __APPLE__
enum { QV_NAMES_IGNORE_CASE = 1, QV_NAMES_DROP_TRAILING_DOTS = 0 };
#else
enum { QV_NAMES_IGNORE_CASE = 0, QV_NAMES_DROP_TRAILING_DOTS = 0 };
#endif
#endif

struct qv_file;
struct file_info {
    int is_directory;
    int is_hidden;
    int64_t modified;  // 0: no such file
    // The nanoseconds past `modified` where the file system keeps them (0
    // where it keeps whole seconds): a save within the same second shows.
    int32_t modified_ns;
    int64_t size;
    FILE *stream;   // a file opened to be written, or a password file read
    qv_file *file;  // a file opened to be sent
    const char *memory;
    // Set when what is sent is a precompressed copy of the file asked for:
    // its content coding ("br", "gzip"); the copy's tag then names it too.
    const char *coding;
    // A precompressed copy lies beside the file, so its answers differ by
    // the client's Accept-Encoding.
    int varies;
};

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
FILE *platform_fopen(const char *path,
                     const char *mode);  // not inherited by programs started later
int platform_mkdir(const char *path);    // 0 or -1
int platform_remove(const char *path);   // 0 or -1
void platform_mark_cloexec(FILE *stream);
// A file opened to be read and sent. It is not a stdio stream: the C
// library opens and closes every stream under one lock of the whole
// process, on which workers that each serve a small file would queue.
// Not inherited by programs started later either.
struct qv_file;
qv_file *platform_open_file(const char *path);  // null on failure, errno set
// Up to `room` bytes from `offset`: the count, 0 at the end, -1 on failure.
long platform_read_file(qv_file *file, int64_t offset, char *into, long room);
void platform_close_file(qv_file *file);
// A file of no name, to be written and then read back (the rest of an answer
// a slow client has yet to take): it goes when it is closed. Null where the
// system offers none.
qv_file *platform_open_spool_file(void);
// Appends all `length` bytes: 0, or -1 on failure.
int platform_append_file(qv_file *file, const char *bytes, long length);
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
// Accepts one connection from a non-blocking listener: a non-blocking socket
// that programs started later do not inherit, or QV_INVALID_SOCKET when no
// connection is waiting (or on error). Connections are served without
// blocking calls: a read or write that would block returns -1 with
// platform_socket_would_block() true, and the caller waits for the socket.
qv_socket platform_accept(qv_socket listener, sockaddr_in *peer);
// One read: the count, 0 when the peer has closed, -1 on error.
int platform_recv(qv_socket s, char *bytes, int room);
// The first byte waiting, left in place for the next read: as platform_recv.
int platform_peek_byte(qv_socket s, char *byte);
// 1 when the last socket call failed only because it would have blocked
// (or was interrupted): the same call may be made again once the socket is
// ready.
int platform_socket_would_block(void);
// Waits up to `milliseconds` until the socket can be read (want_write 0) or
// written; 1 when it can (or has failed, which the next call then reports),
// 0 on time-out, -1 on error.
int platform_wait_socket(qv_socket s, int want_write, int milliseconds);
// Ends the sending direction (the peer reads the end of the answer).
void platform_shutdown_send(qv_socket s);
// A TCP connection to `to`, waited for up to `milliseconds`: a
// non-blocking socket in *out and 1, 0 when the time ran out, -1 when it
// was refused or failed.
int platform_connect(const sockaddr_in *to, int milliseconds, qv_socket *out);
// How many descriptors the process may hold open (sockets included); a
// large number where the system counts none.
int platform_descriptor_limit(void);
// Why the latest bind failed, where the reason is one the user can act on.
enum bind_refusal { BIND_REFUSED, BIND_PORT_IN_USE, BIND_PORT_PRIVILEGED };
bind_refusal platform_bind_refusal(void);
// Sets SO_KEEPALIVE on a listener; accepted sockets inherit it, so they
// need no call of their own.
void platform_set_keepalive(qv_socket s);
// Lets further listeners of this process's user bind the port of this
// one, with the system spreading new connections over them; 0 where the
// system does not spread them (then one listener serves every thread).
// Set on a bound listener before it listens: its own bind, made without
// it, has already shown that no one else holds the port.
int platform_share_port(qv_socket s);
// How long ago, in milliseconds, the system received the socket's latest
// bytes (to a tick of its clock); -1 where it does not tell.
int64_t platform_ms_since_receipt(qv_socket s);
// Bytes written to the socket that its peer has not yet acknowledged (the
// send queue's); -1 where the system does not tell.
int64_t platform_unsent_bytes(qv_socket s);

// Waiting for many sockets at once: epoll on Linux, kqueue on macOS and the
// BSDs, select on Windows. A listener stays watched once added; any other
// socket is armed for one event (readable or writable) at a time and is not
// watched again until it is armed again. Each reported event carries the tag
// the socket was armed with. Only the thread that waits arms and forgets;
// poller_wake may be called from any thread.
struct qv_poller;
enum { POLLER_READABLE = 1, POLLER_WRITABLE = 2 };
struct poller_event {
    void *tag;
    int events;  // POLLER_READABLE, POLLER_WRITABLE; both on an error or hang-up
};
qv_poller *poller_create(void);  // null on failure
void poller_destroy(qv_poller *poller);
int poller_add_listener(qv_poller *poller, qv_socket s, void *tag);  // 0 or -1
void poller_remove_listener(qv_poller *poller, qv_socket s);
// `known`: the socket was armed on this poller before (and not forgotten).
int poller_arm(qv_poller *poller, qv_socket s, void *tag, int want_write, int known);  // 0 or -1
// Stops watching a socket that is about to be closed or handed to another
// thread; where the system lets a closed socket drop out by itself this
// does nothing, and the socket stays known for its next arming.
void poller_forget(qv_poller *poller, qv_socket s);
// Waits up to `milliseconds` (negative: until an event or a wake-up) for
// events; their count (0 on time-out or a wake-up), -1 on error.
int poller_wait(qv_poller *poller, poller_event *events, int room, int milliseconds);
void poller_wake(qv_poller *poller);
// Right after platform_accept gave no socket: 1 when that was because the
// process or the system ran out of descriptors. The connection then stays
// waiting, so the listener stays readable.
int platform_accept_lacked_descriptors(void);
// A descriptor held in reserve, so that running out of them can still be
// logged: given back just for the log line, then taken again. -1 where
// the system needs none or has none to give.
int platform_take_spare_descriptor(void);
void platform_return_spare_descriptor(int spare);
void platform_set_cloexec(qv_socket s);
void platform_set_nonblocking(qv_socket s);
// Sends once without raising a signal when the peer has gone; the count
// sent, or -1.
int platform_send(qv_socket s, const char *bytes, int length);
// platform_send of bytes that the very next send continues (a head before
// its body), so that both may leave in one packet; where the system cannot
// be told so, a plain send.
int platform_send_more(qv_socket s, const char *bytes, int length);
// Sends up to *length bytes of the file from *offset straight from the
// system's file cache, advancing both by what went out. 1 when the body is
// finished (all sent, the file ended, or the socket failed), 0 when the
// caller is to copy the rest itself (the system has no such path for this
// pair), -1 when the socket would block with bytes left.
int platform_send_file(qv_socket s, qv_file *file, int64_t *offset, int64_t *length);
// 1 when platform_send_file has a direct path here (it may still decline a
// file whose file system has none).
int platform_sends_files_directly(void);
// Shuts the sending side, reads away the client's input so that closing does
// not reset the connection (at most `max_bytes`; waiting up to
// `milliseconds` for more, where the Windows close lingers instead), and
// closes the socket.
void platform_close_gracefully(qv_socket s, int milliseconds, long max_bytes);
// Sends small writes at once instead of holding them back until the last
// one is acknowledged.
void platform_set_no_delay(qv_socket s);
int platform_socket_startup(void);  // WSAStartup on Windows, no-op elsewhere
// The text of an IPv4 socket address for the logs.
void platform_address_text(const sockaddr_in *address, char *out, size_t size);

// 1 for a byte that separates path components on this system.
inline int platform_is_separator(char c) { return c == '/' || c == QV_PATH_SEPARATOR; }

// A watched folder's name as its watcher keeps it: without trailing
// separators (a lone "/" stays). 0 when it does not fit in size bytes.
inline int platform_copy_watch_root(char *out, size_t size, const char *root) {
    size_t n = strlen(root);
    while (n > 1 && platform_is_separator(root[n - 1])) n--;
    if (n >= size) return 0;
    memcpy(out, root, n);
    out[n] = 0;
    return 1;
}

// A path in a watched tree: head + "/" + name, or name alone when head is
// ""; 0 when it does not fit in size bytes.
inline int platform_join_watch_path(char *out, size_t size, const char *head, const char *name) {
    int n = head[0] ? snprintf(out, size, "%s/%s", head, name) : snprintf(out, size, "%s", name);
    return n >= 0 && (size_t)n < size;
}

// Two names lead to one file when they give the same identity, whatever
// links, letter cases or other spellings lead there.
struct file_identity {
    uint64_t volume;
    uint64_t index;
};
// 1 with *id filled when the path names an existing file or folder (links
// followed); 0 otherwise.
int platform_file_identity(const char *path, file_identity *id);
// The absolute path of an existing file or folder with every link, "." and
// ".." resolved, as the system would name it; 0 when it cannot be resolved
// or does not fit in `size` bytes.
int platform_real_path(const char *path, char *out, size_t size);

// 1 when the path itself is a symbolic link (or, on Windows, another
// reparse point such as a junction), whether or not it leads anywhere.
int platform_is_link(const char *path);
// Whether the folders that lead from the first `from` bytes of `path` (its
// base, reached as the system reaches it) to the folder holding its last
// name are real folders, each opened inside the one before without
// following a link: a write is made only where that walk leads, so a folder
// swapped for a link while a long write goes on is refused, not followed.
// 1 when they are; 0 (errno ELOOP) when one is a link; -1 (errno set) when
// one is missing or cannot be opened. POSIX opens them one by one relative
// to each other; Windows asks each for a reparse point.
int platform_folders_are_real(const char *path, size_t from);
// Whether every name of `path` after its first `from` bytes is the name it
// has, not another name the system knows it by: Windows' short (8.3) names
// ("GIT~1" for ".git") are refused, so that the rules that go by names see
// the name the file has. Always 1 elsewhere.
int platform_names_are_long(const char *path, size_t from);

// Folder handles, for writes that cannot be raced: a write opens the
// served folder, walks to the folder it changes one name at a time, each
// folder opened inside the one before without following a link, and makes
// its change in the folder it then holds. A folder of the way swapped for a
// link during the walk is refused, not followed; one swapped after it no
// longer leads where the write goes. POSIX holds descriptors (and walks a
// whole path in one call with openat2 where Linux has it); Windows holds
// the path and asks every folder on it for a reparse point before each
// change. Names are single names: no separator, no "." or "..".
struct qv_folder;
// The folder at `path` as the system reaches it, links followed (the served
// folder may itself be reached through one); "" is the current folder.
// Null with errno set.
qv_folder *platform_folder_open(const char *path);
// The folder of that name inside `parent`, never through a link: null with
// errno ELOOP when the name is a link, ENOTDIR when it is a file, ENOENT
// when it is missing.
qv_folder *platform_folder_open_child(qv_folder *parent, const char *name);
// The folder at `relative` below `base` ("a/b", '/' between names; ""
// opens `base` again), every name of it opened as platform_folder_open_child
// opens one, with the same errors.
qv_folder *platform_folder_open_below(qv_folder *base, const char *relative);
void platform_folder_close(qv_folder *folder);  // null is allowed
// The held folder's identity, wherever it has been moved meanwhile.
int platform_folder_identity(qv_folder *folder, file_identity *id);
// What the name in the folder is, the name itself taken (a link is a link
// wherever it leads); 0 with errno set when there is none.
enum { ENTRY_FILE = 1, ENTRY_FOLDER = 2, ENTRY_LINK = 3 };
int platform_folder_entry_kind(qv_folder *folder, const char *name);
// A new file of that name, open for writing in binary mode, never through a
// link and never over anything already there (EEXIST). Null with errno set.
FILE *platform_folder_create_file(qv_folder *folder, const char *name);
// A regular file of the folder opened for reading in binary mode; a link
// of that name is followed, as reads follow links. Anything else (a folder,
// a FIFO, a device) is refused with EACCES, without waiting on it.
FILE *platform_folder_read_file(qv_folder *folder, const char *name);
int platform_folder_mkdir(qv_folder *folder, const char *name);  // 0 or -1
// Removes the name itself (a link, not what it leads to), an empty folder
// with is_folder; 0 or -1 with errno set.
int platform_folder_remove(qv_folder *folder, const char *name, int is_folder);
// platform_move between a name in one held folder and a name in another.
int platform_folder_move(qv_folder *from, const char *from_name, qv_folder *to, const char *to_name,
                         int replace);
// platform_set_modified of the name itself (a link's own time, not its
// target's).
int platform_folder_set_modified(qv_folder *folder, const char *name, int64_t seconds);
// Calls `each` with every name in the folder but "." and ".."; a nonzero
// result stops the scan. 0, or -1 when the scan failed or was stopped.
int platform_folder_names(qv_folder *folder, int (*each)(void *data, const char *name), void *data);

// Files beyond the basic ones.
int platform_seek(FILE *stream, int64_t offset);  // from the start; 0 or -1
// Moves `from` over `to`, replacing it; 0 or -1 with the error recorded.
int platform_replace_file(const char *from, const char *to);
// Moves a file or folder to a new name on the same volume; with `replace`
// a file already there is replaced, without it the move fails with EEXIST
// (atomically where the system can tell, else after a look). 0, or -1 with
// errno set: EXDEV when the two names lie on different volumes.
int platform_move(const char *from, const char *to, int replace);
// Removes an empty folder; 0 or -1.
int platform_remove_folder(const char *path);
// The file that a symbolic link at `path` points at, or `path` itself.
void platform_resolve_link(const char *path, char target[QV_PATH_MAX]);
// Gives the open file the permission bits of the file at `model`, if any.
void platform_copy_mode(FILE *stream, const char *model);
// Sets the file's modification time (seconds since 1970); 0 or -1.
int platform_set_modified(const char *path, int64_t seconds);
// 1 when a folder entry of this name is hidden by the system's convention
// for names (the Windows build hides by attribute instead, see is_hidden).
int platform_name_is_hidden(const char *name);
// Locks a stream for one record, so that the lines of several threads do
// not interleave.
void platform_lock_stream(FILE *stream);
void platform_unlock_stream(FILE *stream);

// Milliseconds from a fixed point in the past, never going back.
int64_t platform_monotonic_ms(void);

// Watching a folder tree for changes, through the system's own service
// where there is one (inotify on Linux, ReadDirectoryChangesW on Windows).
// Elsewhere platform_watch_open answers WATCH_UNAVAILABLE and the engine
// polls instead (watch_poll.cpp).
struct folder_watch;
enum watch_result { WATCH_QUIET = 0, WATCH_REPORTED = 1, WATCH_UNAVAILABLE = -1, WATCH_LIMIT = -2 };
// What a reported change says of the file's bytes: still being written
// (or not known), settled (a write closed, or a file renamed into place),
// or only its attributes changed.
enum watch_change { CHANGE_WRITING = 0, CHANGE_SETTLED = 1, CHANGE_ATTRIBUTES = 2 };
// Called with each changed path relative to the root ("sub/a.html", '/'
// between names), or with null when the system lost track of the changes
// and anything may have changed, and what kind of change it was.
typedef void (*watch_report)(void *data, const char *relative_path, int change);
// Folders, by bare name, that are neither watched nor reported (with all
// they hold); 1 to skip.
typedef int (*watch_skip)(void *data, const char *name);
// Starts watching root and every folder below it that skip lets through.
// max_watches > 0 stands in for a lower system limit on watched folders.
// Null with *result WATCH_UNAVAILABLE (no such service, or it failed) or
// WATCH_LIMIT (the system's limit of watches is reached).
folder_watch *platform_watch_open(const char *root, watch_skip skip, void *skip_data,
                                  int max_watches, int *result);
// Waits up to `milliseconds` (negative: until something happens) for
// changes and reports them: WATCH_REPORTED, WATCH_QUIET (also after a
// platform_watch_wake), or WATCH_LIMIT / WATCH_UNAVAILABLE when the watch
// can no longer follow the tree (the caller then polls).
int platform_watch_wait(folder_watch *watch, int milliseconds, watch_report report, void *data);
// Ends the current or the next platform_watch_wait at once; from any thread.
void platform_watch_wake(folder_watch *watch);
void platform_watch_close(folder_watch *watch);

// What a polling watch compares between two looks at an entry: the
// modification time as finely as the system keeps it, the size, the kind.
struct change_stamp {
    int64_t modified_ns;
    int64_t size;
    int is_directory;
    int is_hidden;  // by the system's attribute (Windows); names are judged elsewhere
};
// The stamp of an entry just yielded by the scan; 0 when it cannot be read.
int platform_change_stamp(dir_scan *scan, const char *name, const char *path, change_stamp *out);

// Waits up to `milliseconds` until one of the sockets is readable or its
// peer has gone, for any number of sockets; the number ready, 0 on time-out.
int platform_wait_sockets(socket_wait_item *items, int count, int milliseconds);

// Time. Both return 1, or 0 when the time cannot be broken down.
int platform_local_time(int64_t seconds, struct tm *out);
int platform_utc_time(int64_t seconds, struct tm *out);

// The process.
void platform_ignore_sigpipe(void);
void platform_sleep_ms(int milliseconds);
unsigned long platform_process_id(void);
unsigned long platform_thread_id(void);
// Fills `buffer` with `length` bytes from the system's secure random source,
// for keys and anything else an outsider must not guess; 0, or -1 when the
// source gave fewer bytes (the buffer's content is then no secret).
int platform_random_bytes(void *buffer, size_t length);
int platform_cpu_count(void);  // processors online, at least 1
// Gives memory that the allocator holds free back to the system, where the
// allocator can be asked to.
void platform_release_free_memory(void);
// Keeps the allocator's thresholds for mapping large blocks and for giving
// back the free end of a heap fixed at their defaults: raised after each
// large block freed, as they are otherwise, they leave every worker that
// once listed a big folder holding megabytes that no trim returns.
void platform_fix_allocator_thresholds(void);
void platform_raise_thread_priority(void);  // for the thread that accepts
// 1 when the program runs with rights its caller does not have (set-id).
int platform_is_privileged_program(void);
enum privilege_result { PRIVILEGES_DROPPED, NO_SUCH_USER, SETGID_FAILED, SETUID_FAILED };
// Becomes the named user (groups first); on failure platform_error_text
// tells why. Systems without users take no action.
privilege_result platform_drop_privileges(const char *user);

// The console. Whether standard output is a terminal (a console window on
// Windows), and writing UTF-8 text with ANSI colour codes to standard output
// so that a terminal shows the characters and the colours (the Windows
// console gets it through its wide-character call).
int platform_stdout_is_terminal(void);
void platform_write_terminal_text(const char *text, size_t length);
// The width in columns of the terminal that standard output is; 0 when it
// is none or does not tell.
int platform_terminal_columns(void);
// Why the terminal cannot show colours and block characters (a dumb
// terminal, a locale that is not UTF-8), or null when it can.
const char *platform_terminal_cannot_draw(void);

// Dynamic libraries.
void *platform_load_library(const char *name);
void *platform_find_symbol(void *library, const char *name);
struct tls_library_files {
    const char *ssl;
    const char *crypto;
};
// The TLS library files of this system, in order of preference; the two
// files of one row belong together.
const tls_library_files *platform_tls_libraries(int *count);
// The HTTP/2 library's file names on this system, in order of preference.
const char *const *platform_http2_libraries(int *count);

// The launcher's side of the system.
// The folder-and-file path of the running program, or an empty text.
void platform_executable_path(char *out, size_t size);
// The text to print for a UTF-8 text: converted to the console's own code
// page where that is not UTF-8 (into `buffer`), else the text itself.
const char *platform_console_text(const char *text, char *buffer, size_t size);
// The command that opens an address in the user's default browser.
const char *platform_default_open_command(void);
// Writes the shell command that runs `program` with one argument, both
// quoted so that the system's shell takes each as one word; `program` is a
// plain command name unless program_is_path. 0 when it does not fit.
int platform_shell_command(const char *program, int program_is_path, const char *argument,
                           char *out, size_t size);
enum open_result { OPENED, OPENER_MISSING, OPENER_FAILED };
// Runs a command of platform_shell_command with its output and errors kept
// off the console (an opener without a browser fills it with its own).
open_result platform_run_opener(const char *command);
// An IPv4 address of a network interface that is up, loopback left out.
enum { INTERFACE_NAME_MAX = 31 };
enum { INTERFACE_HAS_LINK = 1, INTERFACE_POINT_TO_POINT = 2 };
struct interface_address {
    char name[INTERFACE_NAME_MAX + 1];
    char address[16];
    int flags;          // INTERFACE_HAS_LINK, INTERFACE_POINT_TO_POINT
    int default_route;  // the system's default route leaves through it
};
// The addresses of the interfaces, in the system's order; -1 when the
// system has no such list and the host name is to be looked up instead.
int platform_interface_addresses(interface_address *list, int room);
// The user's folder for cached files ($XDG_CACHE_HOME or ~/.cache; on macOS
// ~/Library/Caches; on Windows %LOCALAPPDATA%), without a separator at the
// end; 0 when the system names none or it does not fit.
int platform_user_cache_folder(char *out, size_t size);
// A new folder that only its owner may use (0, or -1 with the system error).
int platform_mkdir_private(const char *path);
// Creates a file that was not there, open for writing in binary mode, that
// only its owner may read with owner_only; never through a link, and never
// an existing file (EEXIST): a name planted in a shared place is left as it
// is. Null with the system error when it cannot.
FILE *platform_create_new_file(const char *path, int owner_only);
// Takes the rights of everyone but the owner from a folder that the user
// owns (not through a link): 0, or -1 with the system error (EPERM when
// another user owns it).
int platform_make_folder_private(const char *path);
// Opens a regular file for reading in binary mode; a FIFO, a device or a
// socket at the path is refused (EINVAL) without waiting on it.
FILE *platform_open_regular_file(const char *path);
// Takes the rights of everyone but the owner from a file (0 or -1).
int platform_make_file_private(const char *path);

// Copies `length` bytes and a terminating zero into `out` when all of them
// fit: 1, or 0 (and nothing usable in `out`) when they do not.
inline int copy_whole_text(const char *text, size_t length, char *out, size_t size) {
    if (length + 1 > size) return 0;
    memcpy(out, text, length + 1);
    return 1;
}

#endif
