// The lines that every final answer carries, whoever sends it: the CORS
// line, the cross-origin isolation pair and the host's extra headers.
#ifndef QV_ANSWER_HEADERS_H
#define QV_ANSWER_HEADERS_H

#include "core/internal.h"
#include "http/output.h"

enum { MAX_EXTRA_HEADERS = 32 };

// The CORS line where an answer wants it in its own order (files); once per
// head, and nothing while the switch is off.
void add_cors_line(connection *conn, response_head *head);
// What send_response_head adds last to every final answer.
void add_answer_wide_lines(connection *conn, response_head *head);
// 1 when extra_headers is unset or is "Name: value" lines, one per line
// feed, at most MAX_EXTRA_HEADERS; else 0 with the fault logged.
int check_extra_headers(server_context *server);
// An HTTP token (a header name, a method) of `length` bytes.
int is_token(const char *text, size_t length);

#endif
