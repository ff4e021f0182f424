// COPY and MOVE of files and folder trees.
#ifndef QV_WEBDAV_COPY_H
#define QV_WEBDAV_COPY_H

#include "core/internal.h"

void handle_copy_move_request(connection *conn, const char *path, const file_info *info,
                              int is_move);

#endif
