// From a request's uri to the file-system path it names, and which paths
// are never served.
#ifndef QV_PATH_MAPPING_H
#define QV_PATH_MAPPING_H

#include "core/internal.h"
#include "core/text.h"

void clean_uri_path(char *target);
// Maps a decoded, cleaned uri to its file-system path (document root or
// rewrite target, without the script-prefix cut); *folder is the folder it
// was mapped under. 0 when it would not fit or would climb out of that
// folder, and such a path is never to be used.
int map_uri_path(connection *conn, const char *uri, char *path, list_item *folder);
// Maps the request's uri into path; 0 when the mapped path would not fit
// (info then says "missing"). *folder is the folder it was mapped under.
int map_uri_checked(connection *conn, char *path, file_info *info, list_item *folder);
int is_hidden_path(connection *conn, const char *path);
int find_index_file(connection *conn, char *path, file_info *info);

#endif
