// Live reload's pure parts: bursts and their events, which changes count,
// and where the script's tag goes in a page.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "reload/change_burst.h"
#include "reload/live_reload.h"
#include "serve/page_tag.h"
#include "reload/reload_script.h"
#include "test_support.h"

using test_support::FakeConnection;
using test_support::TempFolder;

namespace {

// Checks live reload without starting a server or waiting on a clock: each test builds its own
// state, passes plain numbers as times in milliseconds and compares results with tables of cases.
// The burst tests feed changes into a change_burst, then ask whether it is due, how long to wait
// and what event text it gives. The filter, mode and tag tests call single functions on made-up
// paths, option values and pages. The last test needs a document root and a started live reload
// before the script is served, and frees it at the end.
std::unique_ptr<change_burst> empty_burst() {
    std::unique_ptr<change_burst> b(new change_burst());
    burst_clear(b.get());
    return b;
}

// Formats the burst as event text in a buffer of exactly size bytes, then cuts the string to the
// length reported. A small size therefore forces the shortened event, and an event that cannot fit
// at all comes back as an empty string, since the length is then 0.
std::string event_of(const change_burst *b, unsigned long generation, int swap,
                     size_t size = 16384) {
    std::string out(size, '\0');
    size_t n = format_change_event(b, generation, swap, &out[0], out.size());
    out.resize(n);
    return out;
}

// The numbers pin two limits: a burst is due 100 after its last change, or 500 after its first,
// whichever comes first. With changes from 1000 to 1450, quiet alone would end it at 1550, but the
// length limit ends it at 1500, so at 1460 the wait is 40 and not 90.
TEST(ChangeBurst, EndsWhenQuietOrWhenItHasLastedLongEnough) {
    struct {
        const char *label;
        std::vector<int64_t> changes;  // times of the changes
        int64_t now;
        int due;
        int wait;            // burst_wait_ms with an idle wait of 100
        int wait_unlimited;  // and with no idle limit (-1)
    } cases[] = {
        {"empty", {}, 1000, 0, 100, -1},
        {"one change, still within the quiet time", {1000}, 1050, 0, 50, 50},
        {"one change, quiet time over", {1000}, 1100, 1, 0, 0},
        {"a steady stream ends at the longest length",
         {1000, 1090, 1180, 1270, 1360, 1450},
         1500,
         1,
         0,
         0},
        {"a steady stream waits no longer than the longest length",
         {1000, 1090, 1180, 1270, 1360, 1450},
         1460,
         0,
         40,
         40},
    };
    for (auto &c : cases) {
        auto b = empty_burst();
        // No kind of change is given here, and such a change waits the whole quiet time even as
        // the first one in a new burst.
        for (int64_t t : c.changes) burst_add(b.get(), "a.html", t);
        EXPECT_EQ(burst_is_due(b.get(), c.now), c.due) << c.label;
        EXPECT_EQ(burst_wait_ms(b.get(), c.now, 100), c.wait) << c.label;
        // With nothing gathered the wait is the idle limit itself, so -1 comes back as -1. Once a
        // change is held, the idle limit no longer shows in the result, which is why both waits
        // agree in the other cases.
        EXPECT_EQ(burst_wait_ms(b.get(), c.now, -1), c.wait_unlimited) << c.label;
    }
}

// A save shows at once: the first settled change after a quiet time needs
// only the short quiet; a build's run of writes is still gathered.
TEST(ChangeBurst, ASettledChangeAfterAQuietTimeIsSentAtOnce) {
    // One entry in a case's timeline, played in order. The negative marker must stay apart from
    // the CHANGE_ values, which are passed on to burst_add as they are.
    struct step {
        int64_t at;
        int change;  // -1: the burst is sent here
    };
    // A settled change at 1001 seen at 1003 leaves a wait of 3, so the short quiet is 5 against
    // the usual 100. Whether it applies is decided by how the burst began: one begun at 1050, just
    // after a send at 1000, still waits until 1260 for a change settled at 1160. A dropped
    // attribute change leaves the burst empty, hence the wait of -1.
    struct {
        const char *label;
        std::vector<step> steps;
        int64_t now;
        int due;
        int wait;  // burst_wait_ms without an idle limit
    } cases[] = {
        {"a write closed", {{1000, CHANGE_WRITING}, {1001, CHANGE_SETTLED}}, 1003, 0, 3},
        {"a write closed, short quiet over", {{1000, CHANGE_SETTLED}}, 1010, 1, 0},
        {"a rename into place after a quiet time", {{500, -1}, {1000, CHANGE_SETTLED}}, 1010, 1, 0},
        {"a write still open waits the whole quiet time", {{1000, CHANGE_WRITING}}, 1010, 0, 90},
        {"soon after a burst, a settled change is gathered",
         {{1000, -1}, {1050, CHANGE_SETTLED}},
         1060,
         0,
         90},
        {"a burst begun soon after the last one stays gathered as it grows",
         {{1000, -1}, {1050, CHANGE_WRITING}, {1160, CHANGE_SETTLED}},
         1170,
         0,
         90},
        {"attributes right after a burst are dropped",
         {{1000, -1}, {1002, CHANGE_ATTRIBUTES}},
         1200,
         0,
         -1},
        {"attributes later count", {{1000, -1}, {1200, CHANGE_ATTRIBUTES}}, 1250, 0, 50},
    };
    for (auto &c : cases) {
        auto b = empty_burst();
        for (const step &s : c.steps) {
            // Recording a send on a burst that holds nothing is enough to set the time that later
            // changes are measured against.
            if (s.change < 0)
                burst_sent(b.get(), s.at);
            else
                burst_add(b.get(), "a.html", s.at, s.change);
        }
        EXPECT_EQ(burst_is_due(b.get(), c.now), c.due) << c.label;
        EXPECT_EQ(burst_wait_ms(b.get(), c.now, -1), c.wait) << c.label;
    }
}

// A path added twice is listed once, in the order first seen, with a slash in front. Past the
// limit the list is given up altogether and "all" is set, so a client never gets a partial list
// that looks complete.
TEST(ChangeBurst, PathsOnceEachAndEverythingBeyondTheLimit) {
    auto b = empty_burst();
    burst_add(b.get(), "a.html", 1);
    burst_add(b.get(), "a.html", 2);
    burst_add(b.get(), "sub/b.css", 3);
    EXPECT_EQ(event_of(b.get(), 7, 1),
              "event: change\ndata: {\"generation\":7,\"css\":false,\"all\":false,"
              "\"paths\":[\"/a.html\",\"/sub/b.css\"]}\n\n");
    // The numbers make distinct names, so with the two paths already held the burst goes two over
    // BURST_MAX_PATHS.
    for (int i = 0; i < BURST_MAX_PATHS; i++) burst_add(b.get(), std::to_string(i).c_str(), 4);
    EXPECT_EQ(
        event_of(b.get(), 8, 1),
        "event: change\ndata: {\"generation\":8,\"css\":false,\"all\":true,\"paths\":[]}\n\n");
    auto lost = empty_burst();
    // A null path stands for a change whose name is unknown. It still has to fill the burst and
    // report everything as changed, or the change would be lost.
    burst_add(lost.get(), nullptr, 1);
    EXPECT_FALSE(burst_is_empty(lost.get()));
    EXPECT_NE(event_of(lost.get(), 1, 1).find("\"all\":true"), std::string::npos);
}

// The css flag needs both the swap argument and a .css ending, in either case, on each path. One
// page, a source map or a folder name among the changes is enough to turn it off.
TEST(ChangeBurst, StylesheetsOnlyAreSwappedUnlessFullReload) {
    struct {
        std::vector<const char *> paths;
        int swap;
        const char *css;
    } cases[] = {
        {{"a.css", "sub/B.CSS"}, 1, "\"css\":true"},
        {{"a.css", "sub/B.CSS"}, 0, "\"css\":false"},
        {{"a.css", "page.html"}, 1, "\"css\":false"},
        {{"a.css.map"}, 1, "\"css\":false"},
        {{"sub"}, 1, "\"css\":false"},
    };
    for (auto &c : cases) {
        auto b = empty_burst();
        for (const char *p : c.paths) burst_add(b.get(), p, 1);
        EXPECT_NE(event_of(b.get(), 1, c.swap).find(c.css), std::string::npos) << c.paths[0];
    }
}

TEST(ChangeBurst, PathsAreJsonStringsAndAnEventThatDoesNotFitSaysEverything) {
    auto b = empty_burst();
    burst_add(b.get(), "say \"hi\"\\ \n\x01.html", 1);
    // UTF-8 bytes go through unescaped, as JSON allows.
    burst_add(b.get(), "\xc3\xa9t\xc3\xa9.html", 1);
    EXPECT_NE(
        event_of(b.get(), 1, 1)
            .find("[\"/say \\\"hi\\\"\\\\ \\u000a\\u0001.html\",\"/\xc3\xa9t\xc3\xa9.html\"]"),
        std::string::npos);
    // Room for the start of the event but not for its paths.
    std::string cut = event_of(b.get(), 1, 1, 90);
    // The first path alone takes the full event past 90 bytes, while the form without paths needs
    // 72. The formatter must then drop the paths it has begun and write that shorter form whole.
    EXPECT_EQ(
        cut, "event: change\ndata: {\"generation\":1,\"css\":false,\"all\":true,\"paths\":[]}\n\n");
    // Every event ends with the blank line that delivers it.
    EXPECT_EQ(event_of(b.get(), 1, 1, 20), "");
}

// The retry field sets the browser's wait before it reconnects, here 1000 milliseconds. The string
// is built from the returned length, so that length must cover the closing blank line and nothing
// after it.
TEST(ChangeBurst, HelloNamesTheRunAndItsCount) {
    char out[256];
    size_t n = format_hello_event("1a-2b", 42, out, sizeof out);
    EXPECT_EQ(std::string(out, n),
              "retry: 1000\nevent: hello\ndata: {\"instance\":\"1a-2b\",\"generation\":42}\n\n");
}

// Each part of a path is tested, not just its last name: .git/HEAD is ignored for its folder, and
// sub/secrets.txt matches secret* although the path starts with sub. A pattern must match from the
// start of a name, so mysecret.txt counts.
TEST(ChangeFilter, DotNamesPasswordFilesAndHiddenPatterns) {
    FakeConnection fake;
    fake.set(HIDE_FILES_PATTERNS, "*.bak|secret*");
    struct {
        const char *path;
        int ignored;
    } cases[] = {
        {"index.html", 0},         {"sub/deeper/style.css", 0},
        {".git/HEAD", 1},          {".git/objects/ab/cdef", 1},
        {"sub/.cache/x.js", 1},    {".hidden.html", 1},
        {"sub/.htpasswd", 1},      {"sub/users.htpasswd", 1},
        {"sub/USERS.HTPASSWD", 1}, {"notes.bak", 1},
        {"secret/page.html", 1},   {"sub/secrets.txt", 1},
        {"a.bakery", 1},  // the pattern matches a prefix, as in the listing
        {"mysecret.txt", 0},       {"dots.in.names.html", 0},
    };
    for (auto &c : cases) EXPECT_EQ(change_is_ignored(fake.server, c.path), c.ignored) << c.path;
    // A change without a path must pass the filter, so that it can reach the burst as a change to
    // everything.
    EXPECT_EQ(change_is_ignored(fake.server, nullptr), 0);
}

// No hide patterns are set, so these names are ignored by built-in rules. The rules look at the
// last name alone, as notes~/page.html and tmp/page.html still count, and the numeric names must
// match exactly: 4914 and 04913 are ordinary files.
TEST(ChangeFilter, EditorsScratchFilesBesideTheSavedOne) {
    FakeConnection fake;
    struct {
        const char *path;
        int ignored;
    } cases[] = {
        {"index.html~", 1},
        {"sub/page.html.swp", 1},
        {"style.css.tmp", 1},
        {"4913", 1},
        {"5036", 1},
        {"sub/#notes.md#", 1},
        {"app.js___jb_tmp___", 1},
        {"data.json.crswap", 1},
        {"4914", 0},
        {"04913", 0},
        {"2024", 0},
        {"index.html", 0},
        {"tmp/page.html", 0},
        {"a~b.html", 0},
        {"notes~/page.html", 0},
    };
    for (auto &c : cases) EXPECT_EQ(change_is_ignored(fake.server, c.path), c.ignored) << c.path;
}

// Values match in either case but as a whole, so "on" with a trailing space is refused, as is an
// empty value.
TEST(ReloadMode, OptionValues) {
    struct {
        const char *text;
        int ok;
        reload_mode mode;
    } cases[] = {{"on", 1, RELOAD_ON},  {"full", 1, RELOAD_FULL}, {"off", 1, RELOAD_OFF},
                 {"ON", 1, RELOAD_ON},  {"", 0, RELOAD_OFF},      {"yes", 0, RELOAD_OFF},
                 {"on ", 0, RELOAD_OFF}};
    for (auto &c : cases) {
        reload_mode mode = RELOAD_OFF;
        EXPECT_EQ(parse_reload_mode(c.text, &mode), c.ok) << c.text;
        // The mode is compared just for accepted values; what a refused value leaves in it is not
        // laid down here.
        if (c.ok) {
            EXPECT_EQ(mode, c.mode) << c.text;
        }
    }
}

// Offsets count bytes to the "<" of the last complete end tag. In "a</body>b</body>c" the first
// tag takes bytes 1 to 7 and the second starts at 9. Without such a tag the offset is the page's
// length, so the script is appended.
TEST(ScriptPlace, BeforeTheLastBodyEndTag) {
    struct {
        const char *page;
        size_t at;
    } cases[] = {
        {"<body>x</body></html>", 7},
        {"<body>x</BODY>", 7},
        {"<body>x</Body \n>", 7},
        {"a</body>b</body>c", 9},
        {"<body>x</bodyguard></html>", 26},  // no end tag: appended
        {"<body>x</body", 13},               // an end tag cut off is no end tag
        {"", 0},
        {"</body>", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(script_insertion_offset(c.page, strlen(c.page)), c.at) << c.page;
}

// The file search has to find the same place as the search in memory, wherever the tag lies
// relative to the blocks read. In the case with two tags the last begins at 7 + 20000 = 20007,
// with 30000 bytes after it to read past first.
TEST(ScriptPlace, InAFileReadFromItsEnd) {
    TempFolder tmp;
    struct {
        const char *label;
        std::string content;
        int64_t at;
    } cases[] = {
        {"short", "<body>x</body></html>", 7},
        {"tag across the block edge",
         std::string(8192 * 3 - 10, 'a') + "</body>" + std::string(7, 'b'), 8192 * 3 - 10},
        {"tag right at a block start",
         std::string(8192, 'a') + "</body>" + std::string(8192 - 7, 'c'), 8192},
        {"the last of two far apart",
         "</body>" + std::string(20000, 'a') + "</body>" + std::string(30000, 'b'), 20007},
        {"none in a long file", std::string(50000, 'z'), 50000},
    };
    for (auto &c : cases) {
        tmp.write("page.html", c.content);
        qv_file *f = platform_open_file(tmp.at("page.html").c_str());
        // Stops the test here, since the calls below need an open file.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(file_script_insertion_offset(f, (int64_t)c.content.size()), c.at) << c.label;
        // Runs the same bytes through the in-memory search, so the two cannot drift apart
        // unnoticed.
        EXPECT_EQ((int64_t)script_insertion_offset(c.content.data(), c.content.size()), c.at)
            << c.label;
        platform_close_file(f);
    }
}

TEST(ReloadScript, ServedOnlyForItsOwnPathWhileOn) {
    FakeConnection fake;
    char uri[] = "/qorvextestingserver-reload.js";
    fake.conn.request.uri = uri;
    size_t length = 0;
    // Off: no content, so the disk decides.
    EXPECT_EQ(live_reload_content(&fake.conn, "/root/qorvextestingserver-reload.js", &length),
              nullptr);
    TempFolder tmp;
    fake.set(DOCUMENT_ROOT, tmp.path.c_str());
    fake.set(LIVE_RELOAD, "on");
    ASSERT_EQ(start_live_reload(fake.server), 1);
    // Compares addresses, not text: the content handed out is the built-in script itself and not a
    // copy.
    EXPECT_EQ(live_reload_content(&fake.conn, "/root/qorvextestingserver-reload.js", &length),
              reload_script_text);
    EXPECT_EQ(length, reload_script_length);
    // The request address still names the script, but the file path ends in .jsx, so a matching
    // address alone is not enough.
    EXPECT_EQ(live_reload_content(&fake.conn, "/root/sub/qorvextestingserver-reload.jsx", &length),
              nullptr);
    char other[] = "/sub/qorvextestingserver-reload.js";
    fake.conn.request.uri = other;
    // The reverse case: the file name is right but the request asks for it in a subfolder, so a
    // real file there would not be hidden by the script.
    EXPECT_EQ(live_reload_content(&fake.conn, "/root/sub/qorvextestingserver-reload.js", &length),
              nullptr);
    free_live_reload(fake.server);
}

}  // namespace
