// The conditions on WebDAV writes and the ranges a PUT may carry.
#include <gtest/gtest.h>

#include <string.h>

#include "core/internal.h"
#include "serve/folder_scan.h"
#include "dav/webdav.h"
#include "dav/webdav_conditions.h"
#include "dav/webdav_lock.h"
#include "dav/webdav_put.h"

namespace {

// The quotes belong to the entity tag, so the header values in the table carry them too.
const char tag[] = "\"5f00.300\"";
const int64_t modified = 1000000000;  // Sun, 09 Sep 2001 01:46:40 GMT

// The date counts only without an If-Match: a matching tag holds even with a date in 2000.
// If-None-Match is judged in addition, so a matching tag together with "*" still fails on an
// existing file. A weak tag is enough for If-None-Match to fail but not for If-Match to hold. A
// date that does not parse is ignored.
TEST(WriteConditions, FailWhereTheClientsCopyIsNotTheFile) {
    struct Case {
        const char *label, *if_match, *if_none_match, *if_unmodified_since;
        int exists, holds;
    } cases[] = {
        {"no condition", nullptr, nullptr, nullptr, 1, 1},
        {"create only, file there", nullptr, "*", nullptr, 1, 0},
        {"create only, nothing there", nullptr, "*", nullptr, 0, 1},
        {"none-match names the tag", nullptr, "\"x\", \"5f00.300\"", nullptr, 1, 0},
        {"none-match weakly names it", nullptr, "W/\"5f00.300\"", nullptr, 1, 0},
        {"none-match names another", nullptr, "\"5f00.301\"", nullptr, 1, 1},
        {"match, current tag", "\"5f00.300\"", nullptr, nullptr, 1, 1},
        {"match, tag in a list", "\"a\" , \"5f00.300\"", nullptr, nullptr, 1, 1},
        {"match, stale tag", "\"5eff.300\"", nullptr, nullptr, 1, 0},
        {"match, weak tag never", "W/\"5f00.300\"", nullptr, nullptr, 1, 0},
        {"match any, file there", "*", nullptr, nullptr, 1, 1},
        {"match any, nothing there", "*", nullptr, nullptr, 0, 0},
        {"match, nothing there", "\"5f00.300\"", nullptr, nullptr, 0, 0},
        {"unmodified since later", nullptr, nullptr, "Mon, 10 Sep 2001 00:00:00 GMT", 1, 1},
        {"unmodified since the very second", nullptr, nullptr, "Sun, 09 Sep 2001 01:46:40 GMT", 1,
         1},
        {"modified after the date", nullptr, nullptr, "Sun, 09 Sep 2001 01:46:39 GMT", 1, 0},
        {"date for a missing file", nullptr, nullptr, "Sun, 09 Sep 2001 01:46:39 GMT", 0, 1},
        {"date that does not parse", nullptr, nullptr, "yesterday", 1, 1},
        {"match decides before the date", "\"5f00.300\"", nullptr, "Sat, 01 Jan 2000 00:00:00 GMT",
         1, 1},
        {"match holds, none-match fails", "\"5f00.300\"", "*", nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        // Filled by position, so the order of the columns must follow the members of
        // write_conditions. Null stands for a header that was not sent.
        write_conditions asked = {c.if_match, c.if_none_match, c.if_unmodified_since};
        // The time is passed even when the file does not exist, so exists has to decide: the
        // missing file holds although modified is one second past the date given.
        EXPECT_EQ(write_conditions_hold(&asked, c.exists, c.exists ? tag : "", modified), c.holds)
            << c.label;
    }
}

// The form with a blank needs a total or "*", which is stored as -1. The form with "=" sets legacy
// and keeps only the start, even a negative one such as -5. The end is inclusive: "0-0/1" is one
// byte, and "0-9/9" is refused because the last position of 9 bytes is 8.
TEST(PutSpan, ReadsBothFormsAndRefusesTheRest) {
    struct Case {
        const char *value;
        int parsed;
        long long start, end, total;
        int legacy;
    } cases[] = {
        {"bytes 600000-999999/1000000", 1, 600000, 999999, 1000000, 0},
        {"bytes 100-199/*", 1, 100, 199, -1, 0},
        {"bytes 0-0/1", 1, 0, 0, 1, 0},
        {"bytes=100-199", 1, 100, -1, -1, 1},
        {"bytes=300-", 1, 300, -1, -1, 1},
        {"bytes=-5-9", 1, -5, -1, -1, 1},
        {"bytes 5-4/10", 0, 0, -1, -1, 0},
        {"bytes 0-9/9", 0, 0, -1, -1, 0},
        {"bytes 0-9", 0, 0, -1, -1, 0},
        {"bytes 0-9/10x", 0, 0, -1, -1, 0},
        {"bytes 0-9/", 0, 0, -1, -1, 0},
        {"bytes */1000", 0, 0, -1, -1, 0},
        {"items 0-9/10", 0, 0, -1, -1, 0},
        {"", 0, 0, -1, -1, 0},
    };
    for (const Case &c : cases) {
        // Left without values on purpose of the checks below: a refused text must still set all
        // four fields, to 0, -1, -1 and 0.
        put_span span;
        EXPECT_EQ(parse_put_span(c.value, &span), c.parsed) << c.value;
        EXPECT_EQ(span.start, c.start) << c.value;
        EXPECT_EQ(span.end, c.end) << c.value;
        EXPECT_EQ(span.total, c.total) << c.value;
        EXPECT_EQ(span.legacy, c.legacy) << c.value;
    }
}

// A temporary is a dot, a name, ".qvput-" and exactly 16 lowercase hex digits; 15 or 17 digits are
// refused. The name may be empty, which gives "..qvput-" with two dots, whereas ".qvput-" with one
// lacks the leading dot.
TEST(TempName, OnlyWhatTheServerMakesIsTakenForATemporary) {
    struct Case {
        const char *name;
        int temp;
    } cases[] = {
        {".report.txt.qvput-0123456789abcdef", 1},
        {"..qvput-0123456789abcdef", 1},
        {".x.qvput-0123456789ABCDEF", 0},
        {"report.txt.qvput-0123456789abcdef", 0},
        {".report.txt.qvput-0123456789abcde", 0},
        {".report.txt.qvput-0123456789abcdefa", 0},
        {".report.txt.qvput-notes", 0},
        {"my.qvput-notes.txt", 0},
        {".qvput-0123456789abcdef", 0},
        {"", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(is_temp_name(c.name), c.temp) << c.name;
}

// Only "opaquelocktoken:held" is an active lock, and it covers /a and
// what is below it.
int held_lock(void *, const char *uri, const char *token, int length) {
    static const char held[] = "opaquelocktoken:held";
    // The token comes with a length, so that is compared first and memcmp reads its 20 bytes only
    // when they are there. The slash in "/a/" keeps a neighbour such as "/ab" out.
    return length == (int)sizeof held - 1 && memcmp(token, held, sizeof held - 1) == 0 &&
           (strcmp(uri, "/a") == 0 || strncmp(uri, "/a/", 3) == 0);
}

// One list that holds is enough, but everything inside that list must hold. Tokens are counted in
// failing lists and behind Not as well: for "(<DAV:no-lock> [\"t1\"]) (Not <DAV:no-lock>
// [\"t1\"])" the first list fails, the second holds and the count is 2.
TEST(IfHeader, HoldsWhenOneListHoldsAndSubmitsEveryToken) {
    struct Case {
        const char *value, *uri;
        // An address in front of a list is not counted as a token; it replaces the uri for that
        // list, so "</a/>" finds the lock on /a in a request for /elsewhere. Text that breaks off
        // does not hold, though a token already read still counts.
        int holds, tokens;
    } cases[] = {
        {"(<opaquelocktoken:held>)", "/a", 1, 1},
        {"(<opaquelocktoken:held>)", "/a/b.txt", 1, 1},
        {"(<opaquelocktoken:held>)", "/b", 0, 1},
        {"(<opaquelocktoken:gone>)", "/a", 0, 1},
        {"(<DAV:no-lock>)", "/a", 0, 1},
        {"(Not <DAV:no-lock>)", "/a", 1, 1},
        {"(<opaquelocktoken:held> [\"t1\"])", "/a", 1, 1},
        {"(<opaquelocktoken:held> [\"t2\"])", "/a", 0, 1},
        {"(<opaquelocktoken:held> [W/\"t1\"])", "/a", 0, 1},
        {"(<DAV:no-lock> [\"t1\"]) (Not <DAV:no-lock> [\"t1\"])", "/a", 1, 2},
        {"(<opaquelocktoken:x> [\"bad\"]) (Not <DAV:no-lock> [\"bad\"])", "/a", 0, 2},
        {"<http://host:1/a> (<opaquelocktoken:held>)", "/elsewhere", 1, 1},
        {"</a/> (<opaquelocktoken:held>)", "/elsewhere", 1, 1},
        {"<http://host/b> ([\"t1\"])", "/a", 0, 0},
        {"([\"t1\"])", "/a/", 1, 0},
        {"(<opaquelocktoken:held>", "/a", 0, 1},
        {"<opaquelocktoken:held>", "/a", 0, 0},
        {"garbage", "/a", 0, 0},
        {"", "/a", 0, 0},
    };
    for (const Case &c : cases) {
        // Zeroed for each row, so no result or count carries over from the row before.
        if_header_state state = {};
        evaluate_if_header(c.value, c.uri, "\"t1\"", held_lock, nullptr, &state);
        EXPECT_EQ(state.holds, c.holds) << c.value << " on " << c.uri;
        EXPECT_EQ(state.token_count, c.tokens) << c.value << " on " << c.uri;
    }
}

}  // namespace
