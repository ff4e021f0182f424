// Sockets, time, the process and run-time libraries on Win32.
#include <mutex>
#include <process.h>
#include <stdlib.h>

#include "win_layer.h"

#include <bcrypt.h>

int wait_sockets(int count, socket_wait_item *items) {
    fd_set readable;
    FD_ZERO(&readable);
    int watched = 0;
    for (int i = 0; i < count; i++) {
        items[i].readable = 0;
        // The set holds 64 sockets; any after those are not watched.
        if (watched < FD_SETSIZE) {
            FD_SET(items[i].sock, &readable);
            watched++;
        }
    }
    if (watched == 0) {
        // select refuses three empty sets at once instead of waiting.
        Sleep(200);
        return 0;
    }
    timeval timeout = {0, 200 * 1000};
    int n = select(0, &readable, nullptr, nullptr, &timeout);
    if (n > 0) {
        for (int i = 0; i < count && i < watched; i++)
            items[i].readable = FD_ISSET(items[i].sock, &readable) != 0;
    }
    return n;
}

int wait_listen_sockets(socket_wait_item *items, int count) { return wait_sockets(count, items); }

// Winsock reads as many sockets from a set as its count says, so a set for
// more than FD_SETSIZE sockets is one allocated with room for them.
int platform_wait_sockets(socket_wait_item *items, int count, int milliseconds) {
    for (int i = 0; i < count; i++) items[i].readable = 0;
    if (count <= 0) {
        Sleep((DWORD)(milliseconds > 0 ? milliseconds : 0));
        return 0;
    }
    size_t size = sizeof(fd_set) + (size_t)count * sizeof(SOCKET);
    fd_set *readable = static_cast<fd_set *>(malloc(size));
    fd_set *failed = static_cast<fd_set *>(malloc(size));
    if (!readable || !failed) {
        free(readable);
        free(failed);
        Sleep((DWORD)(milliseconds > 0 ? milliseconds : 0));
        return 0;
    }
    readable->fd_count = failed->fd_count = (u_int)count;
    for (int i = 0; i < count; i++) readable->fd_array[i] = failed->fd_array[i] = items[i].sock;
    timeval timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    int n = select(0, readable, nullptr, failed, &timeout);
    if (n > 0) {
        for (int i = 0; i < count; i++)
            items[i].readable =
                FD_ISSET(items[i].sock, readable) != 0 || FD_ISSET(items[i].sock, failed) != 0;
    }
    free(readable);
    free(failed);
    return n > 0 ? n : 0;
}

void platform_close_socket(qv_socket s) { closesocket(s); }

void platform_set_cloexec(qv_socket s) { SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0); }

qv_socket platform_accept(qv_socket listener, sockaddr_in *peer) {
    int length = sizeof *peer;
    SOCKET s = accept(listener, reinterpret_cast<sockaddr *>(peer), &length);
    if (s == INVALID_SOCKET) return s;
    // The accepted socket takes on the listener's non-blocking mode, which
    // is what the engine wants; the Nagle switch is set on it as well.
    platform_set_cloexec(s);
    platform_set_no_delay(s);
    return s;
}

int platform_recv(qv_socket s, char *bytes, int room) { return recv(s, bytes, room, 0); }

int platform_peek_byte(qv_socket s, char *byte) { return recv(s, byte, 1, MSG_PEEK); }

int platform_socket_would_block(void) {
    int code = WSAGetLastError();
    return code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAEINPROGRESS;
}

int platform_wait_socket(qv_socket s, int want_write, int milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    if (milliseconds < 0) milliseconds = 0;
    timeval timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    int n = select(0, want_write ? nullptr : &set, want_write ? &set : nullptr, nullptr, &timeout);
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
}

void platform_shutdown_send(qv_socket s) { shutdown(s, SD_SEND); }

int platform_connect(const sockaddr_in *to, int milliseconds, qv_socket *out) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return -1;
    platform_set_nonblocking(s);
    int rc = connect(s, reinterpret_cast<const sockaddr *>(to), sizeof *to);
    if (rc != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
        closesocket(s);
        return -1;
    }
    if (rc != 0) {
        // A refused connection shows in the exception set, not the write set.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        if (milliseconds < 0) milliseconds = 0;
        timeval timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000};
        int n = select(0, nullptr, &writable, &failed, &timeout);
        if (n <= 0 || FD_ISSET(s, &failed)) {
            closesocket(s);
            return n == 0 ? 0 : -1;
        }
    }
    *out = s;
    return 1;
}

// Sockets are not counted against a descriptor table here; the select set
// of the poller is the bound that matters.
int platform_descriptor_limit(void) { return 16384; }

void platform_set_keepalive(qv_socket s) {
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);
}

