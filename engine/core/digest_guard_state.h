// The records behind the Digest guard (digest_guard.h), one set per server:
// the counts used with each nonce and the failed checks of each address and
// user name, each a bounded table behind its own lock.
#ifndef QV_DIGEST_GUARD_STATE_H
#define QV_DIGEST_GUARD_STATE_H

#include <stdint.h>

#include <atomic>
#include <mutex>

// One nonce of this process: when it was issued and its serial number.
struct nonce_id {
    uint64_t stamp;
    uint32_t serial;
};

enum { NONCE_COUNTS_KEPT = 1024, COUNT_WINDOW = 64, FAILURE_RECORDS = 768 };

struct nonce_count {
    nonce_id key;
    uint32_t highest;
    uint64_t below;  // bit k: count highest - 1 - k has been used
};

// Failures are counted for the address (whatever user it names), for the
// user name (from whatever address) and for the two together; only the last
// is what a right login of that user from that address takes back.
enum failure_scope : uint8_t { SCOPE_ADDRESS, SCOPE_USER, SCOPE_PAIR };

struct failure_record {
    uint64_t key;
    failure_scope scope;
    int failures;
    int hold_seconds;  // the length of the last hold, 0 before the first
    int64_t last_failure_ms;
    int64_t held_until_ms;
};

// Failures of every address together within a minute: past the budget no
// login is checked until the minute ends, so many addresses guess no faster
// than one.
struct failure_budget {
    int64_t window_start_ms;
    int failures;
    int64_t held_until_ms;
};

struct digest_guard_state {
    // This server's own part of what its nonces sign (0 until its first).
    std::atomic<uint32_t> nonce_scope;

    std::mutex counts_lock;
    nonce_count counts[NONCE_COUNTS_KEPT];
    int counts_used;
    int counts_next;  // the slot written next: the oldest once the table is full
    // Every dropped nonce was issued at or before this stamp; one not in the
    // table that was too may have been dropped.
    uint64_t dropped_up_to;
    bool dropped_any;

    std::mutex failures_lock;
    failure_record records[FAILURE_RECORDS];
    int records_used;
    failure_budget budget;
};

#endif
