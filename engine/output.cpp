// Everything the engine sends goes through here: raw writes with the
// per-connection rate limit, formatted writes, bounded formatting into
// fixed buffers, and error pages with their Connection decision.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "internal.h"

// Carries bytes and text from the engine to a connection's socket or TLS session. Formatted text
// is built on the stack or the heap and handed to conn_write, which paces it by the rate fields
// kept in the connection and passes each piece to send_all. An error page composes its body first,
// because the header states its length, and records the status before the Connection decision,
// which depends on it.
enum { MAX_WRITE_CALL = 2147483647, STACK_FORMAT_SIZE = 8192, ERROR_BODY_SIZE = 8192 };

static int write_once(connection *conn, const char *bytes, int length) {
    if (conn->tls_session) return tls_write(conn->tls_session, bytes, length);
#ifdef MSG_NOSIGNAL
    // Without this flag, sending to a peer that has closed raises SIGPIPE, whose default action
    // ends the process.
    return (int)send(conn->peer.sock, bytes, (size_t)length, MSG_NOSIGNAL);
#else
    return (int)send(conn->peer.sock, bytes, length, 0);
#endif
}

// Loops because one write may take only part of the bytes. The result is what went out before the
// first failure or close, so a caller recognises trouble by a count below length.
int64_t send_all(connection *conn, const char *bytes, int64_t length) {
    int64_t sent = 0;
    while (sent < length) {
        int64_t left = length - sent;
        // The write calls take an int, so 3221225472 bytes are offered as 2147483647 first and the
        // rest afterwards.
        int chunk = left > MAX_WRITE_CALL ? MAX_WRITE_CALL : (int)left;
        int n = write_once(conn, bytes + sent, chunk);
        if (n <= 0) break;
        sent += n;
    }
    return sent;
}

int conn_write(connection *conn, const void *data, int64_t length) {
    const char *bytes = static_cast<const char *>(data);
    if (conn->rate_limit <= 0) return (int)send_all(conn, bytes, length);

    int64_t now = (int64_t)time(nullptr);
    if (now != conn->rate_window) {
        conn->rate_window = now;
        conn->rate_window_bytes = 0;
    }
    // What is left of this second's allowance: with a limit of 1000 and 300 bytes already counted,
    // at most 700 go out here.
    int64_t first = conn->rate_limit - conn->rate_window_bytes;
    if (first > length) first = length;
    int64_t total = 0;
    if (first >= 1) {
        total = send_all(conn, bytes, first);
        if (total != first) return (int)total;
        conn->rate_window_bytes += first;
    } else {
        first = 0;
    }
    // The flag is tested between chunks, so stopping the server ends a throttled transfer early,
    // with the count so far.
    while (total < length && !conn->server->stop_flag.load(std::memory_order_relaxed)) {
        int64_t chunk = length - total;
        if (chunk > conn->rate_limit) chunk = conn->rate_limit;
        int64_t n = send_all(conn, bytes + total, chunk);
        if (n != chunk) return (int)total;
        platform_sleep_ms(1000);
        conn->rate_window_bytes = chunk;
        conn->rate_window = (int64_t)time(nullptr);
        total += chunk;
    }
    return (int)total;
}

// vsnprintf uses up the va_list it is given, so each attempt formats from a fresh copy and ap
// stays good for the next.
static int vformat_and_write(connection *conn, const char *format, va_list ap) {
    char stack_buffer[STACK_FORMAT_SIZE];
    va_list copy;
    va_copy(copy, ap);
    int len = vsnprintf(stack_buffer, sizeof stack_buffer, format, copy);
    va_end(copy);
    if (len < 0) return len;
    // 8191 characters still fit beside the terminator; 8192 go to the heap. Empty text returns 0
    // without a write.
    if (len < STACK_FORMAT_SIZE) return len > 0 ? conn_write(conn, stack_buffer, len) : len;

    // Too long for the stack: grow a heap buffer until the text fits.
    for (size_t size = 73728;; size += 65536) {
        // 100000 characters fail at 73728 bytes and fit in the second round, at 139264.
        char *heap = static_cast<char *>(malloc(size));
        if (!heap) return -1;
        va_copy(copy, ap);
        len = vsnprintf(heap, size, format, copy);
        va_end(copy);
        if (len >= 0 && (size_t)len < size) {
            int result = len > 0 ? conn_write(conn, heap, len) : len;
            free(heap);
            return result;
        }
        free(heap);
        if (len < 0) return len;
    }
}

int conn_printf(connection *conn, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int result = vformat_and_write(conn, format, ap);
    va_end(ap);
    return result;
}

// Returns the length really held in the buffer, not that of the uncut text, so a caller can add it
// to an offset.
int bounded_vformat(connection *conn, char *buffer, size_t size, const char *format, va_list ap) {
    if (size == 0) return 0;
    int n = vsnprintf(buffer, size, format, ap);
    if (n < 0) {
        log_error(conn, "vsnprintf error");
        n = 0;
    } else if ((size_t)n >= size) {
        // For a 10-byte buffer and 25 characters, shown and n are both 9; the log excerpt stops at
        // 200.
        int shown = (int)(size - 1);
        if (shown > 200) shown = 200;
        log_error(conn, "truncating vsnprintf buffer: [%.*s]", shown, buffer);
        n = (int)size - 1;
    }
    buffer[n] = 0;
    return n;
}

int bounded_format(connection *conn, char *buffer, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = bounded_vformat(conn, buffer, size, format, ap);
    va_end(ap);
    return n;
}

void send_error_page(connection *conn, int status, const char *reason, const char *format, ...) {
    conn->response_status = status;
    server_context *server = conn->server;
    // A hook that returns 0 has dealt with the response itself, so nothing more is written.
    if (server->hooks.error_page_hook && server->hooks.error_page_hook(conn, status) == 0) return;

    char body[ERROR_BODY_SIZE];
    int length = 0;
    if (status >= 200 && status != 204 && status != 304) {
        length = bounded_format(conn, body, sizeof body, "Error %d: %s", status, reason);
        // length is at most 8191 here. The newline goes in only if the terminator still fits after
        // it, which also leaves the next call at least one byte.
        if (length < (int)sizeof body - 1) body[length++] = '\n';
        body[length] = 0;
        va_list ap;
        va_start(ap, format);
        length += bounded_vformat(conn, body + length, sizeof body - length, format, ap);
        va_end(ap);
    }
    conn_printf(conn, "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n", status,
                reason, length, connection_header_value(conn));
    if (length > 0) {
        // Passing the body as an argument keeps percent signs in it from being read as
        // conversions.
        int written = conn_printf(conn, "%s", body);
        if (written > 0) conn->response_bytes += written;
    }
}

int keep_alive_allowed(connection *conn) {
    const char *enabled = get_option(conn->server, ENABLE_KEEP_ALIVE);
    if (conn->close_after || conn->response_status == 401 || !enabled ||
        ascii_casecmp(enabled, "yes") != 0) {
        return 0;
    }
    const char *header = find_header_value(&conn->request, "Connection");
    // A Connection header decides alone: any value other than keep-alive closes, even for version
    // 1.1.
    if (header) return ascii_casecmp(header, "keep-alive") == 0 ? 1 : 0;
    const char *version = conn->request.version;
    // Without the header, 1.1 or a request with no parsed version stays open, while 1.0 closes.
    return (!version || strcmp(version, "1.1") == 0) ? 1 : 0;
}

const char *connection_header_value(connection *conn) {
    return keep_alive_allowed(conn) ? "keep-alive" : "close";
}
