// The built-in stylesheet and the file hook that serves it: which requests
// it answers, the Firefox variant, and what the text itself holds.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "stylesheet.h"

namespace {

// Exercises the hook that answers a request for one stylesheet from text held in the program, then
// checks that text. The hook tests fill a zeroed connection through FakeRequest, hand it to
// stylesheet_responder by way of ask(), and tell the plain text from the Firefox variant by
// comparing the returned pointer with stylesheet_text. The text tests cut the body of one rule out
// with rule_of() and search it, or pass it on to picture_size(), which decodes the base64 and
// reads the PNG header.
const char css_path[] = "/srv/www/qorvextestingserver.css";
const char css_uri[] = "/qorvextestingserver.css";

// Keeps the caller's pointers and copies no text, so the strings must outlive the request; the
// literals used here do.
struct FakeRequest {
    connection conn;
    FakeRequest(const char *uri = css_uri) {
        // Has to come before the uri is set. It leaves no headers and no query, so a test adds
        // only what it is about.
        memset(&conn, 0, sizeof conn);
        conn.request.uri = const_cast<char *>(uri);
    }
    void header(const char *name, const char *value) {
        // The count moves on with each call, so headers keep the order in which they were added,
        // which the tests on position and on duplicates depend on. The caller must stay within the
        // size of the array.
        header_field &h = conn.request.headers[conn.request.header_count++];
        h.name = const_cast<char *>(name);
        h.value = const_cast<char *>(value);
    }
};

const char *ask(FakeRequest &r, const char *path = css_path, size_t *length = nullptr) {
    // Takes the length when a caller has no use for it, so the hook gets a valid pointer either
    // way.
    size_t ignored = 0;
    return stylesheet_responder(&r.conn, path, length ? length : &ignored);
}

// Kept first in this file so that, run as one process, it meets the variant
// before anything else has made it.
TEST(StylesheetResponder, ConcurrentFirstFirefoxRequestsShareOneVariant) {
    const int threads = 16;
    // Sized before the threads start, so each thread writes its own element, the vector does not
    // reallocate and no lock is needed.
    std::vector<const char *> seen(threads, nullptr);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop goes on changing it while the threads run.
        pool.emplace_back([t, &seen] {
            FakeRequest r;
            r.header("User-Agent", "Mozilla/5.0 Gecko/20100101 Firefox/115.0");
            seen[t] = ask(r);
        });
    }
    // Joining makes the threads' writes visible here and keeps seen alive until the last of them
    // is done with it.
    for (auto &th : pool) th.join();
    // Once seen[0] is neither null nor the plain text, comparing the rest with it shows that all
    // 16 threads got the same variant.
    ASSERT_NE(seen[0], nullptr);
    EXPECT_NE(seen[0], stylesheet_text);
    for (const char *p : seen) EXPECT_EQ(p, seen[0]);
}

// Uri and path must both fit. The subfolder row has a path that ends in the right name and misses
// because of its uri. The path must end in the name with its letter case and be longer than the
// name: the bare 23 bytes miss, 24 with a leading slash hit.
TEST(StylesheetResponder, AnswersOnlyTheStylesheetRequest) {
    struct Case {
        const char *label, *uri, *path;
        bool answered;
    } cases[] = {
        {"the stylesheet", css_uri, css_path, true},
        {"a shadowed real file at the root", css_uri, "/qorvextestingserver.css", true},
        {"no request on the connection", nullptr, css_path, false},
        {"path of exactly the name's length", css_uri, "qorvextestingserver.css", false},
        {"short path", css_uri, "/a.css", false},
        {"other file", css_uri, "/srv/www/index.html", false},
        {"name in capitals", "/QORVEXTESTINGSERVER.CSS", "/srv/www/QORVEXTESTINGSERVER.CSS", false},
        {"path in capitals, uri exact", css_uri, "/srv/www/QorvexTestingServer.css", false},
        {"inside a subfolder", "/sub/qorvextestingserver.css",
         "/srv/www/sub/qorvextestingserver.css", false},
        {"longer name", "/xqorvextestingserver.css", "/srv/www/xqorvextestingserver.css", false},
    };
    for (const Case &c : cases) {
        FakeRequest r(c.uri);
        // An arbitrary start value: a hook that wrote to length on a miss, even a zero, would
        // show.
        size_t length = 12345;
        const char *text = ask(r, c.path, &length);
        if (c.answered) {
            // Compares addresses, not content: a request without a User-Agent gets the built-in
            // text itself and not a copy.
            EXPECT_EQ(text, stylesheet_text) << c.label;
            EXPECT_EQ(length, stylesheet_length) << c.label;
        } else {
            EXPECT_EQ(text, nullptr) << c.label;
            EXPECT_EQ(length, 12345u) << c.label << ": length touched on a miss";
        }
    }
}

