// The nonce counts and the failed-check records of one server.
#include <string.h>

#include <mutex>

#include "auth/digest_guard.h"
#include "core/logging.h"

namespace {

// Keeps two separate tables in the server's digest_guard, each under its own mutex.
// take_nonce_count finds a nonce's entry in a ring under counts_lock and decides whether the count
// is new for it. Under failures_lock, a failed login is counted for its address, its user, the
// pair of both and a budget shared by all logins, and enough failures start a hold. Callers ask
// client_is_held_off before checking a password, then report through note_failed_check or
// note_passed_check. The helpers that touch the tables take no lock themselves and rely on the
// caller's.
bool same_key(nonce_id a, nonce_id b) { return a.stamp == b.stamp && a.serial == b.serial; }

// Moves the window up to `count`, which is greater than the highest.
void raise_highest(nonce_count *entry, uint32_t count) {
    uint32_t shift = count - entry->highest;
    // Bit n of below stands for the count highest - 1 - n, so raising highest by shift moves every
    // bit up by shift. With highest 5 and only 4 used below it, below is 1; count 7 gives 1 << 2 =
    // 4, plus 2 for the old highest, so 6: counts 5 and 4 are used. Larger jumps are cut off
    // because shifting a 64-bit value by 64 or more is undefined.
    uint64_t moved = shift >= COUNT_WINDOW ? 0 : entry->below << shift;
    // At a jump of exactly COUNT_WINDOW the old highest still fits, as the window's last bit;
    // hence <= here but >= above.
    if (shift <= COUNT_WINDOW) moved |= 1ULL << (shift - 1);  // the old highest
    entry->below = moved;
    entry->highest = count;
}

// Parallel requests may arrive out of order, so a lower count is still taken while its bit in the
// window is clear. Test and set must happen under one hold of counts_lock, or two requests could
// both take the same count.
nonce_count_result take_known(nonce_count *entry, uint32_t count) {
    if (count > entry->highest) {
        raise_highest(entry, count);
        return COUNT_TAKEN;
    }
    uint32_t distance = entry->highest - count;
    // Distance 0 is the highest itself, which has no bit. Beyond the window nothing is remembered,
    // so even an unused count is refused there.
    if (distance == 0 || distance > COUNT_WINDOW) return COUNT_REPLAYED;
    uint64_t bit = 1ULL << (distance - 1);
    if (entry->below & bit) return COUNT_REPLAYED;
    entry->below |= bit;
    return COUNT_TAKEN;
}

// The pointer holds only until the next new_record or drop_record, which may put another record in
// its place.
failure_record *find_record(digest_guard_state *g, failure_scope scope, uint64_t key) {
    for (int i = 0; i < g->records_used; i++) {
        failure_record *r = &g->records[i];
        if (r->key == key && r->scope == scope) return r;
    }
    return nullptr;
}

// A new record, in place of the one whose last failure is oldest when the
// table is full: one that is held off now is kept while another can go.
failure_record *new_record(digest_guard_state *g, failure_scope scope, uint64_t key, int64_t now) {
    failure_record *slot = nullptr;
    if (g->records_used < FAILURE_RECORDS) {
        slot = &g->records[g->records_used++];
    } else {
        for (int i = 0; i < FAILURE_RECORDS; i++) {
            failure_record *r = &g->records[i];
            bool held = r->held_until_ms > now;
            bool slot_held = slot != nullptr && slot->held_until_ms > now;
            if (slot == nullptr || (slot_held && !held) ||
                (held == slot_held && r->last_failure_ms < slot->last_failure_ms))
                slot = r;
        }
    }
    *slot = failure_record{};
    slot->key = key;
    slot->scope = scope;
    return slot;
}

// The last record fills the gap, so the used ones stay the first records_used of the table. A
// pointer to that last record is out of date afterwards.
void drop_record(digest_guard_state *g, failure_record *r) { *r = g->records[--g->records_used]; }

uint64_t user_key(const char *user) {
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const unsigned char *p = (const unsigned char *)user; *p != '\0'; p++)
        hash = (hash ^ *p) * 1099511628211ULL;
    return hash;
}

// Loops below walk the scopes by number, so address and user must be neighbours, with the pair
// right after them.
struct guard_keys {
    uint64_t keys[3];  // by failure_scope
};

