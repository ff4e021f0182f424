// The Destination of a COPY or MOVE: read, checked and mapped like a
// request target, and kept inside what this server serves.
#ifndef QV_WEBDAV_DESTINATION_H
#define QV_WEBDAV_DESTINATION_H

#include "core/internal.h"

struct dav_destination {
    char uri[QV_PATH_MAX];   // decoded and cleaned, as a request's uri
    char path[QV_PATH_MAX];  // mapped, without trailing separators
    file_info info;
    int exists;
    // How much of path is the folder it was mapped under.
    size_t base;
};

// 1 when the request's Destination names a place this server may write;
// otherwise the refusal has been sent: 400 for a header that is missing or
// no absolute path or URL, 502 for another server (or scheme), 403 for a
// path that climbs, names a password file or a hidden path.
int read_destination(connection *conn, dav_destination *destination);

// Whether a Host-like authority ("name", "name:port", "[v6]:port") names
// the same place as another; a missing port is the default one given.
int same_authority(const char *a, size_t a_length, int a_default_port, const char *b,
                   size_t b_length, int b_default_port);

#endif
