// What makes a captured Digest header and a run of password guesses worth
// nothing: each nonce's count must grow, and an address that keeps failing
// is answered without being checked for a while.
#ifndef QV_DIGEST_GUARD_H
#define QV_DIGEST_GUARD_H

#include <stdint.h>

#include "digest_guard_state.h"
#include "internal.h"

enum nonce_count_result { COUNT_TAKEN, COUNT_REPLAYED, COUNT_FORGOTTEN };
// Records that `count` was used with the nonce (COUNT_TAKEN) when it is new
// for it: greater than the highest count used with it so far, or one of the
// COUNT_WINDOW counts below that which has not been used yet (a client's
// parallel requests may arrive out of order). COUNT_REPLAYED: it was used,
// or lies too far below. COUNT_FORGOTTEN: the nonce may have been dropped
// from the bounded table (the oldest go first), so its counts are no longer
// known; the client is to take a fresh nonce.
nonce_count_result take_nonce_count(server_context *server, nonce_id key, uint32_t count);

enum {
    FAILURES_BEFORE_HOLD = 10,      // within a minute of each other
    FAILURE_MEMORY_MS = 60 * 1000,  // a failure counts for this long
    LONGEST_HOLD_SECONDS = 60
};
// 1 while the client's address is held off: its credentials are then not
// checked at all, so that guessing gains nothing from speed.
int client_is_held_off(connection *conn);
// A check of this client's credentials failed: after FAILURES_BEFORE_HOLD,
// each further failure holds the address off for twice as long as the last
// time (1 s, 2 s, 4 s ... LONGEST_HOLD_SECONDS), logged once per hold.
void note_failed_check(connection *conn);
// Right credentials: the address starts afresh.
void note_passed_check(connection *conn);

#endif