guard_keys keys_of(const connection *conn, const char *user) {
    uint32_t ip = conn->request.peer_ip;
    unsigned char bytes[4] = {(unsigned char)(ip >> 24), (unsigned char)(ip >> 16),
                              (unsigned char)(ip >> 8), (unsigned char)ip};
    guard_keys k;
    k.keys[SCOPE_ADDRESS] = failure_address_key(bytes, sizeof bytes);
    k.keys[SCOPE_USER] = user_key(user != nullptr ? user : "");
    k.keys[SCOPE_PAIR] = k.keys[SCOPE_ADDRESS] ^ (k.keys[SCOPE_USER] * 0x9e3779b97f4a7c15ULL);
    return k;
}

// One more failure on the record; the length of the hold it starts, or 0.
int count_failure(failure_record *r, int64_t now) {
    // A pause longer than FAILURE_MEMORY_MS also resets the hold length, so the next hold is 1
    // second again.
    if (r->failures > 0 && now - r->last_failure_ms > FAILURE_MEMORY_MS) {
        r->failures = 0;
        r->hold_seconds = 0;
    }
    r->failures++;
    r->last_failure_ms = now;
    if (r->failures < FAILURES_BEFORE_HOLD) return 0;
    // Every failure from the threshold on starts a new hold: 1, 2, 4 seconds and so on up to the
    // cap.
    int doubled = r->hold_seconds * 2;
    int hold = r->hold_seconds == 0
                   ? 1
                   : (doubled > LONGEST_HOLD_SECONDS ? LONGEST_HOLD_SECONDS : doubled);
    r->hold_seconds = hold;
    r->held_until_ms = now + hold * 1000LL;
    return hold;
}

// The budget's failure; 1 when this one used it up and every login waits now.
int count_budget_failure(failure_budget *b, int64_t now) {
    if (b->failures == 0 || now - b->window_start_ms >= FAILURE_MEMORY_MS) {
        b->window_start_ms = now;
        b->failures = 0;
    }
    // Equality rather than >= makes the hold start, and get logged, once per window, even if
    // checks already under way push the count higher.
    if (++b->failures != FAILURES_PER_MINUTE) return 0;
    b->held_until_ms = b->window_start_ms + FAILURE_MEMORY_MS;
    return 1;
}

// What a failure started, for its one log line.
struct hold_started {
    int hold;      // seconds, 0 for none
    int failures;  // of the record that started it
    failure_scope scope;
    int everyone;  // the budget ran out: seconds left of its minute
};

void address_text(uint32_t address, char out[16]) {
    snprintf(out, 16, "%u.%u.%u.%u", (unsigned)(address >> 24) & 255,
             (unsigned)(address >> 16) & 255, (unsigned)(address >> 8) & 255,
             (unsigned)address & 255);
}

// A user name as the client sent it, made fit for one log line.
void user_text(const char *user, char out[68]) {
    size_t n = 0;
    for (const char *p = user; *p != '\0' && n < 64; p++) {
        // Control bytes, spaces, quotes and non-ASCII bytes become '?', so a name can neither
        // break the line nor close the quotes around it.
        unsigned char c = (unsigned char)*p;
        out[n++] = c > 32 && c < 127 && c != '"' && c != '\\' ? (char)c : '?';
    }
    out[n] = '\0';
}

void log_hold(connection *conn, const char *user, const hold_started &started) {
    if (started.everyone > 0) {
        log_error(conn,
                  "%d failed logins within a minute; every login is refused unchecked for %d s",
                  (int)FAILURES_PER_MINUTE, started.everyone);
    } else if (started.scope == SCOPE_ADDRESS) {
        char text[16];
        address_text(conn->request.peer_ip, text);
        log_error(conn, "%s: %d failed logins; its logins are refused unchecked for %d s", text,
                  started.failures, started.hold);
    } else {
        char text[68];
        user_text(user, text);
        log_error(conn, "user \"%s\": %d failed logins; its logins are refused unchecked for %d s",
                  text, started.failures, started.hold);
    }
}

}  // namespace

nonce_count_result take_nonce_count(server_context *server, nonce_id key, uint32_t count) {
    if (count == 0) return COUNT_REPLAYED;  // counts start at 1
    digest_guard_state *g = &server->digest_guard;
    std::lock_guard<std::mutex> guard(g->counts_lock);
    for (int i = 0; i < g->counts_used; i++) {
        if (same_key(g->counts[i].key, key)) return take_known(&g->counts[i], count);
    }
    // An unknown nonce this old may be one whose counts were overwritten, so it cannot be shown to
    // be unused. After a nonce stamped 100 is dropped, unknown ones stamped 100 or less are
    // refused and 101 is accepted.
    if (g->dropped_any && key.stamp <= g->dropped_up_to) return COUNT_FORGOTTEN;
    if (g->counts_used == NONCE_COUNTS_KEPT) {
        // In a full ring counts_next is the oldest entry. Nonces are entered at first use, not in
        // order of issue, so dropped_up_to keeps the largest stamp dropped.
        nonce_id dropped = g->counts[g->counts_next].key;
        if (!g->dropped_any || dropped.stamp > g->dropped_up_to) g->dropped_up_to = dropped.stamp;
        g->dropped_any = true;
    } else {
        g->counts_used++;
    }
    g->counts[g->counts_next] = nonce_count{key, count, 0};
    g->counts_next = (g->counts_next + 1) % NONCE_COUNTS_KEPT;
    return COUNT_TAKEN;
}

