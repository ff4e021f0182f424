// Everything the engine sends goes through here: raw writes with the
// per-connection rate limit, formatted writes, bounded formatting into
// fixed buffers, and error pages with their Connection decision.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "http/output.h"
#include "http/answer_headers.h"
#include "core/context.h"
#include "core/internal.h"
#include "core/logging.h"
#include "net/socket_io.h"
#include "core/text.h"
#include "http/request_body.h"

enum { MAX_WRITE_CALL = 2147483647, STACK_FORMAT_SIZE = 8192, ERROR_BODY_SIZE = 8192 };

// `more`: the next write continues these bytes at once.
static int64_t send_all(connection *conn, const char *bytes, int64_t length, bool more = false) {
    int64_t sent = 0;
    while (sent < length) {
        int64_t left = length - sent;
        int chunk = left > MAX_WRITE_CALL ? MAX_WRITE_CALL : (int)left;
        int n = socket_write(conn, bytes + sent, chunk, more);
        if (n <= 0) break;
        sent += n;
    }
    return sent;
}

// A generated answer (a listing, a PROPFIND) that a client does not take at
// once goes on into a spool file, which the front sends as a file's rest:
// the worker is free again at the answer's end, and the answer is never
// held in memory. Not over TLS, whose bytes the front does not write.
enum { SPOOL_WAIT_MS = 50, SPOOL_LIMIT = 32 << 20 };

static int may_spool(const connection *conn) {
    return !conn->on_front && conn->tls_session == nullptr && conn->rate_limit <= 0 && conn->link &&
           conn->link->stream_kind == STREAM_NONE;
}

static int64_t spool_bytes(connection *conn, const char *bytes, int64_t length) {
    if (conn->spool_length + length > SPOOL_LIMIT ||
        platform_append_file(conn->spool, bytes, (long)length) != 0) {
        // Cut short: the connection ends after what was sent.
        conn->close_after = 1;
        return -1;
    }
    conn->spool_length += length;
    return length;
}

// What the client takes without a long wait is sent; the rest is spooled,
// or, where no spool can be made, sent as any write is.
static int64_t send_or_spool(connection *conn, const char *bytes, int64_t length) {
    if (conn->spool != nullptr) return spool_bytes(conn, bytes, length);
    int64_t sent = 0;
    while (sent < length) {
        int64_t left = length - sent;
        int chunk = left > MAX_WRITE_CALL ? MAX_WRITE_CALL : (int)left;
        int n = socket_write_within(conn, bytes + sent, chunk, SPOOL_WAIT_MS);
        if (n < 0) return sent;
        if (n == 0) break;
        sent += n;
    }
    if (sent == length) return sent;
    conn->spool = platform_open_spool_file();
    if (conn->spool == nullptr) return sent + send_all(conn, bytes + sent, length - sent);
    conn->spool_length = 0;
    int64_t spooled = spool_bytes(conn, bytes + sent, length - sent);
    return spooled < 0 ? sent : sent + spooled;
}

int hand_spool_to_front(connection *conn) {
    if (conn->spool == nullptr) return 0;
    conn->link->file = conn->spool;
    conn->link->offset = 0;
    conn->link->left = conn->spool_length;
    conn->spool = nullptr;
    conn->spool_length = 0;
    return 1;
}

int conn_write(connection *conn, const void *data, int64_t length) {
    const char *bytes = static_cast<const char *>(data);
    if (conn->spool != nullptr || may_spool(conn)) return (int)send_or_spool(conn, bytes, length);
    if (conn->rate_limit <= 0) return (int)send_all(conn, bytes, length);

    // Windows of a second from their own start, on the monotonic clock: a
    // window that began on a calendar second would end early whenever the
    // writes of one window reached across the second's end, and let a
    // second window's bytes out at once.
    int64_t now = platform_monotonic_ms();
    if (now - conn->rate_window >= 1000) {
        conn->rate_window = now;
        conn->rate_window_bytes = 0;
    }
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
    while (total < length && !conn->server->stop_flag.load(std::memory_order_relaxed)) {
        int64_t chunk = length - total;
        if (chunk > conn->rate_limit) chunk = conn->rate_limit;
        int64_t n = send_all(conn, bytes + total, chunk);
        if (n != chunk) return (int)total;
        platform_sleep_ms(1000);
        conn->rate_window_bytes = chunk;
        conn->rate_window = platform_monotonic_ms();
        total += chunk;
    }
    return (int)total;
}

typedef int (*byte_writer)(connection *conn, const void *bytes, int64_t length);

