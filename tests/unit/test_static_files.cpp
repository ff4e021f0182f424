// Static file responses: dates, entity tags, Range parsing, the
// not-modified test and the bounds of what a body sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/internal.h"
#include "core/file_access.h"
#include "reload/live_reload.h"
#include "http/byte_ranges.h"
#include "serve/static_files.h"
#include "test_support.h"

namespace {

// Checks file answers from their smallest parts up to the whole response. Dates, tags and ranges
// are compared as plain values, and the not-modified test combines tag and date with the server's
// cache policy. For these a file_info is filled in by hand. The sending tests then read back what
// arrives over a paired connection, and the last ones go the full way: query_file_info takes the
// file's status, serve_static_file answers from it, and the order of those two steps is what the
// live-reload test plays on.
TEST(FormatHttpDate, EnglishNamesInUtc) {
    struct Case {
        // Seconds since 1970 in 64 bits, as the rows go past the 32-bit limit of 2147483647. The
        // year 2000 has a 29 February and 2100 has none: 4107542399 is the last second of 28
        // February 2100 and the next one is already in March.
        int64_t t;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1709251200, "Fri, 01 Mar 2024 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444799LL, "Thu, 31 Dec 2099 23:59:59 GMT"},
        {4107542400LL, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {4107542399LL, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {94694399, "Sun, 31 Dec 1972 23:59:59 GMT"},
        {253402300799LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case &c : cases) {
        // The text is 29 characters and a closing NUL, the same for each date with a four-digit
        // year.
        char out[64];
        format_http_date(c.t, out);
        EXPECT_STREQ(out, c.text) << c.t;
    }
}

TEST(FormatHttpDate, SameAsTheCLibraryAcrossTheYears) {
    // The names are written out here because those of the C library's own formatting depend on the
    // locale, while HTTP wants English ones.
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A step that is no whole number of days or hours walks through every
    // day of the week, month and time of day, from 1970 to past 2400.
    for (int64_t t = 0; t < 14000000000LL; t += 86400 * 13 + 3607) {
        time_t value = (time_t)t;
        struct tm parts;
        ASSERT_NE(gmtime_r(&value, &parts), nullptr);
        char expected[64], out[64];
        // tm_year counts from 1900 and tm_mon from 0, so the year is corrected and the month can
        // index the table as it is.
        snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                 days[parts.tm_wday], parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900,
                 parts.tm_hour, parts.tm_min, parts.tm_sec);
        format_http_date(t, out);
        // Stops at the first difference, since one wrong rule could otherwise report thousands of
        // dates.
        ASSERT_STREQ(out, expected) << t;
    }
}

TEST(FormatEtag, HexTimeHexNanosecondsDecimalSize) {
    struct Case {
        int64_t modified;
        // Below 1000000000, so 32 bits hold it. It is written in hexadecimal without leading
        // zeros: 100 becomes "64".
        int32_t nanoseconds;
        // Written in decimal, unlike the two parts before it; the row of 5368709120 bytes shows
        // that it is not cut to 32 bits.
        int64_t size;
        const char *tag;
    } cases[] = {
        {0, 0, 0, "\"0.0.0\""},
        {0, 0, 4321, "\"0.0.4321\""},
        {0x5f5e100, 0, 1000, "\"5f5e100.0.1000\""},
        {1709251200, 0, 5368709120LL, "\"65e11a80.0.5368709120\""},
        // A save of the same size in the same second is another tag.
        {0x5f5e100, 1, 1000, "\"5f5e100.1.1000\""},
        {0x5f5e100, 999999999, 1000, "\"5f5e100.3b9ac9ff.1000\""},
        {0x5f5e100, 100, 1000, "\"5f5e100.64.1000\""},  // Windows' 100 ns step
    };
    for (const Case &c : cases) {
        file_info info;
        // The tag is made from the status alone, so no file is needed, and the fields not set
        // below are zero.
        memset(&info, 0, sizeof info);
        info.modified = c.modified;
        info.modified_ns = c.nanoseconds;
        info.size = c.size;
        char out[64];
        format_etag(&info, out);
        EXPECT_STREQ(out, c.tag);
    }
}

// What a Range header asks of a 1000-byte file: the parts, sorted and joined;
// 0 parts: the header is ignored; -1: nothing in it can be satisfied.
TEST(ParseByteRanges, RangeSetsOfAThousandByteFile) {
    struct Case {
        const char *text;
        int count;
        // First and last byte, both included: {0, 99} is 100 bytes. For "0-50,20-29,-1" the second
        // range lies inside the first and "-1" is the last byte, 999, which leaves two parts. A
        // range past the end is dropped, but a malformed one such as "5-3" voids the whole header.
        std::vector<std::pair<int64_t, int64_t>> parts;
    } cases[] = {
        {"bytes=0-99", 1, {{0, 99}}},
        {"bytes=500-", 1, {{500, 999}}},
        {"bytes=900-5000", 1, {{900, 999}}},
        {"bytes=-500", 1, {{500, 999}}},  // the last 500 bytes
        {"bytes=-5000", 1, {{0, 999}}},
        {"bytes=0-9,20-29", 2, {{0, 9}, {20, 29}}},
        {"bytes=20-29,0-9", 2, {{0, 9}, {20, 29}}},
        {"bytes=0-9,10-19", 1, {{0, 19}}},  // adjacent: joined
        {"bytes=0-50,20-29,-1", 2, {{0, 50}, {999, 999}}},
        {"bytes=200000-200010,0-9", 1, {{0, 9}}},  // one satisfiable is enough
        {"bytes=0-0, 2-2 ,4-4", 3, {{0, 0}, {2, 2}, {4, 4}}},
        {"bytes=,0-1,,", 1, {{0, 1}}},
        {"Bytes=0-5", 1, {{0, 5}}},
        {"bytes=0-99999999999999999999", 1, {{0, 999}}},
        {"bytes=1000-", -1, {}},
        {"bytes=-0", -1, {}},
        {"bytes=5000-6000,-0", -1, {}},
        {"bytes=99999999999999999999-", -1, {}},
        {"bytes=5-3", 0, {}},  // last before first: no range at all
        {"bytes=0-1,5-3", 0, {}},
        {"bytes=abc", 0, {}},
        {"bytes=", 0, {}},
        {"bytes=5", 0, {}},
        {"bytes=-", 0, {}},
        {"bytes=+5-7", 0, {}},
        {"bytes=5- 7", 0, {}},
        {"bytes=5--3", 0, {}},
        {"bytes 0-5", 0, {}},
        {"items=0-5", 0, {}},
        {"", 0, {}},
    };
    for (const Case &c : cases) {
        // Room for the largest number of ranges a header may name; joining can only make them
        // fewer.
        byte_range parts[MAX_RANGE_SPECS];
        // Stops on a wrong count, because the loop below indexes the expected parts by it. For 0
        // and -1 that loop does not run.
        ASSERT_EQ(parse_byte_ranges(c.text, 1000, parts), c.count) << c.text;
        for (int i = 0; i < c.count; i++) {
            EXPECT_EQ(parts[i].first, c.parts[(size_t)i].first) << c.text << " part " << i;
            EXPECT_EQ(parts[i].last, c.parts[(size_t)i].second) << c.text << " part " << i;
        }
    }
    byte_range parts[MAX_RANGE_SPECS];
    EXPECT_EQ(parse_byte_ranges("bytes=0-", 0, parts), -1);  // an empty file has no byte 0
    EXPECT_EQ(parse_byte_ranges("bytes=-5", 0, parts), -1);
    // Builds "0-0,2-2,4-4" and so on. The gap of one byte keeps neighbours from being joined, so
    // the count equals the number of ranges named. The last one must still lie inside the 1000
    // bytes.
    std::string many = "bytes=0-0";
    for (int i = 1; i < MAX_RANGE_SPECS; i++)
        many += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    EXPECT_EQ(parse_byte_ranges(many.c_str(), 1000, parts), MAX_RANGE_SPECS);
    // The header is ignored as a whole; it is not cut down to the ranges that would fit.
    EXPECT_EQ(parse_byte_ranges((many + ",500-500").c_str(), 1000, parts), 0);  // one spec too many
}

using test_support::FakeConnection;
using test_support::PairedConnection;

TEST(CheckNotModified, TagDecidesOverDateAnd304FollowsThePolicy) {
    // OFF sets neither server flag, ALL sets no_cache, and TEXT_ONLY sets no_cache and
    // no_cache_text_only.
    enum { OFF, ALL, TEXT_ONLY };
    // The tag of the status built in the loop: modified at 100000000, no nanoseconds, 1000 bytes.
    // Changing one of them there means changing it here.
    static const char tag[] = "\"5f5e100.0.1000\"";
    // More than twenty years after the file's time, so by date alone the file counts as not
    // modified.
    static const char later[] = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        int policy;
        // Null leaves the header out, while "" sends it with an empty value, which matches
        // nothing.
        const char *path, *none_match, *since;
        // 1 when a 304 may be sent. Under ALL a matching tag still gives 0, and under TEXT_ONLY it
        // depends on the type of the path: 0 for html, 1 for png.
        int expected;
    } cases[] = {
        {OFF, "/r/f.png", tag, nullptr, 1},
        {OFF, "/r/f.png", "\"5F5E100.0.1000\"", nullptr, 1},  // any letter case
        {OFF, "/r/f.png", "\"5f5e100.0.1001\"", nullptr, 0},
        {OFF, "/r/f.png", "W/\"5f5e100.0.1000\"", nullptr, 1},  // compared weakly
        {OFF, "/r/f.png", "\"x\", \"5f5e100.0.1000\"", nullptr, 1},
        {OFF, "/r/f.png", "\"x\",W/\"5f5e100.0.1000\" ,\"y\"", nullptr, 1},
        {OFF, "/r/f.png", "\"x\", \"y\"", nullptr, 0},
        {OFF, "/r/f.png", "*", nullptr, 1},
        {OFF, "/r/f.png", " * ", nullptr, 1},
        {OFF, "/r/f.png", "*x", nullptr, 0},
        {OFF, "/r/f.png", "junk, \"5f5e100.0.1000\"", nullptr, 1},
        {OFF, "/r/f.png", "\"5f5e100.0.1000", nullptr, 0},  // never closed
        {OFF, "/r/f.png", "", nullptr, 0},
        {OFF, "/r/f.png", nullptr, "Sat, 03 Mar 1973 09:46:40 GMT", 1},  // equal to the file time
        {OFF, "/r/f.png", nullptr, "Sat, 03 Mar 1973 09:46:39 GMT", 0},
        {OFF, "/r/f.png", nullptr, later, 1},
        {OFF, "/r/f.png", nullptr, "not a date", 0},
        // With a tag present the date does not count either way.
        {OFF, "/r/f.png", "\"other\"", later, 0},
        {OFF, "/r/f.png", tag, "Sat, 03 Mar 1973 09:46:39 GMT", 1},
        {OFF, "/r/f.png", nullptr, nullptr, 0},
        {ALL, "/r/f.png", tag, later, 0},
        {ALL, "/r/f.html", nullptr, later, 0},
        {TEXT_ONLY, "/r/f.html", tag, nullptr, 0},
        {TEXT_ONLY, "/r/f.unknownext", tag, nullptr, 0},  // text/plain
        // Files that were text/plain before their own types keep the text policy.
        {TEXT_ONLY, "/r/f.gltf", tag, nullptr, 0},
        {TEXT_ONLY, "/r/f.glb", tag, nullptr, 0},
        {TEXT_ONLY, "/r/f.yaml", tag, nullptr, 0},
        {TEXT_ONLY, "/r/f.mp3", tag, nullptr, 1},
        {TEXT_ONLY, "/r/f.png", tag, nullptr, 1},
        {TEXT_ONLY, "/r/f.mp4", nullptr, later, 1},
        {TEXT_ONLY, "/r/f.png", "\"other\"", later, 0},
    };
    for (const Case &c : cases) {
        // A new connection for each row, so that headers of earlier rows do not pile up.
        FakeConnection fake;
        fake.server->no_cache = c.policy != OFF;
        fake.server->no_cache_text_only = c.policy == TEXT_ONLY;
        if (c.none_match) fake.header("If-None-Match", c.none_match);
        if (c.since) fake.header("If-Modified-Since", c.since);
        file_info info;
        // Leaves the nanoseconds at 0, the middle part of the tag above.
        memset(&info, 0, sizeof info);
        info.modified = 100000000;  // 0x5f5e100
        info.size = 1000;
        EXPECT_EQ(check_not_modified(&fake.conn, c.path, &info), c.expected)
            << c.policy << " " << c.path << " " << (c.none_match ? c.none_match : "-") << " "
            << (c.since ? c.since : "-");
    }
}

TEST(SendFileRange, InMemoryContentStaysInsideItsBytes) {
    static const char content[] = "0123456789";
    struct Case {
        // Either may lie outside the content. {8, 100} is cut to the two bytes left, and {-1, 5}
        // sends nothing at all instead of starting from byte 0.
        int64_t offset, length;
        const char *sent;
    } cases[] = {
        {0, 10, "0123456789"}, {3, 4, "3456"},   {8, 100, "89"}, {9, 1, "9"}, {10, 5, ""},
        {11, 5, ""},           {1000000, 5, ""}, {-1, 5, ""},    {0, 0, ""},  {0, -3, ""},
    };
    for (const Case &c : cases) {
        PairedConnection fake;
        file_info info;
        memset(&info, 0, sizeof info);
        // With memory set the bytes come from there, and no file is opened.
        info.memory = content;
        // Leaves out the closing NUL of the literal, so a byte sent past the end would show in the
        // comparison.
        info.size = 10;
        send_file_range(&fake.conn, &info, c.offset, c.length);
        EXPECT_EQ(fake.sent(), c.sent) << c.offset << "+" << c.length;
    }
}

TEST(SendFileRange, FileBytesFromTheOffset) {
    // mkstemp writes the name it chose over the six X's, so this has to be an array and not a
    // pointer to a literal.
    char name[] = "/tmp/qv-range-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string data;
    // Neighbouring bytes differ ("ahov" at the start) and the pattern repeats after 26, so a piece
    // sent from an offset a few bytes wrong does not match.
    for (int i = 0; i < 30000; i++) data.push_back((char)('a' + (i * 7) % 26));
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    struct Case {
        int64_t offset, length;
        // Where the expected bytes lie in data. From 8191 the 8194 bytes end at 16385, so that row
        // starts one byte before a multiple of 8192 and ends one byte after the next.
        size_t expect_from, expect_len;
    } cases[] = {
        {0, 30000, 0, 30000},
        {8191, 8194, 8191, 8194},
        {29990, 100, 29990, 10},  // the file ends first
        {30000, 10, 0, 0},
    };
    for (const Case &c : cases) {
        // Both ways of sending must give the same bytes for the same range.
        for (int limited = 0; limited < 2; limited++) {
            PairedConnection fake;
            // A rate limit above the length sends at once but takes the
            // portable copy loop.
            fake.conn.rate_limit = limited ? 1 << 30 : 0;
            file_info info;
            memset(&info, 0, sizeof info);
            // Opened anew for each pass, so no read position is carried over from the one before.
            info.file = platform_open_file(name);
            ASSERT_NE(info.file, nullptr);
            send_file_range(&fake.conn, &info, c.offset, c.length);
            platform_close_file(info.file);
            std::string got = fake.sent();
            EXPECT_EQ(got, data.substr(c.expect_from, c.expect_len)) << c.offset << " " << limited;
            // Counts what was sent and not what was asked: 10 for the row that wants 100 bytes
            // from 29990.
            EXPECT_EQ(fake.conn.response_bytes, (int64_t)c.expect_len);
        }
    }
    unlink(name);
}

// The whole answer for a file, byte for byte: header names, their spelling
// and order, and which of them each policy adds. Only the Date value moves.
TEST(ServeStaticFile, HeadLinesInTheirOrder) {
    test_support::TempFolder folder;
    // Ten bytes with a fixed time, so that Last-Modified and the tag can be written out in the
    // rows: 1000000000 is 3b9aca00 in hexadecimal.
    folder.file("page.txt", 10, 1000000000);
    folder.file("picture.png", 10, 1000000000);
    const char *stamp = "Sun, 09 Sep 2001 01:46:40 GMT";
    struct {
        const char *label;
        const char *name;
        int no_cache, text_only, cors;
        const char *range;
        // The word DATE stands for the value of the Date line. It is used where no-cache applies
        // to the file, as Last-Modified then carries the time of the answer and not that of the
        // file.
        std::string lines;  // after the Date line
        // Also decides the status expected below: with a range, an empty body means 416 and any
        // other 206.
        std::string body;
    } cases[] = {
        {"plain", "page.txt", 0, 0, 0, nullptr,
         std::string("Last-Modified: ") + stamp + "\r\nEtag: \"3b9aca00.0.10\"\r\n" +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\nConnection: "
             "close\r\n" +
             "Accept-Ranges: bytes\r\n\r\n",
         "xxxxxxxxxx"},
        {"no-cache, CORS and a range", "page.txt", 1, 0, 1, "bytes=2-4",
         "Last-Modified: DATE\r\nEtag: \"3b9aca00.0.10\"\r\n"
         "Cache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\n"
         "Access-Control-Allow-Origin: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 3\r\nConnection: close\r\nAccept-Ranges: bytes\r\n"
         "Content-Range: bytes 2-4/10\r\n\r\n",
         "xxx"},
        {"picture under the text-only policy", "picture.png", 1, 1, 0, nullptr,
         std::string("Last-Modified: ") + stamp + "\r\nEtag: \"3b9aca00.0.10\"\r\n" +
             "Cache-Control: no-cache\r\nContent-Type: image/png\r\nContent-Length: 10\r\n" +
             "Connection: close\r\nAccept-Ranges: bytes\r\n\r\n",
         "xxxxxxxxxx"},
        {"range past the end", "page.txt", 0, 0, 0, "bytes=10-",
         std::string("Last-Modified: ") + stamp + "\r\nEtag: \"3b9aca00.0.10\"\r\n" +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\nConnection: "
             "close\r\n" +
             "Accept-Ranges: bytes\r\nContent-Range: bytes */10\r\n\r\n",
         ""},
    };
    for (const auto &c : cases) {
        PairedConnection fake;
        const std::string path = folder.at(c.name);
        fake.server->no_cache = c.no_cache;
        fake.server->no_cache_text_only = c.text_only;
        fake.server->cors_enabled = c.cors;
        fake.conn.request.method = (char *)"GET";
        if (c.range) fake.header("Range", c.range);
        file_info info;
        // Fills info from the real file; serving relies on it, so a failure ends the test here.
        ASSERT_TRUE(query_file_info(&fake.conn, path.c_str(), &info)) << c.label;
        std::string sent =
            fake.sent_by([&] { serve_static_file(&fake.conn, path.c_str(), &info); });

        const std::string status =
            c.range ? (c.body.empty() ? "416 Range Not Satisfiable" : "206 Partial Content")
                    : "200 OK";
        const std::string first = "HTTP/1.1 " + status + "\r\nDate: ";
        ASSERT_EQ(sent.compare(0, first.size(), first), 0) << c.label << ": " << sent;
        // The search starts behind "Date: ", so it finds the end of that line and not of the
        // status line.
        size_t date_end = sent.find("\r\n", first.size());
        ASSERT_NE(date_end, std::string::npos) << c.label;
        std::string date = sent.substr(first.size(), date_end - first.size());
        std::string lines = c.lines;
        size_t mark = lines.find("DATE");
        // Puts the date that was really sent in place of the word, which also checks that the two
        // fields of one answer agree.
        if (mark != std::string::npos) lines.replace(mark, 4, date);
        // Compares everything after the Date line at once, so an extra header, another order or a
        // stray body byte fails the row.
        EXPECT_EQ(sent.substr(date_end + 2), lines + c.body) << c.label;
        // The body alone is counted, not the head: 3 for "bytes=2-4" and 0 for the 416.
        EXPECT_EQ(fake.conn.response_bytes, (int64_t)c.body.size()) << c.label;
    }
}

}  // namespace

// A page that gets the live-reload script is sent as it was read: when it
// shrinks between its status and its reading (an editor's save under way),
// the length said is that of the bytes sent, never more.
TEST(ServeStaticFile, PageWithTheScriptIsSentAsRead) {
    test_support::TempFolder folder;
    const std::string path = folder.at("page.html");
    // 48 bytes, against 16 in the version that replaces it, so a length taken from the old status
    // would promise bytes that never come.
    const std::string before = "<html><body>a longer first version</body></html>";
    const std::string after = "<body>new</body>";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(before.data(), 1, before.size(), f);
    fclose(f);
    PairedConnection fake;
    // Both options are set before start_live_reload, which is given nothing but the server.
    fake.set(DOCUMENT_ROOT, folder.path.c_str());
    fake.set(LIVE_RELOAD, "on");
    ASSERT_EQ(start_live_reload(fake.server), 1);
    fake.conn.request.method = (char *)"GET";
    file_info info;
    // Takes the status while the long version is on disk, so info.size stays at 48 after the
    // rewrite.
    ASSERT_TRUE(query_file_info(&fake.conn, path.c_str(), &info));
    f = fopen(path.c_str(), "wb");  // rewritten after its status was taken
    ASSERT_NE(f, nullptr);
    fwrite(after.data(), 1, after.size(), f);
    fclose(f);
    std::string sent = fake.sent_by([&] { serve_static_file(&fake.conn, path.c_str(), &info); });
    // Ends what start_live_reload began, and only after the answer has been made.
    free_live_reload(fake.server);
    // The script goes in just before the closing body tag: 16 bytes of page and 54 of script make
    // a Content-Length of 70.
    const std::string body =
        "<body>new<script src=\"/qorvextestingserver-reload.js\"></script></body>";
    // The line breaks on both sides make the search match the whole field, so 70 is not found
    // inside a longer number.
    EXPECT_NE(sent.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << sent;
    // Without this a short answer would make the subtraction below wrap around, and substr would
    // throw.
    ASSERT_GE(sent.size(), body.size());
    EXPECT_EQ(sent.substr(sent.size() - body.size()), body) << sent;
}
