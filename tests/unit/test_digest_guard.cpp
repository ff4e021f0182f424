// The Digest guard: each nonce's counts are used once, within a window for
// requests that overtake each other, and an address that keeps failing is
// held off for ever longer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/digest_guard.h"
#include "core/internal.h"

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
        note_failed_check(&conn, "ann");
        EXPECT_FALSE(client_is_held_off(&conn, "ann")) << i;
    }
    EXPECT_TRUE(logged.empty());
    note_failed_check(&conn, "ann");
    EXPECT_TRUE(client_is_held_off(&conn, "ann"));
    EXPECT_FALSE(client_is_held_off(&other, "bob"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "10.0.0.9: 10 failed logins; its logins are refused unchecked for 1 s");
    for (int i = 0; i < 8; i++) note_failed_check(&conn, "ann");
    ASSERT_EQ(logged.size(), 9u);
    EXPECT_NE(logged[1].find("for 2 s"), std::string::npos) << logged[1];
    EXPECT_NE(logged[6].find("for 60 s"), std::string::npos) << logged[6];
    EXPECT_NE(logged[8].find("18 failed logins"), std::string::npos) << logged[8];
    EXPECT_NE(logged[8].find("for 60 s"), std::string::npos) << logged[8];
    // Right credentials after the hold: the address starts afresh.
    note_passed_check(&conn, "ann");
    EXPECT_FALSE(client_is_held_off(&conn, "ann"));
    note_failed_check(&conn, "ann");
    EXPECT_FALSE(client_is_held_off(&conn, "ann"));
    note_passed_check(&conn, "ann");
}

connection client_at(server_context *server, uint32_t address) {
    connection conn{};
    conn.server = server;
    conn.request.peer_ip = address;
    return conn;
}

TEST(FailedChecks, ARightLoginTakesBackOnlyItsOwnUsersFailures) {
    server_context server{};
    server.hooks.error_message_hook = keep_message;
    connection conn = client_at(&server, 0x7f000001);
    logged.clear();
    // Guesses for one account between right logins with another: the
    // address is held all the same.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 3; i++) note_failed_check(&conn, "victim");
        note_passed_check(&conn, "attacker");
    }
    EXPECT_FALSE(client_is_held_off(&conn, "attacker"));
    note_failed_check(&conn, "victim");
    EXPECT_TRUE(client_is_held_off(&conn, "attacker"));
    EXPECT_TRUE(client_is_held_off(&conn, "victim"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "127.0.0.1: 10 failed logins; its logins are refused unchecked for 1 s");

    // One user's typos, then that user's right login: forgotten, while
    // another user's failures from the same address stay counted.
    connection typist = client_at(&server, 0x7f000002);
    for (int i = 0; i < 5; i++) note_failed_check(&typist, "mallory");
    for (int i = 0; i < 4; i++) note_failed_check(&typist, "ann");
    note_passed_check(&typist, "ann");
    for (int i = 0; i < 4; i++) note_failed_check(&typist, "mallory");
    EXPECT_FALSE(client_is_held_off(&typist, "ann"));
    note_failed_check(&typist, "mallory");
    EXPECT_TRUE(client_is_held_off(&typist, "ann"));
}

TEST(FailedChecks, AUserNameIsHeldWhateverAddressGuessesIt) {
    server_context server{};
    server.hooks.error_message_hook = keep_message;
    logged.clear();
    for (uint32_t i = 0; i < FAILURES_BEFORE_HOLD; i++) {
        connection conn = client_at(&server, 0x7f000100 + i);
        note_failed_check(&conn, "ad\r\nmin\"");
    }
    connection fresh = client_at(&server, 0x7f0001ff);
    EXPECT_TRUE(client_is_held_off(&fresh, "ad\r\nmin\""));
    EXPECT_FALSE(client_is_held_off(&fresh, "admin"));
    ASSERT_EQ(logged.size(), 1u);
    // The name as sent, but never a line break or a quote in the log.
    EXPECT_EQ(logged[0],
              "user \"ad??min?\": 10 failed logins; its logins are refused unchecked for 1 s");
}

TEST(FailedChecks, ABudgetOfFailuresForAllAddressesTogether) {
    server_context server{};
    server.hooks.error_message_hook = keep_message;
    logged.clear();
    // Every address and every name fails a few times only: no hold of
    // either, until the failures of all of them use up the minute's budget.
    char user[16];
    for (int i = 0; i < FAILURES_PER_MINUTE; i++) {
        connection conn = client_at(&server, 0x0a000000 + (uint32_t)(i / 3));
        snprintf(user, sizeof user, "u%d", i);
        EXPECT_FALSE(client_is_held_off(&conn, user)) << i;
        note_failed_check(&conn, user);
    }
    connection newcomer = client_at(&server, 0xc0a80001);
    EXPECT_TRUE(client_is_held_off(&newcomer, "someone"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].find("100 failed logins within a minute; every login is refused unchecked "
                             "for 60 s"),
              0u)
        << logged[0];
}

TEST(FailedChecks, IPv6IsCountedPerSlash64) {
    const unsigned char a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xde, 0xad, 0, 0, 0, 0, 0, 9};
    const unsigned char c[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    const unsigned char v4[4] = {127, 0, 0, 1};
    const unsigned char v4_other[4] = {127, 0, 0, 2};
    struct Case {
        const unsigned char *x;
        size_t x_length;
        const unsigned char *y;
        size_t y_length;
        bool same;
    } cases[] = {
        {a, 16, b, 16, true},        {a, 16, c, 16, false},      {mapped, 16, v4, 4, true},
        {v4, 4, v4_other, 4, false}, {mapped, 16, a, 16, false},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(failure_address_key(k.x, k.x_length) == failure_address_key(k.y, k.y_length),
                  k.same)
            << (int)k.x[7] << " " << (int)k.y[7];
    }
}

}  // namespace
