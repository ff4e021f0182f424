// Static file responses: dates, entity tags, the not-modified test, ranges.
#ifndef QV_STATIC_FILES_H
#define QV_STATIC_FILES_H

#include "core/internal.h"

void format_etag(const file_info *info, char out[64]);
// Whether an If-Match or If-None-Match list names the tag or is "*"; a
// strong comparison never takes a weak tag for ours.
int tag_list_holds(const char *list, const char *tag, int strong);
int check_not_modified(connection *conn, const char *path, const file_info *info);
// The 304 for a current copy, with the lines of the 200 it stands for.
void send_not_modified(connection *conn, const char *path, const file_info *info);
void serve_static_file(connection *conn, const char *path, file_info *info);
void send_file_range(connection *conn, file_info *info, int64_t offset, int64_t length);

#endif
