// The fallback page of a single-page application: what a browser gets for
// a deep link into the application's own routes, which exist only in the
// page's script and never as files.
#ifndef QV_FALLBACK_H
#define QV_FALLBACK_H

#include "core/internal.h"

// 1 when fallback_file is unset, or names a file inside the document root
// that exists and is not hidden; else 0 with the fault logged.
int check_fallback_file(server_context *server);
// Whether a request for a missing path is to get the fallback file: a GET
// or HEAD of a page (Accept names text/html), never a script or a picture,
// whose broken link must stay visible as a 404.
int fallback_applies(connection *conn);
// The fallback file's path into `path` (QV_PATH_MAX bytes) with its info;
// 0 when it is not there any more (or is now hidden).
int map_fallback_file(connection *conn, char *path, file_info *info);

#endif
