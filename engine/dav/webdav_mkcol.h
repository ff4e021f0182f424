// MKCOL: one new folder.
#ifndef QV_WEBDAV_MKCOL_H
#define QV_WEBDAV_MKCOL_H

#include "core/internal.h"

void handle_mkcol_request(connection *conn, const char *path);

#endif
