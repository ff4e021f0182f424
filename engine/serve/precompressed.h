// Compressed copies of a file, made by a site's build and kept beside it
// ("app.js.br", "app.js.gz"), sent in its place to clients that take them.
#ifndef QV_PRECOMPRESSED_H
#define QV_PRECOMPRESSED_H

#include "core/internal.h"

// When precompressed_files is on and a usable copy of the file at `path`
// (a buffer of QV_PATH_MAX bytes) exists, sets info->varies; when the
// client also takes the copy's coding, turns path and info into the
// copy's, with info->coding set. Otherwise changes nothing.
void choose_precompressed(connection *conn, char *path, file_info *info);

#endif
