// What makes a captured Digest header and a run of password guesses worth
// nothing: each nonce's count must grow, and an address that keeps failing
// is answered without being checked for a while.
#ifndef QV_DIGEST_GUARD_H
#define QV_DIGEST_GUARD_H

#include <stddef.h>
#include <stdint.h>

#include "core/digest_guard_state.h"
#include "core/internal.h"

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
    LONGEST_HOLD_SECONDS = 60,
    FAILURES_PER_MINUTE = 100  // of all addresses and users together
};
// What failures of one address are counted under: an IPv4 address as it is,
// an IPv6 one by its /64 (one host usually holds a whole /64, so counting
// each address would let it guess without end); `length` is 4 or 16 bytes,
// in network order.
uint64_t failure_address_key(const unsigned char *address, size_t length);
// 1 while the client's address, the user name it gives, or every client
// is held off: credentials are then not checked at all, so that guessing
// gains nothing from speed.
int client_is_held_off(connection *conn, const char *user);
// A check of this client's credentials for `user` failed: after
// FAILURES_BEFORE_HOLD of its address or of the user name, each further
// failure holds them off for twice as long as the last time (1 s, 2 s, 4 s
// ... LONGEST_HOLD_SECONDS); past FAILURES_PER_MINUTE of all clients, every
// login waits for the minute's end. One log line per hold.
void note_failed_check(connection *conn, const char *user);
// Right credentials for `user`: the failures this address made with this
// user name are taken back, and only those.
void note_passed_check(connection *conn, const char *user);

#endif