TEST(StylesheetResponder, AQueryDoesNotChangeTheAnswer) {
    // Dispatch splits the query off the uri before the hook is asked.
    FakeRequest r;
    r.conn.request.query = const_cast<char *>("v=2");
    EXPECT_EQ(ask(r), stylesheet_text);
}

// Calls the hook directly, since ask() passes the address of an existing connection.
TEST(StylesheetResponder, NoConnectionIsNoAnswer) {
    size_t length = 0;
    EXPECT_EQ(stylesheet_responder(nullptr, css_path, &length), nullptr);
}

// The number straight after "Firefox/" decides, not the rv: or Gecko part. It has to be read
// whole, as the first two digits of 128 would give 12 and miss. A letter after the slash counts as
// no version, and the name is matched with its letter case.
TEST(StylesheetResponder, FirefoxFrom21GetsTheVariant) {
    struct Case {
        const char *user_agent;
        bool variant;
    } cases[] = {
        {"Mozilla/5.0 (X11; rv:20.0) Gecko/20100101 Firefox/20.0", false},
        {"Mozilla/5.0 (X11; rv:21.0) Gecko/20100101 Firefox/21.0", true},
        {"Mozilla/5.0 Firefox/128.0", true},
        {"Firefox/3.6", false},
        {"Firefox/", false},
        {"Firefox/x21", false},
        {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", false},
        {"firefox/40", false},
        {"", false},
    };
    for (const Case &c : cases) {
        FakeRequest r;
        r.header("User-Agent", c.user_agent);
        size_t length = 0;
        const char *text = ask(r, css_path, &length);
        ASSERT_NE(text, nullptr) << c.user_agent;
        // Holds for both texts, because each blanked prefix gives way to as many blanks.
        EXPECT_EQ(length, stylesheet_length) << c.user_agent;
        EXPECT_EQ(text != stylesheet_text, c.variant) << c.user_agent;
    }
}

TEST(StylesheetResponder, VariantIsTheTextWithMozPrefixesBlanked) {
    FakeRequest r;
    r.header("User-Agent", "Firefox/21");
    const char *variant = ask(r);
    ASSERT_NE(variant, stylesheet_text);
    EXPECT_EQ(strlen(variant), stylesheet_length);
    std::string expected(stylesheet_text, stylesheet_length);
    size_t blanked = 0;
    // Five bytes replace five, so later offsets stay valid and the search can step past the
    // blanks. "-moz-border-radius:2px" becomes five blanks and the plain property.
    for (size_t at = 0; (at = expected.find("-moz-", at)) != std::string::npos; at += 5, blanked++)
        expected.replace(at, 5, "     ");
    // Without this check, a text that has no such prefix would make the comparison below prove
    // nothing.
    EXPECT_GE(blanked, 2u) << "the text should carry -moz- rules to blank";
    EXPECT_EQ(std::string(variant, stylesheet_length), expected);
    EXPECT_EQ(strstr(variant, "-moz-"), nullptr);
}

// The search covers indexes 0 to 7, so a User-Agent at 8 or 9 is missed, and the name must match
// in letter case.
TEST(FindUserAgent, ExactNameAmongTheFirstEightHeaders) {
    struct Case {
        int position;  // of the User-Agent header among 10
        const char *name;
        bool found;
    } cases[] = {
        {0, "User-Agent", true},  {7, "User-Agent", true},  {8, "User-Agent", false},
        {9, "User-Agent", false}, {0, "user-agent", false}, {0, "USER-AGENT", false},
    };
    for (const Case &c : cases) {
        FakeRequest r;
        // Ten headers are set in every case, so a miss at index 8 comes from the limit of the
        // search and not from the header count.
        for (int i = 0; i < 10; i++) {
            if (i == c.position)
                r.header(c.name, "Firefox/30");
            else
                r.header("X-Filler", "1");
        }
        const char *ua = find_user_agent(&r.conn.request);
        if (c.found)
            EXPECT_STREQ(ua, "Firefox/30") << c.position;
        else
            EXPECT_EQ(ua, nullptr) << c.position << " " << c.name;
        // The ninth header is never seen, so the plain text is served.
        EXPECT_EQ(ask(r) != stylesheet_text, c.found) << c.position << " " << c.name;
    }
}

TEST(FindUserAgent, FirstOfTwoWinsAndNoHeadersIsNone) {
    FakeRequest r;
    EXPECT_EQ(find_user_agent(&r.conn.request), nullptr);
    r.header("User-Agent", "first");
    r.header("User-Agent", "second");
    EXPECT_STREQ(find_user_agent(&r.conn.request), "first");
}

// ------------------------------------------------------------ the text

const std::string &text() {
    static const std::string t(stylesheet_text, stylesheet_length);
    return t;
}

std::string rule_of(const std::string &selector) {
    // Rules are written "selector{...}" with nothing between them.
    size_t at = 0;
    // The added brace and the look at the byte before make the selector match as a whole: "td" in
    // "}table td{x}" follows a blank, so the search moves on by one byte.
    while ((at = text().find(selector + "{", at)) != std::string::npos) {
        if (at == 0 || text()[at - 1] == '}') {
            size_t end = text().find('}', at);
            // Leaves out the selector and both braces. For "body{a}" the match is at 0 and the end
            // at 6, so one byte is taken from index 5.
            return text().substr(at + selector.size() + 1, end - at - selector.size() - 1);
        }
        at += 1;
    }
    return "(missing)";
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string base64_decode(const std::string &in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = base64_value(c);
        // Padding has no value and ends the data, as would a stray byte; bits still waiting are
        // dropped.
        if (v < 0) break;
        // Not masked: what falls off the top has already been written, and at most 4 bits wait
        // between bytes. "TQ==" gives 010011 010000, whose first 8 bits are 0x4D, 'M'.
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char)((acc >> bits) & 0xFF));
        }
    }
    return out;
}

