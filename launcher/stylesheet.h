// The built-in stylesheet of the folder listing and the hook that serves it.
#ifndef QV_STYLESHEET_H
#define QV_STYLESHEET_H

#include <stddef.h>

#include "qorvex_engine.h"

extern const char stylesheet_text[];
extern const size_t stylesheet_length;
// The path the stylesheet is served at.
extern const char stylesheet_uri[];

const char *stylesheet_responder(connection *conn, const char *path, size_t *out_length);
const char *find_user_agent(const request_record *request);

#endif