uint64_t failure_address_key(const unsigned char *address, size_t length) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address in its IPv6-mapped form is cut to its last 4 bytes, so both forms share one
    // key.
    if (length == 16 && memcmp(address, mapped, sizeof mapped) == 0) {
        address += 12;
        length = 4;
    }
    uint64_t key = 0;
    // IPv6 peers are counted by their first 8 bytes, the /64. IPv4 bytes 10, 0, 0, 1 give
    // 0xffffffff0a000001.
    size_t used = length == 4 ? 4 : 8;
    for (size_t i = 0; i < used && i < length; i++) key = (key << 8) | address[i];
    // IPv4 keys lie where no IPv6 peer's /64 does (ffff:ffff::/32).
    return length == 4 ? key | 0xffffffff00000000ULL : key;
}

int client_is_held_off(connection *conn, const char *user) {
    digest_guard_state *g = &conn->server->digest_guard;
    guard_keys k = keys_of(conn, user);
    std::lock_guard<std::mutex> guard(g->failures_lock);
    int64_t now = platform_monotonic_ms();
    if (g->budget.held_until_ms > now) return 1;
    // Pair records are not consulted: they exist so that note_passed_check knows how much to take
    // back.
    for (int scope = SCOPE_ADDRESS; scope <= SCOPE_USER; scope++) {
        failure_record *r = find_record(g, (failure_scope)scope, k.keys[scope]);
        if (r != nullptr && r->held_until_ms > now) return 1;
    }
    return 0;
}

void note_failed_check(connection *conn, const char *user) {
    digest_guard_state *g = &conn->server->digest_guard;
    guard_keys k = keys_of(conn, user);
    hold_started started = {};
    {
        std::lock_guard<std::mutex> guard(g->failures_lock);
        int64_t now = platform_monotonic_ms();
        // The address's hold is the one to report when both start at once.
        for (int scope = SCOPE_PAIR; scope >= SCOPE_ADDRESS; scope--) {
            failure_scope s = (failure_scope)scope;
            failure_record *r = find_record(g, s, k.keys[scope]);
            if (r == nullptr) r = new_record(g, s, k.keys[scope], now);
            int hold = count_failure(r, now);
            if (hold > 0 && s != SCOPE_PAIR) started = hold_started{hold, r->failures, s, 0};
        }
        // Rounded up, so a hold with 1 ms left still reports 1 second and everyone stays above 0,
        // which log_hold tests.
        if (count_budget_failure(&g->budget, now))
            started.everyone = (int)((g->budget.held_until_ms - now + 999) / 1000);
    }
    // Logged after the lock is released, so that writing the log does not keep other logins
    // waiting.
    if (started.hold > 0 || started.everyone > 0) log_hold(conn, user, started);
}

// Takes back only this user's failures from this address: with 5 on the address and 3 on the pair,
// 2 remain. The budget keeps its count.
void note_passed_check(connection *conn, const char *user) {
    digest_guard_state *g = &conn->server->digest_guard;
    guard_keys k = keys_of(conn, user);
    std::lock_guard<std::mutex> guard(g->failures_lock);
    failure_record *pair = find_record(g, SCOPE_PAIR, k.keys[SCOPE_PAIR]);
    if (pair == nullptr) return;
    // Read before drop_record, which overwrites the slot; the other records are looked up
    // afterwards because it may move them.
    int taken_back = pair->failures;
    drop_record(g, pair);
    for (int scope = SCOPE_ADDRESS; scope <= SCOPE_USER; scope++) {
        failure_record *r = find_record(g, (failure_scope)scope, k.keys[scope]);
        if (r == nullptr) continue;
        r->failures -= taken_back;
        // The count can fall below 0 when the address or user record was replaced and started anew
        // while the pair's lived on. Dropping the record also ends its hold.
        if (r->failures <= 0) drop_record(g, r);
    }
}
