// The parts of PUT, DELETE and PROPFIND that more than one of them needs.
#include <string.h>

#include "request_body.h"
#include "webdav.h"
#include "internal.h"
#include "connection.h"
#include "digest.h"
#include "output.h"
#include "text.h"

namespace {

enum { BODY_CHUNK = 8192 };

}  // namespace

void copy_error_text(char out[DAV_ERROR_TEXT_SIZE]) {
    bounded_copy(out, DAV_ERROR_TEXT_SIZE, platform_error_text());
}

void close_if_body_unread(connection *conn) {
    if (conn->body_length < 0) {
        conn->close_after = 1;
        return;
    }
    if (conn->consumed_content >= conn->body_length) return;
    if ((int64_t)conn->data_len - conn->request_len < conn->body_length) conn->close_after = 1;
}

int refuse_password_file(connection *conn, const char *path) {
    // Letting a writer replace a password file would let it hand out write
    // access; the file systems of macOS and Windows ignore case.
    if (!is_password_file(path, 1)) return 0;
    close_if_body_unread(conn);
    send_error_page(conn, 403, "Forbidden", "%s", "");
    return 1;
}

int take_body(connection *conn, body_sink sink, void *data) {
    const char *expect = find_header_value(&conn->request, "Expect");
    if (expect && ascii_casecmp(expect, "100-continue") == 0) {
        conn->body.continue_sent = 1;
        response_head head;
        start_response_head(&head, 100, "Continue");
        send_response_head(conn, &head);
    }
    if (!request_body_declared(conn)) return 0;
    char chunk[BODY_CHUNK];
    for (;;) {
        // Bytes that came with the head are handed over where they lie.
        const char *bytes;
        int n = next_body_bytes(conn, chunk, sizeof chunk, &bytes);
        if (n == 0) return 1;
        if (n < 0 || !sink(data, bytes, (size_t)n)) return 0;
    }
}
