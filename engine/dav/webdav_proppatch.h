// PROPPATCH: every property refused, in a well-formed multistatus answer.
#ifndef QV_WEBDAV_PROPPATCH_H
#define QV_WEBDAV_PROPPATCH_H

#include "core/internal.h"

void handle_proppatch_request(connection *conn, const char *path, const file_info *info);

#endif