static int vformat_and_write(connection *conn, byte_writer write, const char *format, va_list ap) {
    char stack_buffer[STACK_FORMAT_SIZE];
    va_list copy;
    va_copy(copy, ap);
    int len = vsnprintf(stack_buffer, sizeof stack_buffer, format, copy);
    va_end(copy);
    if (len < 0) return len;
    if (len < STACK_FORMAT_SIZE) return len > 0 ? write(conn, stack_buffer, len) : len;

    // Too long for the stack: grow a heap buffer until the text fits.
    for (size_t size = 73728;; size += 65536) {
        char *heap = static_cast<char *>(malloc(size));
        if (!heap) return -1;
        va_copy(copy, ap);
        len = vsnprintf(heap, size, format, copy);
        va_end(copy);
        if (len >= 0 && (size_t)len < size) {
            int result = len > 0 ? write(conn, heap, len) : len;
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
    int result = vformat_and_write(conn, conn_write, format, ap);
    va_end(ap);
    return result;
}

static int bounded_vformat(connection *conn, char *buffer, size_t size, const char *format,
                           va_list ap) {
    if (size == 0) return 0;
    int n = vsnprintf(buffer, size, format, ap);
    if (n < 0) {
        log_error(conn, "vsnprintf error");
        n = 0;
    } else if ((size_t)n >= size) {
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

// The head's text moves from the record's own room to the heap only when a
// line does not fit (a long Location); false when that fails.
static bool reserve_head_room(response_head *head, size_t needed) {
    if (head->capacity - head->length > needed) return true;
    size_t capacity = head->capacity * 2;
    if (capacity - head->length <= needed) capacity = head->length + needed + 1;
    char *grown = static_cast<char *>(malloc(capacity));
    if (!grown) return false;
    memcpy(grown, head->text, head->length);
    if (head->text != head->inline_text) free(head->text);
    head->text = grown;
    head->capacity = capacity;
    return true;
}

static bool put_head_bytes(char *out, size_t room, size_t *used, const char *bytes, size_t n) {
    if (n >= room - *used) return false;  // one byte stays for the terminator
    memcpy(out + *used, bytes, n);
    *used += n;
    return true;
}

static bool put_head_number(char *out, size_t room, size_t *used, long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : value;
    do {
        digits[sizeof digits - 1 - n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0) digits[sizeof digits - 1 - n++] = '-';
    return put_head_bytes(out, room, used, digits + sizeof digits - n, (size_t)n);
}

// The few conversions that head lines use (%s, %.*s, %d, %lld, %%),
// written without the C formatter, which would cost more than the rest of
// an answer's head. False for anything else, for a null text and when the
// room runs out: the formatter then does the line, as it always did.
static bool format_head_text(char *out, size_t room, const char *format, va_list ap,
                             size_t *written) {
    size_t used = 0;
    for (const char *p = format;;) {
        const char *percent = strchr(p, '%');
        size_t literal = percent ? (size_t)(percent - p) : strlen(p);
        if (!put_head_bytes(out, room, &used, p, literal)) return false;
        if (!percent) break;
        p = percent + 1;
        bool fits;
        if (p[0] == 's') {
            const char *text = va_arg(ap, const char *);
            if (!text) return false;
            fits = put_head_bytes(out, room, &used, text, strlen(text));
            p += 1;
        } else if (p[0] == '.' && p[1] == '*' && p[2] == 's') {
            int most = va_arg(ap, int);
            const char *text = va_arg(ap, const char *);
            if (most < 0 || !text) return false;
            size_t n = 0;
            while (n < (size_t)most && text[n] != '\0') n++;
            fits = put_head_bytes(out, room, &used, text, n);
            p += 3;
        } else if (p[0] == 'd') {
            fits = put_head_number(out, room, &used, va_arg(ap, int));
            p += 1;
        } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'd') {
            fits = put_head_number(out, room, &used, va_arg(ap, long long));
            p += 3;
        } else if (p[0] == '%') {
            fits = put_head_bytes(out, room, &used, "%", 1);
            p += 1;
        } else {
            return false;
        }
        if (!fits) return false;
    }
    out[used] = '\0';
    *written = used;
    return true;
}

static void append_head_text(response_head *head, const char *format, va_list ap) {
    if (head->failed) return;
    va_list copy;
    size_t written;
    va_copy(copy, ap);
    bool simple = format_head_text(head->text + head->length, head->capacity - head->length, format,
                                   copy, &written);
    va_end(copy);
    if (simple) {
        head->length += written;
        return;
    }
    va_copy(copy, ap);
    int len = vsnprintf(head->text + head->length, head->capacity - head->length, format, copy);
    va_end(copy);
    if (len >= 0 && (size_t)len >= head->capacity - head->length) {
        if (!reserve_head_room(head, (size_t)len)) {
            head->failed = 1;
            return;
        }
        va_copy(copy, ap);
        len = vsnprintf(head->text + head->length, head->capacity - head->length, format, copy);
        va_end(copy);
    }
    if (len < 0) {
        head->failed = 1;
        return;
    }
    head->length += (size_t)len;
}

static void append_head_format(response_head *head, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    append_head_text(head, format, ap);
    va_end(ap);
}

static void append_line_end(response_head *head) {
    if (head->failed) return;
    if (!reserve_head_room(head, 2)) {
        head->failed = 1;
        return;
    }
    memcpy(head->text + head->length, "\r\n", 2);
    head->length += 2;
}

// The date of this second, formatted once a second by each thread rather
// than for every answer.
static const char *current_http_date() {
    static thread_local int64_t formatted_second = -1;
    static thread_local char text[64];
    int64_t now = (int64_t)time(nullptr);
    if (now != formatted_second) {
        format_http_date(now, text);
        formatted_second = now;
    }
    return text;
}

void start_response_head(response_head *head, int status, const char *reason) {
    head->status = status;
    head->text = head->inline_text;
    head->length = 0;
    head->capacity = sizeof head->inline_text;
    head->failed = 0;
    head->cors_placed = 0;
    head->connection_placed = 0;
    head->has_length = 0;
    head->body_length = 0;
    head->unsized = 0;
    head->chunked = 0;
    head->date = current_http_date();
    append_head_format(head, "HTTP/1.1 %d %s\r\n", status, reason);
    // Every final answer is dated, as its first line after the status.
    if (status >= 200) append_head_format(head, "Date: %s\r\n", head->date);
}

void add_head_line(response_head *head, const char *format, ...) {
    size_t start = head->length;
    va_list ap;
    va_start(ap, format);
    append_head_text(head, format, ap);
    va_end(ap);
    // Read from the line as written, whatever format wrote it.
    static const char connection[] = "Connection:";
    const size_t n = sizeof connection - 1;
    if (!head->failed && head->length - start >= n &&
        ascii_ncasecmp(head->text + start, connection, n) == 0)
        head->connection_placed = 1;
    append_line_end(head);
}

static int is_head_request(const connection *conn) {
    const char *method = conn->request.method;
    return method != nullptr && strcmp(method, "HEAD") == 0;
}

void add_length_line(response_head *head, int64_t length) {
    add_head_line(head, "Content-Length: %lld", (long long)length);
    head->has_length = 1;
    head->body_length = length;
}

// Chunks are HTTP/1.1's: an older client is told of the close instead, and
// so is one whose connection ends after this answer anyway.
static bool may_send_chunks(connection *conn) {
    const char *version = conn->request.version;
    return version != nullptr && strcmp(version, "1.1") == 0 && keep_alive_allowed(conn);
}

void add_unsized_lines(connection *conn, response_head *head) {
    if (!may_send_chunks(conn)) {
        conn->close_after = 1;
        add_head_line(head, "Connection: close");
        return;
    }
    add_head_line(head, "Connection: keep-alive");
    head->unsized = 1;
    // The answer to HEAD, a 204 and a 304 have no body to frame.
    if (head->status == 204 || head->status == 304 || is_head_request(conn)) return;
    add_head_line(head, "Transfer-Encoding: chunked");
    head->chunked = 1;
}

// Whether a body goes out right after this head.
static bool body_follows(const connection *conn, const response_head *head) {
    if (head->status < 200 || head->status == 204 || head->status == 304) return false;
    return (!head->has_length || head->body_length > 0) && !is_head_request(conn);
}

int send_response_head(connection *conn, response_head *head) {
    // An interim answer (100 Continue) is neither the request's status nor
    // a place for what final answers carry.
    if (head->status >= 200) {
        conn->response_status = head->status;
        // Without a length only the close can end the answer (204 and 304
        // never have a body): the client would otherwise wait for more, or
        // take the next answer for it.
        if (!head->has_length && !head->unsized && head->status != 204 && head->status != 304)
            conn->close_after = 1;
        // A client that is not told of the close sends its next request on
        // a connection about to end, and takes the close for a failure.
        if (!head->connection_placed && !keep_alive_allowed(conn))
            add_head_line(head, "Connection: close");
        // Lines that every final answer carries are added here, and only here.
        add_answer_wide_lines(conn, head);
    }
    append_line_end(head);
    // One write for the whole head, and the body told to follow it at once,
    // so that a small answer leaves in one packet.
    int written = -1;
    if (!head->failed && conn->rate_limit <= 0 && conn->spool == nullptr &&
        body_follows(conn, head))
        written = (int)send_all(conn, head->text, (int64_t)head->length, true);
    else if (!head->failed)
        written = conn_write(conn, head->text, (int64_t)head->length);
    if (written >= 0 && head->chunked) conn->chunked_answer = 1;
    if (head->text != head->inline_text) free(head->text);
    head->text = head->inline_text;
    head->length = 0;
    head->capacity = sizeof head->inline_text;
    return written;
}

// Each write of a chunked body is one chunk: its size line, the bytes and
// the line end, copied into one write where the bytes are few. The bytes
// written of the body's own are returned, as an unframed write would.
static int write_chunk(connection *conn, const char *bytes, int64_t length) {
    enum { FRAME_ROOM = 20, COPY_LIMIT = 2048 };
    if (length <= 0) return 0;  // a chunk of nothing would end the body
    char frame[FRAME_ROOM + COPY_LIMIT + 2];
    int size_line = snprintf(frame, FRAME_ROOM, "%llx\r\n", (unsigned long long)length);
    if (length <= COPY_LIMIT) {
        memcpy(frame + size_line, bytes, (size_t)length);
        memcpy(frame + size_line + length, "\r\n", 2);
        int64_t total = size_line + length + 2;
        if (conn_write(conn, frame, total) == total) return (int)length;
        conn->close_after = 1;  // a chunk cut short: nothing after it can be read
        return -1;
    }
    if (conn_write(conn, frame, size_line) != size_line) {
        conn->close_after = 1;
        return -1;
    }
    int written = conn_write(conn, bytes, length);
    if (written != length || conn_write(conn, "\r\n", 2) != 2) conn->close_after = 1;
    return written;
}

static int write_body_bytes(connection *conn, const void *bytes, int64_t length) {
    if (conn->chunked_answer) return write_chunk(conn, static_cast<const char *>(bytes), length);
    return conn_write(conn, bytes, length);
}

void end_answer_body(connection *conn) {
    if (!conn->chunked_answer) return;
    conn->chunked_answer = 0;
    if (conn_write(conn, "0\r\n\r\n", 5) != 5) conn->close_after = 1;
}

int send_body(connection *conn, const void *bytes, int64_t length) {
    if (is_head_request(conn)) return 0;
    int written = write_body_bytes(conn, bytes, length);
    count_body_bytes(conn, written);
    return written;
}

int print_body(connection *conn, const char *format, ...) {
    if (is_head_request(conn)) return 0;
    va_list ap;
    va_start(ap, format);
    int written = vformat_and_write(conn, write_body_bytes, format, ap);
    va_end(ap);
    count_body_bytes(conn, written);
    return written;
}

static void send_error_page_v(connection *conn, int status, const char *reason, const char *line,
                              const char *format, va_list ap) {
    conn->response_status = status;
    server_context *server = conn->server;
    if (server->hooks.error_page_hook &&
        server->hooks.error_page_hook(conn, status) == QV_ERROR_PAGE_SENT)
        return;

    // For HEAD the length is the page's, as for GET; the body is left out.
    char body[ERROR_BODY_SIZE];
    int length = 0;
    if (status >= 200 && status != 204 && status != 304) {
        length = bounded_format(conn, body, sizeof body, "Error %d: %s", status, reason);
        if (length < (int)sizeof body - 1) body[length++] = '\n';
        body[length] = 0;
        length += bounded_vformat(conn, body + length, sizeof body - length, format, ap);
    }
    response_head head;
    start_response_head(&head, status, reason);
    if (line != nullptr) add_head_line(&head, "%s", line);
    // 204 and 304 have no body, so no length either: a 304's would be the
    // length of the copy the client holds, which is not this page's.
    if (length > 0) {
        add_head_line(&head, "Content-Type: text/plain; charset=utf-8");
        add_length_line(&head, length);
    }
    add_head_line(&head, "Connection: %s", connection_header_value(conn));
    send_response_head(conn, &head);
    if (length > 0) print_body(conn, "%s", body);
}

void send_error_page(connection *conn, int status, const char *reason, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    send_error_page_v(conn, status, reason, nullptr, format, ap);
    va_end(ap);
}

void send_error_page_with(connection *conn, int status, const char *reason, const char *line,
                          const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    send_error_page_v(conn, status, reason, line, format, ap);
    va_end(ap);
}

// The one rule for whether a connection serves another request, asked both
// by the answer's Connection header and by the request loop, so that what
// an answer announces is what the connection does. A Connection list
// ("keep-alive, Upgrade") is no request to keep.
int keep_alive_allowed(connection *conn) {
    if (conn->close_after || conn->response_status == 401 ||
        !option_flag(conn->server, ENABLE_KEEP_ALIVE) || !body_can_be_read_away(conn)) {
        return 0;
    }
    const char *header = find_header_value(&conn->request, "Connection");
    if (header) return ascii_casecmp(header, "keep-alive") == 0 ? 1 : 0;
    const char *version = conn->request.version;
    return (!version || strcmp(version, "1.1") == 0) ? 1 : 0;
}

const char *connection_header_value(connection *conn) {
    return keep_alive_allowed(conn) ? "keep-alive" : "close";
}

const char *reason_of_status(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 412:
            return "Precondition Failed";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 507:
            return "Insufficient Storage";
        default:
            return "Internal Server Error";
    }
}
