// The request methods: which ones are answered, and where.
#ifndef QV_METHODS_H
#define QV_METHODS_H

#include <stddef.h>

#include "core/internal.h"

enum method_kind {
    METHOD_UNKNOWN,  // 501: nothing here implements it
    METHOD_SERVED,   // answered everywhere
    METHOD_WEBDAV,   // answered, and named in Allow where WebDAV is reachable
    METHOD_REFUSED,  // known, but never allowed here: 405 with Allow
};

// Room for the longest Allow list.
enum { ALLOW_LIST_SIZE = 160 };

// Names compare case-sensitively, so "get" is an unknown method.
method_kind kind_of_method(const char *name);

// The Allow list of the methods this server answers ("GET, HEAD, ..."),
// the WebDAV ones where put_delete_auth_file is set.
const char *allowed_methods(const server_context *server);

#endif