uint32_t big_endian(const std::string &s, size_t at) {
    // Each byte goes through unsigned char first, or one of 0x80 and above could spread its sign
    // over the higher bytes. Bytes 00 00 00 18 give 24. The caller must make sure that at + 3 lies
    // within the string.
    return ((uint32_t)(unsigned char)s[at] << 24) | ((uint32_t)(unsigned char)s[at + 1] << 16) |
           ((uint32_t)(unsigned char)s[at + 2] << 8) | (uint32_t)(unsigned char)s[at + 3];
}

// The picture of a rule: width and height from the PNG head, or 0x0.
std::pair<uint32_t, uint32_t> picture_size(const std::string &rule) {
    const std::string marker = "url(data:image/png;base64,";
    size_t at = rule.find(marker);
    if (at == std::string::npos) return {0, 0};
    size_t end = rule.find(')', at);
    std::string png = base64_decode(rule.substr(at + marker.size(), end - at - marker.size()));
    // A PNG has an 8-byte signature, 4 bytes of chunk length, the type at 12, the width at 16 and
    // the height at 20, so 24 bytes are the least needed. The size test comes first because the
    // reads after it rely on it.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    return {big_endian(png, 16), big_endian(png, 20)};
}

TEST(StylesheetText, OneLineWithTheLengthItReports) {
    EXPECT_EQ(strlen(stylesheet_text), stylesheet_length);
    EXPECT_EQ(text().find('\n'), std::string::npos);
    EXPECT_EQ(text().find('\r'), std::string::npos);
}

