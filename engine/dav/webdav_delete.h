// DELETE: a file removed.
#ifndef QV_WEBDAV_DELETE_H
#define QV_WEBDAV_DELETE_H

#include "core/internal.h"

void handle_delete_request(connection *conn, const char *path);

#endif
