// The throttle option's numbers and the launcher's profiles.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "launcher.h"
#include "net/throttle.h"

namespace {

TEST(NetworkThrottle, OptionText) {
    struct {
        const char *text;
        int ok, down, up, latency;
    } cases[] = {
        {"1600,750,150", 1, 1600, 750, 150},
        {"0,0,0", 1, 0, 0, 0},
        {"10000000,1,60000", 1, 10000000, 1, 60000},
        {"10000001,1,0", 0, 0, 0, 0},
        {"1,1,60001", 0, 0, 0, 0},
        {"1,2", 0, 0, 0, 0},
        {"1,2,3,4", 0, 0, 0, 0},
        {",2,3", 0, 0, 0, 0},
        {"1,2,", 0, 0, 0, 0},
        {"1, 2,3", 0, 0, 0, 0},
        {"-1,2,3", 0, 0, 0, 0},
        {"1,2,3x", 0, 0, 0, 0},
        {"9999999999,1,1", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        network_throttle t = {-1, -1, -1};
        EXPECT_EQ(parse_network_throttle(c.text, &t), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(t.down_kbits, c.down);
            EXPECT_EQ(t.up_kbits, c.up);
            EXPECT_EQ(t.latency_ms, c.latency);
        }
    }
}

TEST(NetworkThrottle, LauncherProfiles) {
    struct {
        const char *arg;
        parse_result result;
        const char *option;
        const char *report;
    } cases[] = {
        {"-throttle=3g", PARSE_OK, "1600,750,150",
         "Network throttled (3g): 1600 kbit/s down, 750 kbit/s up, 150 ms added"},
        {"-throttle=4g", PARSE_OK, "9000,9000,170",
         "Network throttled (4g): 9000 kbit/s down, 9000 kbit/s up, 170 ms added"},
        {"-throttle=slow-wifi", PARSE_OK, "5000,1000,28",
         "Network throttled (slow-wifi): 5000 kbit/s down, 1000 kbit/s up, 28 ms added"},
        {"-throttle=512", PARSE_OK, "512,512,0",
         "Network throttled (custom): 512 kbit/s down, 512 kbit/s up, 0 ms added"},
        {"-throttle=512,40", PARSE_OK, "512,512,40",
         "Network throttled (custom): 512 kbit/s down, 512 kbit/s up, 40 ms added"},
        {"-throttle=off", PARSE_OK, "", nullptr},
        {"-throttle=3G", PARSE_TOO_LONG, "", nullptr},
        {"-throttle=0", PARSE_TOO_LONG, "", nullptr},
        {"-throttle=100,60001", PARSE_TOO_LONG, "", nullptr},
        {"-throttle=100,", PARSE_TOO_LONG, "", nullptr},
        {"-throttle=123456789", PARSE_TOO_LONG, "", nullptr},
    };
    for (const auto &c : cases) {
        launcher_settings s;
        init_launcher_settings(&s, "/opt/");
        std::string arg = c.arg;
        char *argv[] = {&arg[0]};
        EXPECT_EQ(parse_arguments(&s, 1, argv), c.result) << c.arg;
        EXPECT_STREQ(s.throttle, c.option) << c.arg;
        char line[160];
        EXPECT_EQ(describe_throttle(&s, line, sizeof line), c.report ? 1 : 0) << c.arg;
        if (c.report) {
            EXPECT_STREQ(line, c.report);
        }
    }
    launcher_settings s;
    init_launcher_settings(&s, "/opt/");
    std::string on = "-throttle=3g", off = "-throttle=off";
    char *argv[] = {&on[0], &off[0]};
    parse_arguments(&s, 2, argv);
    EXPECT_STREQ(s.throttle, "");
}

}  // namespace
