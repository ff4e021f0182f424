// Changes in the served tree gathered into bursts: an editor's save (a
// temporary file, a rename, an attribute change) or a build tool's run of
// writes becomes one event for the browsers, written here as its text.
#ifndef QV_CHANGE_BURST_H
#define QV_CHANGE_BURST_H

#include <stddef.h>
#include <stdint.h>

#include "core/internal.h"

enum {
    // A burst ends when no change has come for this long...
    BURST_QUIET_MS = 100,
    // ...or this long once it holds a settled change after a quiet time: the
    // rest of the same save (a rename after the temporary file's close, an
    // attribute change) comes within a millisecond or two.
    BURST_SETTLED_QUIET_MS = 5,
    // ...or when it has lasted this long, so a steady stream of writes still
    // shows every half second.
    BURST_LONGEST_MS = 500,
    // Beyond this many paths a burst just says "everything".
    BURST_MAX_PATHS = 32,
    BURST_PATH_SIZE = QV_PATH_MAX,
    // An event's text: the paths are cut to what fits (then "everything").
    EVENT_TEXT_SIZE = 16384,
};

struct change_burst {
    int64_t
        first_ms;  // when the first change came; the burst is empty when count and everything are 0
    int64_t last_ms;
    int64_t sent_ms;  // when the last burst was sent (burst_sent); 0: none yet
    int began_quiet;  // the burst's first change came a quiet time after the last burst
    int at_once;      // and it holds a settled change: due after the short quiet
    int everything;   // the changes are not known one by one
    int count;
    char paths[BURST_MAX_PATHS][BURST_PATH_SIZE];  // "/sub/a.html", each once
};

// Adds one change (a path relative to the root, or null for "anything may
// have changed") of a watch_change kind that came at now_ms. The first
// settled change after a quiet time makes the burst due after the short
// quiet time, so a save shows at once; what follows it gathers into the
// next burst as before, and attribute changes just after a burst was sent
// (an editor setting the times of what it saved) are dropped.
void burst_add(change_burst *burst, const char *relative_path, int64_t now_ms,
               int change = CHANGE_WRITING);
int burst_is_empty(const change_burst *burst);
// 1 when the burst is over at now_ms and is to be sent.
int burst_is_due(const change_burst *burst, int64_t now_ms);
// How long from now_ms until the burst is due; `idle` for an empty burst
// (and at most `idle`, unless it is negative: no limit).
int burst_wait_ms(const change_burst *burst, int64_t now_ms, int idle);
void burst_clear(change_burst *burst);
// Empties the burst once it was sent at now_ms.
void burst_sent(change_burst *burst, int64_t now_ms);
// 1 when every change of the burst is a stylesheet.
int burst_is_stylesheets_only(const change_burst *burst);

// The event for one burst: "event: change" and one data line
// {"generation":N,"css":true|false,"all":true|false,"paths":[...]}, ended by
// a blank line. css says that the page's stylesheets may be swapped instead
// of reloading the page (never when swap_sheets is 0). The length.
size_t format_change_event(const change_burst *burst, unsigned long generation, int swap_sheets,
                           char *out, size_t size);
// The event a new stream starts with: which server run it talks to and how
// many bursts that run has sent, so a page that reloaded for one burst
// learns whether it missed the next.
size_t format_hello_event(const char *instance, unsigned long generation, char *out, size_t size);

// Whether a change to this path (relative to the root, '/' between names)
// is left out: a name that starts with a dot or anything under one (.git),
// password files, and names that the listing hides (hide_files_patterns,
// the system's convention for hidden names).
int change_is_ignored(server_context *server, const char *relative_path);
// The same test for one bare name.
int name_is_ignored(server_context *server, const char *name);
// Names that editors write beside a file while saving it (backups, swap and
// lock files, vim's probe) and never serve: changes to them are ignored.
int is_editor_scratch_name(const char *name);

#endif