// A second listener on a port would take connections away from the
// first, not share them.
int platform_share_port(qv_socket) { return 0; }

// Windows keeps no ports for administrators; an exclusive listener of
// another program answers WSAEACCES.
bind_refusal platform_bind_refusal(void) {
    int code = WSAGetLastError();
    return code == WSAEADDRINUSE || code == WSAEACCES ? BIND_PORT_IN_USE : BIND_REFUSED;
}
int64_t platform_ms_since_receipt(qv_socket) { return -1; }
int64_t platform_unsent_bytes(qv_socket) { return -1; }

int64_t platform_monotonic_ms(void) { return (int64_t)GetTickCount64(); }

int platform_accept_lacked_descriptors(void) {
    int code = WSAGetLastError();
    return code == WSAEMFILE || code == WSAENOBUFS;
}

// Sockets are not counted against a descriptor table here.
int platform_take_spare_descriptor(void) { return -1; }

void platform_return_spare_descriptor(int) {}

void platform_set_nonblocking(qv_socket s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

// Windows has no signal for a send on a closed socket: the send fails.
int platform_send(qv_socket s, const char *bytes, int length) { return send(s, bytes, length, 0); }

int platform_send_more(qv_socket s, const char *bytes, int length) {
    return platform_send(s, bytes, length);
}

// TransmitFile is not used: every file goes through the copy loop.
int platform_send_file(qv_socket, qv_file *, int64_t *, int64_t *) { return 0; }
int platform_sends_files_directly(void) { return 0; }

// The close lingers for a second to let the answer go out, and reads away
// only the input that has already arrived.
void platform_close_gracefully(qv_socket s, int, long max_bytes) {
    struct linger linger;
    linger.l_onoff = 1;
    linger.l_linger = 1;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&linger), sizeof linger);
    shutdown(s, SD_SEND);
    platform_set_nonblocking(s);
    char scratch[8192];
    long drained = 0;
    while (drained < max_bytes) {
        int n = recv(s, scratch, sizeof scratch, 0);
        if (n <= 0) break;
        drained += n;
    }
    closesocket(s);
}

// Written by hand: the zero address of a record that belongs to no client
// is shown as 0.0.0.0.
void platform_address_text(const sockaddr_in *address, char *out, size_t size) {
    unsigned long a = ntohl(address->sin_addr.s_addr);
    snprintf(out, size, "%lu.%lu.%lu.%lu", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255,
             a & 255);
}

void platform_set_no_delay(qv_socket s) {
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

int platform_socket_startup(void) {
    // Asked for once per process: every start shares the one library.
    static std::once_flag once;
    static int result;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    return result;
}

// Windows has neither SIGPIPE nor SIGCHLD: a send on a closed socket fails
// with an error, and nothing waits for the browser command.
void platform_ignore_sigpipe(void) {}

void platform_sleep_ms(int milliseconds) { Sleep((DWORD)(milliseconds > 0 ? milliseconds : 0)); }

unsigned long platform_process_id(void) { return (unsigned long)_getpid(); }
unsigned long platform_thread_id(void) { return GetCurrentThreadId(); }

int platform_random_bytes(void *buffer, size_t length) {
    // The system's preferred generator; asks for no key or provider handle.
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        ULONG part = length > 0x40000000u ? 0x40000000u : (ULONG)length;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return -1;
        bytes += part;
        length -= part;
    }
    return 0;
}

void platform_release_free_memory(void) {}
void platform_fix_allocator_thresholds(void) {}

int platform_cpu_count(void) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? (int)info.dwNumberOfProcessors : 1;
}

void platform_raise_thread_priority(void) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

// A Windows program has no set-id form, and no user to become: the
// run_as_user option has no effect.
int platform_is_privileged_program(void) { return 0; }
privilege_result platform_drop_privileges(const char *) { return PRIVILEGES_DROPPED; }

int platform_local_time(int64_t seconds, struct tm *out) {
    time_t t = (time_t)seconds;
    return localtime_s(out, &t) == 0;
}

int platform_utc_time(int64_t seconds, struct tm *out) {
    time_t t = (time_t)seconds;
    return gmtime_s(out, &t) == 0;
}

void *platform_load_library(const char *name) {
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(name, wide)) {
        note_win32_error(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE library = LoadLibraryW(wide);
    if (!library) note_win32_failure();
    return reinterpret_cast<void *>(library);
}

void *platform_find_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

const char *const *platform_http2_libraries(int *count) {
    static const char *const names[] = {"libnghttp2-14.dll", "nghttp2.dll"};
    *count = 2;
    return names;
}

const tls_library_files *platform_tls_libraries(int *count) {
    static const tls_library_files files[] = {{"ssleay32.dll", "libeay32.dll"}};
    *count = 1;
    return files;
}
