// What the WebDAV methods share: the system error text of a refusal, how a
// refusal treats a body it does not read, the guard that keeps password
// files out of reach, and the reading of a declared request body.
#ifndef QV_WEBDAV_H
#define QV_WEBDAV_H

#include <stddef.h>

#include "internal.h"

enum { DAV_ERROR_TEXT_SIZE = 256 };

void copy_error_text(char out[DAV_ERROR_TEXT_SIZE]);

// A body that is neither read nor wholly buffered would be taken for the next
// request on a kept connection (a buffered one is dropped with the head).
void close_if_body_unread(connection *conn);

// 1 when the path names a password file; the 403 has then been sent.
int refuse_password_file(connection *conn, const char *path);

// Moves the declared body from the connection into a sink: first what came
// with the head, then the rest from the socket. 1 when all of it arrived and
// the sink took every byte; nothing is sent otherwise.
typedef int (*body_sink)(void *sink, const char *bytes, size_t count);
int take_body(connection *conn, body_sink sink, void *data);

#endif
