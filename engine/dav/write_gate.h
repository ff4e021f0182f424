// Where PUT and DELETE may write: inside the folder that the request path
// maps under (the document root, or the folder of the rewrite item that
// matched), never through a link out of it, never over a password file or
// another secret file, and never the folder itself.
#ifndef QV_WRITE_GATE_H
#define QV_WRITE_GATE_H

#include "core/internal.h"
#include "core/text.h"

// 1 when the write to `path` is refused; the 403 has then been sent.
// `folder` is the folder the path was mapped under.
int refuse_write_target(connection *conn, const char *path, list_item folder, int deleting);

// 1 when `real` is `folder` or lies below it (both resolved), names
// compared as the file system compares them.
int path_lies_inside(const char *real, const char *folder);

#endif
