// The conditions a client puts on a write (If-Match, If-None-Match,
// If-Unmodified-Since), so that "create, don't overwrite" and "only the copy
// I have" hold: a write whose condition fails changes nothing.
#ifndef QV_WEBDAV_CONDITIONS_H
#define QV_WEBDAV_CONDITIONS_H

#include <stdint.h>

#include "core/internal.h"

// What a request asked of the resource as it is now.
struct write_conditions {
    const char *if_match;
    const char *if_none_match;
    const char *if_unmodified_since;
};

// 1 when the conditions hold for a resource with this tag and time (a
// missing resource has exists 0 and no tag).
int write_conditions_hold(const write_conditions *asked, int exists, const char *tag,
                          int64_t modified);

// 1 when the request's conditions fail on the resource as `info` found it;
// the 412 has then been sent and nothing may change.
int refuse_failed_conditions(connection *conn, const file_info *info);

// The resource's entity tag line for the answer to a write that made or
// changed it; empty when the path cannot be asked about.
void format_new_tag_line(connection *conn, const char *path, char line[96]);

#endif
