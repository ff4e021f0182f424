// WebDAV write locks (class 2): LOCK, UNLOCK, the If header and the check
// that keeps every write off what another client has locked. Locks live in
// the server's memory only: a restart forgets them, as a client that loses
// its lock learns at its next refresh.
#ifndef QV_WEBDAV_LOCK_H
#define QV_WEBDAV_LOCK_H

#include "core/internal.h"
#include "dav/webdav.h"

// Most locks held at once, and the longest time one is granted for (a
// client refreshes it; "Infinite" gets this too).
enum { LOCK_LIMIT = 4096, LOCK_DEFAULT_SECONDS = 600, LOCK_MAX_SECONDS = 86400 };

// What a write does to the locks' places: its own uri only, or the whole
// tree below it too (DELETE, MOVE, and a copy's or move's destination).
// LOCK itself and reads of a source reach nothing: a lock's conflicts are
// its own rule.
enum lock_reach { LOCK_REACH_NONE, LOCK_REACH_SELF, LOCK_REACH_TREE };

// 1 when the request may not write `uri` (and, with the tree reach, what
// is below it): its If header does not hold (412), or a lock covers the
// place and its token was not submitted (423). The refusal has then been
// sent.
int refuse_by_locks(connection *conn, const char *uri, const file_info *info, lock_reach reach);

void handle_lock_request(connection *conn, const char *path, const file_info *info);
void handle_unlock_request(connection *conn);

// After a removal: the locks of what is gone go with it.
void forget_locks_below(connection *conn, const char *uri);
// At the server's stop, all of its locks.
void forget_server_locks(const server_context *server);

// The lockdiscovery property's value (the active locks covering uri), and
// supportedlock's.
void add_lock_discovery(dav_text *out, connection *conn, const char *uri);
void add_supported_locks(dav_text *out);

// Reads an If header into the tokens it submits and whether it holds.
// Tested on its own; `lock_holds` says whether a token names an active
// lock covering a uri, `tag` is the resource's entity tag.
struct if_header_state {
    int holds;
    int token_count;
    const char *tokens[32];  // into a copy the caller keeps
    int token_lengths[32];
};
typedef int (*token_test)(void *data, const char *uri, const char *token, int length);
void evaluate_if_header(const char *value, const char *request_uri, const char *tag,
                        token_test lock_holds, void *data, if_header_state *state);

#endif
