// PUT: a request body stored as a file.
#ifndef QV_WEBDAV_PUT_H
#define QV_WEBDAV_PUT_H

#include <stdio.h>

#include "core/internal.h"

void handle_put_request(connection *conn, const char *path);
int put_dir(connection *conn, const char *path);
// The declared body into the file; 1 when all of it arrived and was
// written, otherwise the failure (577, or 507 for a full disk) is answered.
int forward_body_data(connection *conn, FILE *file);

// The part of a file that a PUT with Content-Range writes: "bytes
// START-END/TOTAL" (TOTAL may be "*"), or this server's older
// "bytes=START-" (legacy), whose end is not used and which leaves end and
// total at -1. 0 when the value is neither.
struct put_span {
    long long start, end, total;
    int legacy;
};
int parse_put_span(const char *value, put_span *span);

// The seconds of an X-OC-Mtime value ("1700000000" or with a fraction);
// 0 for anything else.
int parse_client_time(const char *value, int64_t *seconds);

#endif
