// The nonce counts and the failed-check records of one server.
#include <string.h>

#include <mutex>

#include "digest_guard.h"
#include "logging.h"

namespace {

// Keeps two bounded tables for a server, each under its own lock: the counts used with each nonce,
// and the failed logins of each address. take_nonce_count finds or adds a nonce and lets
// take_known judge the count against a sliding window. note_failed_check lengthens an address's
// hold, client_is_held_off reads it, and note_passed_check removes the record. Pointers into the
// tables are good only while the lock is held, because entries are replaced and moved.
bool same_key(nonce_id a, nonce_id b) { return a.stamp == b.stamp && a.serial == b.serial; }

// Moves the window up to `count`, which is greater than the highest.
void raise_highest(nonce_count *entry, uint32_t count) {
    // Bit d - 1 of below stands for the count d under the highest. Going from 5 to 8 shifts by 3,
    // and the old highest 5 becomes bit 2. Shifting a 64-bit value by 64 or more is undefined,
    // hence the test.
    uint32_t shift = count - entry->highest;
    uint64_t moved = shift >= COUNT_WINDOW ? 0 : entry->below << shift;
    if (shift <= COUNT_WINDOW) moved |= 1ULL << (shift - 1);  // the old highest
    entry->below = moved;
    entry->highest = count;
}

nonce_count_result take_known(nonce_count *entry, uint32_t count) {
    if (count > entry->highest) {
        raise_highest(entry, count);
        return COUNT_TAKEN;
    }
    // With highest 8, count 6 has distance 2 and so bit 1: taken if that bit is clear, and a
    // replay from then on.
    uint32_t distance = entry->highest - count;
    if (distance == 0 || distance > COUNT_WINDOW) return COUNT_REPLAYED;
    uint64_t bit = 1ULL << (distance - 1);
    if (entry->below & bit) return COUNT_REPLAYED;
    entry->below |= bit;
    return COUNT_TAKEN;
}

failure_record *find_record(digest_guard_state *g, uint32_t address) {
    for (int i = 0; i < g->records_used; i++) {
        if (g->records[i].address == address) return &g->records[i];
    }
    return nullptr;
}

// A new record, in place of the one whose last failure is oldest when the
// table is full: one that is held off now is kept while another can go.
failure_record *new_record(digest_guard_state *g, uint32_t address, int64_t now) {
    failure_record *slot = nullptr;
    if (g->records_used < ADDRESSES_WATCHED) {
        slot = &g->records[g->records_used++];
    } else {
        for (int i = 0; i < ADDRESSES_WATCHED; i++) {
            failure_record *r = &g->records[i];
            bool held = r->held_until_ms > now;
            bool slot_held = slot != nullptr && slot->held_until_ms > now;
            // An address not held off goes before one that is; between two alike, the older last
            // failure goes.
            if (slot == nullptr || (slot_held && !held) ||
                (held == slot_held && r->last_failure_ms < slot->last_failure_ms))
                slot = r;
        }
    }
    *slot = failure_record{};
    slot->address = address;
    return slot;
}

void address_text(uint32_t address, char out[16]) {
    snprintf(out, 16, "%u.%u.%u.%u", (unsigned)(address >> 24) & 255,
             (unsigned)(address >> 16) & 255, (unsigned)(address >> 8) & 255,
             (unsigned)address & 255);
}

}  // namespace

nonce_count_result take_nonce_count(server_context *server, nonce_id key, uint32_t count) {
    if (count == 0) return COUNT_REPLAYED;  // counts start at 1
    digest_guard_state *g = &server->digest_guard;
    std::lock_guard<std::mutex> guard(g->counts_lock);
    for (int i = 0; i < g->counts_used; i++) {
        if (same_key(g->counts[i].key, key)) return take_known(&g->counts[i], count);
    }
    // A nonce not in the table may have been there before. If its stamp is no later than the
    // latest one dropped, that cannot be ruled out, so it is not taken as new.
    if (g->dropped_any && key.stamp <= g->dropped_up_to) return COUNT_FORGOTTEN;
    if (g->counts_used == NONCE_COUNTS_KEPT) {
        // Once the table is full, counts_next points at the entry added longest ago, which is the
        // one overwritten.
        nonce_id dropped = g->counts[g->counts_next].key;
        if (!g->dropped_any || dropped.stamp > g->dropped_up_to) g->dropped_up_to = dropped.stamp;
        g->dropped_any = true;
    } else {
        g->counts_used++;
    }
    // The first count seen need not be 1. The empty window leaves lower ones open: after a first
    // 3, a late 2 is still taken.
    g->counts[g->counts_next] = nonce_count{key, count, 0};
    g->counts_next = (g->counts_next + 1) % NONCE_COUNTS_KEPT;
    return COUNT_TAKEN;
}

int client_is_held_off(connection *conn) {
    digest_guard_state *g = &conn->server->digest_guard;
    std::lock_guard<std::mutex> guard(g->failures_lock);
    failure_record *r = find_record(g, conn->request.peer_ip);
    return r != nullptr && r->held_until_ms > platform_monotonic_ms();
}

void note_failed_check(connection *conn) {
    uint32_t address = conn->request.peer_ip;
    digest_guard_state *g = &conn->server->digest_guard;
    int hold = 0, failures = 0;
    {
        std::lock_guard<std::mutex> guard(g->failures_lock);
        int64_t now = platform_monotonic_ms();
        failure_record *r = find_record(g, address);
        if (r == nullptr) r = new_record(g, address, now);
        // Measured from the last failure, so a quiet spell longer than FAILURE_MEMORY_MS clears
        // both the count and the hold length.
        if (r->failures > 0 && now - r->last_failure_ms > FAILURE_MEMORY_MS) {
            r->failures = 0;
            r->hold_seconds = 0;
        }
        r->failures++;
        r->last_failure_ms = now;
        if (r->failures >= FAILURES_BEFORE_HOLD) {
            // The first hold is 1 s, then 2, 4, 8, 16 and 32; doubling 32 gives 64, which is cut
            // to 60.
            int doubled = r->hold_seconds * 2;
            hold = r->hold_seconds == 0
                       ? 1
                       : (doubled > LONGEST_HOLD_SECONDS ? LONGEST_HOLD_SECONDS : doubled);
            r->hold_seconds = hold;
            r->held_until_ms = now + hold * 1000LL;
            failures = r->failures;
        }
    }
    // Logged from copies after the lock is released, so that writing the log does not hold up
    // other logins.
    if (hold > 0) {
        char text[16];
        address_text(address, text);
        log_error(conn, "%s: %d failed logins; its logins are refused unchecked for %d s", text,
                  failures, hold);
    }
}

void note_passed_check(connection *conn) {
    digest_guard_state *g = &conn->server->digest_guard;
    std::lock_guard<std::mutex> guard(g->failures_lock);
    failure_record *r = find_record(g, conn->request.peer_ip);
    // With a record found, the last one moves into its place, which keeps the table free of gaps
    // but not in order.
    if (r == nullptr) return;
    *r = g->records[--g->records_used];
}
