// The temporary files of uploads that a killed server could not remove.
#ifndef QV_WEBDAV_LEFTOVERS_H
#define QV_WEBDAV_LEFTOVERS_H

#include "core/internal.h"

// Removes every upload temporary below the served folder, before anything
// is served: no upload of this server can be under way yet. Walks at most
// LEFTOVER_SWEEP_ENTRIES entries, so that a huge tree does not hold up the
// start, and follows no link. The count removed.
enum { LEFTOVER_SWEEP_ENTRIES = 200000, LEFTOVER_SWEEP_DEPTH = 64 };
int remove_upload_leftovers(server_context *server);

#endif
