// Asking about and opening files, with the host's file_content_hook first.
#ifndef QV_FILE_ACCESS_H
#define QV_FILE_ACCESS_H

#include "core/internal.h"

int query_file_info(connection *conn, const char *path, file_info *info);
// query_file_info for an entry that a folder scan has just yielded: `path` is
// the whole path, `name` the entry's name inside the scanned folder.
int query_entry_info(connection *conn, dir_scan *scan, const char *path, const char *name,
                     file_info *info);
// Opens a file as a stdio stream in `mode` (info->stream), or finds its
// content in memory (info->memory).
int open_file_content(connection *conn, const char *path, const char *mode, file_info *info);
// The same for a file that is only read to be sent (info->file).
int open_file_to_send(connection *conn, const char *path, file_info *info);

#endif
