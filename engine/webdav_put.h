// PUT: a request body stored as a file.
#ifndef QV_WEBDAV_PUT_H
#define QV_WEBDAV_PUT_H

#include <stdio.h>

#include "internal.h"

void handle_put_request(connection *conn, const char *path);
int put_dir(connection *conn, const char *path);
int forward_body_data(connection *conn, FILE *file);

#endif
