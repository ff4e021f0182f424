// Subnet entries and the access list verdict: the last matching entry wins,
// a set list refuses whoever matches nothing, and any malformed entry makes
// the whole list unusable.
#include <gtest/gtest.h>

#include <string.h>

#include "core/internal.h"
#include "net/access_list.h"
#include "core/logging.h"

namespace {

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

struct subnet_case {
    const char *text;
    int consumed;  // 0: rejected
    uint32_t network;
    uint32_t mask;
};

TEST(ParseSubnet, ReadsAddressAndPrefix) {
    const subnet_case cases[] = {
        {"10.0.0.0/8", 10, ip(10, 0, 0, 0), 0xff000000u},
        {"1.2.3.4", 7, ip(1, 2, 3, 4), 0xffffffffu},
        {"1.2.3.4/32", 10, ip(1, 2, 3, 4), 0xffffffffu},
        {"0.0.0.0/0", 9, 0, 0},
        {"192.168.0.0/16", 14, ip(192, 168, 0, 0), 0xffff0000u},
        {"10.1.2.3/8", 10, ip(10, 1, 2, 3), 0xff000000u},  // host bits kept
        {"10.0.0.0/", 8, ip(10, 0, 0, 0), 0xffffffffu},    // bare slash: /32
        {"10.0.0.0/8xyz", 10, ip(10, 0, 0, 0), 0xff000000u},
        {"1.2.3.4,-5.6.7.8", 7, ip(1, 2, 3, 4), 0xffffffffu},  // stops at the comma
        {" 1.2.3.4", 8, ip(1, 2, 3, 4), 0xffffffffu},
        {"256.0.0.0/8", 0, 0, 0},
        {"10.0.0.0/33", 0, 0, 0},
        {"10.0.0.0/-1", 0, 0, 0},
        {"-1.2.3.4", 0, 0, 0},
        {"1.2.3", 0, 0, 0},
        {"1.2.3.x", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const subnet_case &c : cases) {
        // Filled with a pattern that no row expects, so an accepted subnet whose outputs were not
        // written shows up as a mismatch.
        uint32_t network = 0x5a5a5a5a, mask = 0x5a5a5a5a;
        int consumed = parse_subnet(c.text, &network, &mask);
        EXPECT_EQ(consumed, c.consumed) << c.text;
        // After a rejection the outputs are not compared, so the parser may leave anything in
        // them.
        if (c.consumed > 0 && consumed > 0) {
            EXPECT_EQ(network, c.network) << c.text;
            EXPECT_EQ(mask, c.mask) << c.text;
        }
    }
}

struct verdict_case {
    const char *list;  // null: option unset
    uint32_t client;
    int verdict;
};

class AccessList : public ::testing::Test {
  protected:
    server_context server{};

    int check(const char *list, uint32_t client) {
        // The slot holds a plain char pointer, hence the cast; the list must stay alive until the
        // check returns.
        server.options[ACCESS_CONTROL_LIST] = const_cast<char *>(list);
        return check_access_list(&server, client);
    }
};

TEST_F(AccessList, LastMatchingEntryDecides) {
    const verdict_case cases[] = {
        {nullptr, ip(8, 8, 8, 8), 1},
        {"", ip(127, 0, 0, 1), 0},
        {"+10.0.0.0/8,-10.1.0.0/16", ip(10, 1, 2, 3), 0},
        {"+10.0.0.0/8,-10.1.0.0/16", ip(10, 2, 3, 4), 1},
        {"+10.0.0.0/8,-10.1.0.0/16", ip(11, 0, 0, 1), 0},
        {"-10.1.0.0/16,+10.0.0.0/8", ip(10, 1, 2, 3), 1},
        {"-10.1.0.0/16,+10.0.0.0/8", ip(10, 2, 3, 4), 1},
        {"-0.0.0.0/0,+192.168.0.0/16", ip(192, 168, 5, 6), 1},
        {"-0.0.0.0/0,+192.168.0.0/16", ip(10, 0, 0, 1), 0},
        {"+192.168.0.0/16", ip(192, 168, 255, 255), 1},
        {"+192.168.0.0/16", ip(192, 169, 0, 0), 0},
        {"+10.1.2.3/8", ip(10, 1, 2, 3), 0},
        {"+1.2.3.4", ip(1, 2, 3, 4), 1},
        {"+1.2.3.4", ip(1, 2, 3, 5), 0},
        {"+1.2.3.4/32", ip(1, 2, 3, 4), 1},
        {"+1.2.3.4/32", ip(1, 2, 3, 5), 0},
        {"+0.0.0.0/0", ip(203, 0, 113, 9), 1},
        {"+0.0.0.0/0,-127.0.0.1", ip(127, 0, 0, 1), 0},
        {"+0.0.0.0/0,-127.0.0.1", ip(127, 0, 0, 2), 1},
        {"+1.2.3.4,", ip(1, 2, 3, 4), 1},
        {"+10.0.0.0/", ip(10, 0, 0, 0), 1},
        {"+10.0.0.0/", ip(10, 0, 0, 1), 0},
        {"+10.0.0.0/8xyz", ip(10, 9, 9, 9), 1},
    };
    for (const verdict_case &c : cases) {
        EXPECT_EQ(check(c.list, c.client), c.verdict)
            << (c.list ? c.list : "(unset)") << " for " << std::hex << c.client;
    }
}

TEST_F(AccessList, MalformedListIsRefusedWholeAndLogged) {
    const char *lists[] = {
        "+1.2.3.4, -5.6.7.8",  // blank after the comma is no flag
        "+1.2.3.4,,-5.6.7.8",  // empty entry
        ",+1.2.3.4",          "+256.0.0.0/8", "+10.0.0.0/33", "1.2.3.4",
        "*1.2.3.4",           "+1.2.3",       " +1.2.3.4",    "+",
        "+0.0.0.0/0,junk",  // a verdict reached before the fault does not count
    };
    for (const char *list : lists) {
        // Cleared for each list, so a message left by the previous one cannot satisfy the
        // comparison.
        last_error_text[0] = '\0';
        EXPECT_EQ(check(list, ip(1, 2, 3, 4)), -1) << list;
        EXPECT_STREQ(last_error_text, "subnet must be [+|-]x.x.x.x[/x]") << list;
    }
}

}  // namespace
