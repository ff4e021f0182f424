// PROPFIND: a resource and the members a request could reach described.
#ifndef QV_WEBDAV_PROPFIND_H
#define QV_WEBDAV_PROPFIND_H

#include "core/internal.h"

// Bounds of one answer: names asked for, entries listed (Depth: infinity
// on a larger tree is refused with propfind-finite-depth), folder levels.
enum {
    PROPFIND_NAME_LIMIT = 256,
    PROPFIND_ENTRY_LIMIT = 100000,
    PROPFIND_LEVEL_LIMIT = 64,
};

void handle_propfind_request(connection *conn, const file_info *info, const char *path);

#endif
