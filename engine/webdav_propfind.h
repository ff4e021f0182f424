// PROPFIND: a resource and its visible children described.
#ifndef QV_WEBDAV_PROPFIND_H
#define QV_WEBDAV_PROPFIND_H

#include "internal.h"

void handle_propfind_request(connection *conn, const file_info *info, const char *path);

#endif
