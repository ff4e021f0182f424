// Watching a folder tree by looking at it again and again, for systems
// without a watch service and for trees larger than the system's watches.
#ifndef QV_WATCH_POLL_H
#define QV_WATCH_POLL_H

#include "platform.h"

struct folder_poll;

folder_poll *folder_poll_open(const char *root, watch_skip skip, void *skip_data);
// Looks at up to `budget` more entries (a folder is read whole, so one step
// may take a few more). When that completes a look at the whole tree, each
// path that appeared, went or changed since the previous look is reported,
// relative to the root; the first look only learns the tree. The number of
// entries looked at.
int folder_poll_step(folder_poll *poll, int budget, watch_report report, void *data);
void folder_poll_close(folder_poll *poll);

#endif
