// The request methods: which ones are answered, and the refusal of the rest.
#ifndef QV_METHODS_H
#define QV_METHODS_H

#include <stddef.h>

#include "internal.h"

enum method_kind {
    METHOD_UNKNOWN,  // 501: nothing here implements it
    METHOD_SERVED,   // answered everywhere
    METHOD_WEBDAV,   // answered, and named in Allow where WebDAV is reachable
    METHOD_REFUSED,  // known, but never allowed here: 405 with Allow
};

// Names compare case-sensitively, so "get" is an unknown method.
method_kind kind_of_method(const char *name);

// The Allow list of the methods this server answers ("GET, HEAD, ..."),
// the WebDAV ones where put_delete_auth_file is set.
const char *allowed_methods(const server_context *server);

// Answers an unknown method with 501 and a refused one with 405 and Allow;
// 1 when it did, with the message in error_text.
int refuse_method(connection *conn, char *error_text, size_t error_size);

#endif
