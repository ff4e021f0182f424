// Lines added to every final answer, and the start-time check of the
// host's extra headers, so that no answer can carry a broken line.
#include <string.h>

#include "http/answer_headers.h"
#include "core/context.h"
#include "core/logging.h"
#include "core/text.h"

void add_cors_line(connection *conn, response_head *head) {
    if (head->cors_placed) return;
    head->cors_placed = 1;
    if (conn->server->cors_enabled.load(std::memory_order_relaxed))
        add_head_line(head, "Access-Control-Allow-Origin: *");
}

// One line of extra_headers: [line, end), and where the next one begins
// (null after the last).
static const char *next_header_line(const char *line, const char **end) {
    const char *feed = strchr(line, '\n');
    *end = feed ? feed : line + strlen(line);
    return feed ? feed + 1 : nullptr;
}

void add_answer_wide_lines(connection *conn, response_head *head) {
    const server_context *server = conn->server;
    add_cors_line(conn, head);
    if (option_flag(server, CROSS_ORIGIN_ISOLATION)) {
        add_head_line(head, "Cross-Origin-Opener-Policy: same-origin");
        add_head_line(head, "Cross-Origin-Embedder-Policy: require-corp");
    }
    const char *line = get_option(server, EXTRA_HEADERS);
    if (line == nullptr || line[0] == '\0') return;
    while (line != nullptr) {
        const char *end;
        const char *next = next_header_line(line, &end);
        add_head_line(head, "%.*s", (int)(end - line), line);
        line = next;
    }
}

int is_token(const char *text, size_t length) {
    if (length == 0) return 0;
    for (size_t i = 0; i < length; i++) {
        if (!is_token_byte(text[i])) return 0;
    }
    return 1;
}

// A value may hold blanks, tabs and bytes from 0x80 on, but no other
// control byte: a CR or LF would end the line and start one of its own.
static int is_field_value(const char *text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f) return 0;
    }
    return 1;
}

// Lines that say how long the body is or whether the connection stays:
// given twice, a client could read the answer's end in the wrong place.
static int frames_the_answer(const char *name, size_t length) {
    static const char *const framing[] = {"Content-Length", "Transfer-Encoding", "Connection"};
    for (const char *known : framing) {
        if (strlen(known) == length && ascii_ncasecmp(name, known, length) == 0) return 1;
    }
    return 0;
}

// Why one line is refused, or null for a good one.
static const char *header_line_fault(const char *line, size_t length) {
    const char *colon = (const char *)memchr(line, ':', length);
    if (colon == nullptr) return "not of the form \"Name: value\"";
    size_t name_length = (size_t)(colon - line);
    if (!is_token(line, name_length)) return "the name is not an HTTP token";
    if (!is_field_value(colon + 1, length - name_length - 1))
        return "the value holds a control byte";
    if (frames_the_answer(line, name_length)) return "the server sends this header itself";
    return nullptr;
}

int check_extra_headers(server_context *server) {
    const char *line = get_option(server, EXTRA_HEADERS);
    if (line == nullptr || line[0] == '\0') return 1;
    connection *log_conn = placeholder_connection(server);
    int count = 0;
    while (line != nullptr) {
        const char *end;
        const char *next = next_header_line(line, &end);
        if (++count > MAX_EXTRA_HEADERS) {
            log_error(log_conn, "more than %d extra headers", MAX_EXTRA_HEADERS);
            return 0;
        }
        const char *fault = header_line_fault(line, (size_t)(end - line));
        if (fault != nullptr) {
            char shown[512];
            char copy[512];
            size_t length = (size_t)(end - line);
            if (length >= sizeof copy) length = sizeof copy - 1;
            memcpy(copy, line, length);
            copy[length] = '\0';
            escape_control_bytes(copy, shown, sizeof shown);
            log_error(log_conn, "extra header \"%s\": %s", shown, fault);
            return 0;
        }
        line = next;
    }
    return 1;
}
