// The Digest guard: each nonce's counts are used once, within a window for
// requests that overtake each other, and an address that keeps failing is
// held off for ever longer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest_guard.h"
#include "internal.h"

namespace {

TEST(NonceCounts, EachCountOnceWithinTheWindow) {
    server_context server{};
    auto take_nonce_count = [&](nonce_id key, uint32_t count) {
        return ::take_nonce_count(&server, key, count);
    };
    const nonce_id key = {12345, 1};
    struct Step {
        uint32_t count;
        nonce_count_result expected;
    } steps[] = {
        {1, COUNT_TAKEN},    {1, COUNT_REPLAYED}, {3, COUNT_TAKEN},    {2, COUNT_TAKEN},
        {2, COUNT_REPLAYED}, {3, COUNT_REPLAYED}, {0, COUNT_REPLAYED}, {70, COUNT_TAKEN},
        {6, COUNT_TAKEN},    {6, COUNT_REPLAYED}, {5, COUNT_REPLAYED},  // 65 below the highest
        {69, COUNT_TAKEN},   {200, COUNT_TAKEN},  {136, COUNT_TAKEN},  {135, COUNT_REPLAYED},
    };
    for (const Step &s : steps) EXPECT_EQ(take_nonce_count(key, s.count), s.expected) << s.count;
    // Another nonce of the same second has counts of its own.
    EXPECT_EQ(take_nonce_count({12345, 2}, 1), COUNT_TAKEN);
    EXPECT_EQ(take_nonce_count({12345, 2}, 0), COUNT_REPLAYED);
    EXPECT_EQ(take_nonce_count({12346, 9}, 0), COUNT_REPLAYED);
}

TEST(NonceCounts, ADroppedNonceIsNotTakenAgain) {
    server_context server{};
    auto take_nonce_count = [&](nonce_id key, uint32_t count) {
        return ::take_nonce_count(&server, key, count);
    };
    // The oldest entries go first; a nonce issued no later than one that was
    // dropped might be one of them, so its counts count as unknown.
    for (uint32_t i = 0; i <= NONCE_COUNTS_KEPT; i++)
        ASSERT_EQ(take_nonce_count({20000 + i, 0}, 1), COUNT_TAKEN) << i;
    EXPECT_EQ(take_nonce_count({20000, 0}, 2), COUNT_FORGOTTEN);
    EXPECT_EQ(take_nonce_count({19999, 7}, 1), COUNT_FORGOTTEN);
    EXPECT_EQ(take_nonce_count({20001, 0}, 1), COUNT_REPLAYED);  // still kept
    EXPECT_EQ(take_nonce_count({20001, 0}, 2), COUNT_TAKEN);
    EXPECT_EQ(take_nonce_count({30000, 0}, 1), COUNT_TAKEN);  // issued after every drop
}

std::vector<std::string> logged;
int keep_message(connection *, const char *message) {
    logged.push_back(message);
    return 1;
}

TEST(FailedChecks, TenFailuresHoldTheAddressOffForLongerEachTime) {
    server_context server{};
    server.hooks.error_message_hook = keep_message;
    connection conn{};
    conn.server = &server;
    conn.request.peer_ip = 0x0a000009;  // 10.0.0.9
    connection other = conn;
    other.request.peer_ip = 0x0a00000a;
    logged.clear();
    for (int i = 1; i < FAILURES_BEFORE_HOLD; i++) {
        note_failed_check(&conn);
        EXPECT_FALSE(client_is_held_off(&conn)) << i;
    }
    EXPECT_TRUE(logged.empty());
    note_failed_check(&conn);
    EXPECT_TRUE(client_is_held_off(&conn));
    EXPECT_FALSE(client_is_held_off(&other));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "10.0.0.9: 10 failed logins; its logins are refused unchecked for 1 s");
    for (int i = 0; i < 8; i++) note_failed_check(&conn);
    ASSERT_EQ(logged.size(), 9u);
    EXPECT_NE(logged[1].find("for 2 s"), std::string::npos) << logged[1];
    EXPECT_NE(logged[6].find("for 60 s"), std::string::npos) << logged[6];
    EXPECT_NE(logged[8].find("18 failed logins"), std::string::npos) << logged[8];
    EXPECT_NE(logged[8].find("for 60 s"), std::string::npos) << logged[8];
    // Right credentials after the hold: the address starts afresh.
    note_passed_check(&conn);
    EXPECT_FALSE(client_is_held_off(&conn));
    note_failed_check(&conn);
    EXPECT_FALSE(client_is_held_off(&conn));
    note_passed_check(&conn);
}

}  // namespace
