// Everything the engine sends: raw and formatted writes, bounded formatting
// into fixed buffers, error pages and the Connection decision.
#ifndef QV_OUTPUT_H
#define QV_OUTPUT_H

#include "core/internal.h"

int conn_write(connection *conn, const void *bytes, int64_t length);
// At the answer's end: what a slow client has yet to take of it was spooled,
// and becomes the connection's file rest (1); 0 when nothing was.
int hand_spool_to_front(connection *conn);
int conn_printf(connection *conn, const char *format, ...) QV_PRINTF(2, 3);
int bounded_format(connection *conn, char *buffer, size_t size, const char *format, ...)
    QV_PRINTF(4, 5);
void send_error_page(connection *conn, int status, const char *reason, const char *format, ...)
    QV_PRINTF(4, 5);
// send_error_page with one more head line of the answer's own (an Allow).
void send_error_page_with(connection *conn, int status, const char *reason, const char *line,
                          const char *format, ...) QV_PRINTF(5, 6);
int keep_alive_allowed(connection *conn);
const char *connection_header_value(connection *conn);

// One answer's head: start_response_head writes the status line (and, for
// a final answer, the Date line), each add_head_line one line of this
// answer (given without its line end), and send_response_head adds what
// every final answer carries and the blank line, sends it in one write and
// sets response_status. Every head the
// engine sends is built this way. A head is always sent once started: a
// long one lives on the heap until then.
struct response_head {
    int status;
    int failed;             // formatting or memory failed: nothing is sent
    int cors_placed;        // the CORS decision is made (see add_cors_line)
    int connection_placed;  // a Connection line was added
    const char *date;       // the Date line's value, this thread's until the next second
    int has_length;         // a Content-Length line was added
    int64_t body_length;    // what that line says
    int unsized;            // add_unsized_lines kept the connection
    int chunked;            // and the body goes out in chunks
    char *text;             // inline_text, or a heap block once a line did not fit
    size_t length;
    size_t capacity;
    char inline_text[2048];
};
void start_response_head(response_head *head, int status, const char *reason);
void add_head_line(response_head *head, const char *format, ...) QV_PRINTF(2, 3);
// The Content-Length line. A final answer sent without one (nor
// add_unsized_lines) has no end but the end of the connection, so
// send_response_head then closes it after.
void add_length_line(response_head *head, int64_t length);
// For an answer whose length is known only at its end, in place of the
// length line: the writer decides how the body ends. On a kept HTTP/1.1
// connection it goes out in chunks (none for HEAD, 204 and 304) and the
// connection stays; otherwise the close ends it, told by "Connection: close".
void add_unsized_lines(connection *conn, response_head *head);
int send_response_head(connection *conn, response_head *head);  // bytes written, -1: not sent
// After the handler, for every answer: a chunked body gets its last chunk.
void end_answer_body(connection *conn);

// Body bytes count toward the access log's total; heads never do. The
// answer to a HEAD request is its head alone: its body is never sent.
inline void count_body_bytes(connection *conn, int64_t sent) {
    if (sent > 0) conn->response_bytes += sent;
}
int send_body(connection *conn, const void *bytes, int64_t length);         // conn_write, counted
int print_body(connection *conn, const char *format, ...) QV_PRINTF(2, 3);  // conn_printf, counted

// The reason text of a status the engine answers with.
const char *reason_of_status(int status);

#endif
