// The parts of PUT, DELETE and PROPFIND that more than one of them needs.
#include <string.h>

#include "webdav.h"
#include "internal.h"
#include "connection.h"
#include "output.h"
#include "text.h"

namespace {

enum { BODY_CHUNK = 8192 };

const char PASSWORD_FILE_PATTERN[] = "**.htpasswd$";

// Password files decide who may write; letting a writer replace one would let
// it hand out write access. The suffix test ignores case because the file
// systems of macOS and Windows do.
int names_password_file(const char *path) {
    if (pattern_match_length(PASSWORD_FILE_PATTERN, (int)(sizeof PASSWORD_FILE_PATTERN - 1), path) >
        0)
        return 1;
    size_t len = strlen(path);
    const size_t suffix = sizeof ".htpasswd" - 1;
    return len >= suffix && ascii_casecmp(path + len - suffix, ".htpasswd") == 0;
}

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
    if (!names_password_file(path)) return 0;
    close_if_body_unread(conn);
    send_error_page(conn, 403, "Forbidden", "%s", "");
    return 1;
}

int take_body(connection *conn, body_sink sink, void *data) {
    const char *expect = find_header_value(&conn->request, "Expect");
    if (expect && ascii_casecmp(expect, "100-continue") == 0) {
        response_head head;
        start_response_head(&head, 100, "Continue");
        send_response_head(conn, &head);
    }

    int failed = conn->body_length < 0;
    int64_t buffered = (int64_t)conn->data_len - conn->request_len - conn->consumed_content;
    int64_t wanted = conn->body_length - conn->consumed_content;
    if (!failed && buffered > 0 && wanted > 0) {
        int64_t n = buffered < wanted ? buffered : wanted;
        const char *start = conn->buffer + conn->request_len + conn->consumed_content;
        if (!sink(data, start, (size_t)n)) failed = 1;
        conn->consumed_content += n;
    }

    char chunk[BODY_CHUNK];
    while (!failed && conn->consumed_content < conn->body_length) {
        int64_t left = conn->body_length - conn->consumed_content;
        int want = left < BODY_CHUNK ? (int)left : BODY_CHUNK;
        int n = recv_some(conn, chunk, want);
        if (conn->server->stop_flag.load() != 0) n = -1;
        if (n <= 0) {
            failed = 1;
            break;
        }
        if (!sink(data, chunk, (size_t)n)) failed = 1;
        conn->consumed_content += n;
    }
    return !failed && conn->consumed_content == conn->body_length;
}