TEST(StylesheetText, EverySelectorOfThePageHasItsRule) {
    const char *selectors[] = {
        "body",          ".page",         ".pageinner",
        ".head1",        ".notes",        ".head2",
        ".head3",        ".home",         ".loc_server",
        ".loc_server a", ".loc_local",    ".listingcontainer",
        ".listing",      "table th a",    "table td a",
        ".th_name",      ".th_type",      ".th_size",
        ".th_date",      ".td_icon",      ".td_name",
        ".td_type",      ".td_size",      ".td_date",
        ".icon",         ".ico_def",      ".hilight",
        ".hilight td",   ".hilight td a", "table tr.tr_item:hover",
        ".sort",         ".sort_dn",      ".sort_up",
    };
    for (const char *s : selectors) EXPECT_NE(rule_of(s), "(missing)") << s;
    // Searched for directly because two selectors share the rule: rule_of("table.listing td")
    // would find a comma before the name and pass over it.
    EXPECT_NE(text().find("table.listing th,table.listing td{"), std::string::npos);
    EXPECT_NE(rule_of(".pageinner").find("width:728px"), std::string::npos);
    EXPECT_NE(rule_of(".head2").find("background:#323d41"), std::string::npos);
    EXPECT_NE(rule_of("table tr.tr_item:hover").find("#F5F5F5"), std::string::npos);
    EXPECT_NE(rule_of(".hilight td a").find("#3355AA"), std::string::npos);
}

TEST(StylesheetText, RoundingAndShadowsWrittenWithEveryPrefix) {
    for (const char *property : {"border-radius:2px", "box-shadow:0 4px 16px #AAAAAA"}) {
        std::string rule = rule_of(".pageinner");
        for (const char *prefix : {"-moz-", "-webkit-", "-ms-"})
            EXPECT_NE(rule.find(std::string(prefix) + property), std::string::npos)
                << prefix << property;
        // The semicolon keeps a prefixed form from counting as the plain one, since
        // "-ms-border-radius:2px" contains "border-radius:2px" too.
        EXPECT_NE(rule.find(std::string(";") + property), std::string::npos)
            << "plain " << property;
    }
    std::string bar = rule_of(".head2");
    for (const char *prefix :
         {"-moz-box-shadow:", "-webkit-box-shadow:", "-ms-box-shadow:", ";box-shadow:"})
        EXPECT_NE(bar.find(prefix), std::string::npos) << prefix;
    EXPECT_NE(bar.find("inset"), std::string::npos);
}

TEST(StylesheetText, EveryPictureIsAPngOfItsSize) {
    struct Case {
        const char *selector;
        uint32_t width, height;
    } cases[] = {
        {".home", 24, 24},    {".icon", 16, 16},     {".ico_dir", 16, 16}, {".ico_pdir", 16, 16},
        {".ico_swf", 16, 16}, {".ico_css", 16, 16},  {".ico_xml", 16, 16}, {".ico_txt", 16, 16},
        {".ico_key", 16, 16}, {".ico_js", 16, 16},   {".ico_zip", 16, 16}, {".ico_img", 16, 16},
        {".ico_pic", 16, 16}, {".ico_mov", 16, 16},  {".ico_snd", 16, 16}, {".ico_pdf", 16, 16},
        {".ico_doc", 16, 16}, {".ico_html", 16, 16}, {".sort_dn", 10, 6},  {".sort_up", 10, 6},
    };
    std::vector<std::string> seen;
    for (const Case &c : cases) {
        std::string rule = rule_of(c.selector);
        auto size = picture_size(rule);
        EXPECT_EQ(size.first, c.width) << c.selector;
        EXPECT_EQ(size.second, c.height) << c.selector;
        // Filled in the order of cases, so one index gives both the picture and its selector in
        // the comparison of pairs below.
        seen.push_back(rule.substr(rule.find("url(")));
    }
    // Each kind of entry has a picture of its own.
    for (size_t i = 0; i < seen.size(); i++)
        for (size_t j = i + 1; j < seen.size(); j++)
            EXPECT_NE(seen[i], seen[j]) << cases[i].selector << " and " << cases[j].selector;
    EXPECT_EQ(rule_of(".sort").find("url("), std::string::npos) << ".sort has no picture itself";
}

}  // namespace
