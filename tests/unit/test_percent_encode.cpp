// The one percent-encoder and each place that uses it: which bytes each
// place keeps, the case of its hex digits, and where a full buffer cuts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/internal.h"
#include "launcher.h"
#include "http/redirects.h"
#include "serve/listing.h"
#include "test_support.h"
#include "core/text.h"
#include "dav/webdav_propfind.h"

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What a place must write for one byte: the byte itself when it is a letter,
// a digit or listed in kept, else "%" and two hex digits.
std::string expected_for(unsigned char c, const char *kept, bool upper) {
    if (is_ascii_alnum(c) || (c != 0 && strchr(kept, c) != nullptr)) return std::string(1, (char)c);
    char escape[4];
    snprintf(escape, sizeof escape, upper ? "%%%02X" : "%%%02x", c);
    return escape;
}

std::string html_of(unsigned char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        default:
            return std::string(1, (char)c);
    }
}

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenPunctuation) {
    const percent_rule lower = {"-.", 0}, upper = {"/", 1};
    struct Case {
        const percent_rule *rule;
        std::string src;
        std::string out;
    } cases[] = {
        {&lower, "a-b.c d", "a-b.c%20d"},
        {&lower, "a/b", "a%2fb"},
        {&upper, "a/b c", "a/b%20c"},
        {&upper, "\xC3\xA4\x7F", "%C3%A4%7F"},
        {&lower, std::string("a\0b", 3), "a%00b"},  // a counted source may hold a zero byte
        {&lower, "", ""},
    };
    for (const Case &c : cases) {
        char dst[64];
        size_t taken = 99;
        size_t n = percent_encode(c.src.data(), c.src.size(), c.rule, dst, sizeof dst, &taken);
        EXPECT_EQ(std::string(dst), c.out) << c.src;
        EXPECT_EQ(n, c.out.size()) << c.src;
        EXPECT_EQ(taken, c.src.size()) << c.src;
    }
}

TEST(PercentEncode, StopsBeforeTheFirstByteThatDoesNotFit) {
    const percent_rule rule = {"", 1};
    struct Case {
        const char *src;
        size_t size;
        const char *out;
        size_t taken;
    } cases[] = {
        {"ab cd", 5, "ab", 2},     // "%20" and the terminator need four bytes
        {"ab cd", 6, "ab%20", 3},  // and "c" no longer fits after it
        {"ab cd", 7, "ab%20c", 4}, {"abc", 3, "ab", 2}, {"abc", 1, "", 0},
    };
    for (const Case &c : cases) {
        char dst[16];
        memset(dst, 'Z', sizeof dst);
        size_t taken = 99;
        size_t n = percent_encode(c.src, strlen(c.src), &rule, dst, c.size, &taken);
        EXPECT_STREQ(dst, c.out) << c.src << " size " << c.size;
        EXPECT_EQ(n, strlen(c.out));
        EXPECT_EQ(taken, c.taken) << c.src << " size " << c.size;
        EXPECT_EQ(dst[c.size], 'Z') << "wrote past the buffer";
    }
    char untouched = 'Z';
    size_t taken = 99;
    EXPECT_EQ(percent_encode("a", 1, &rule, &untouched, 0, &taken), 0u);
    EXPECT_EQ(untouched, 'Z');
    EXPECT_EQ(taken, 0u);
}

// Listing names (and the URL routine of the engine): lower-case digits.
TEST(PercentEncodeSites, UrlEscapesOfEveryByte) {
    for (int c = 1; c < 256; c++) {
        char src[2] = {(char)c, 0}, dst[8];
        encode_url_escapes(src, dst, sizeof dst);
        EXPECT_EQ(std::string(dst), expected_for((unsigned char)c, "._-$,;~()", false)) << c;
    }
}

// Redirect targets: everything printable but what would end the header value
// or read as syntax; capital digits.
TEST(PercentEncodeSites, LocationOfEveryByte) {
    for (int c = 1; c < 256; c++) {
        char src[3] = {'/', (char)c, 0}, dst[8];
        encode_location_path(src, dst, sizeof dst);
        EXPECT_EQ(std::string(dst),
                  "/" + expected_for((unsigned char)c, "!$&()*+,-./:;<=>@[]^_`{|}~", true))
            << c;
    }
}

// The listing's links to each folder of the path: lower-case digits, "/" kept.
TEST(PercentEncodeSites, ListingTrailOfEveryByte) {
    for (int c = 1; c < 256; c++) {
        if (c == '/') continue;
        std::string uri = std::string("/") + (char)c + "/";
        char out[256];
        build_location_trail(uri.c_str(), out, sizeof out);
        std::string href = "/" + expected_for((unsigned char)c, "._-$,;~()/", false) + "/";
        EXPECT_EQ(std::string(out),
                  "/<a href='" + href + "'>" + html_of((unsigned char)c) + "</a>/")
            << c;
    }
}

// The QR code's address: everything printable but blanks, quotes, <, >, `,
// { and }, capital digits; "%", "#" and "?" keep their meaning.
TEST(PercentEncodeSites, QrAddressOfEveryByte) {
    launcher_settings s;
    memset(&s, 0, sizeof s);
    for (int c = 1; c < 256; c++) {
        char suffix[3] = {'/', (char)c, 0}, out[64];
        s.url_suffix = suffix;
        ASSERT_EQ(build_qr_text(&s, "http://h", out, sizeof out), 1) << c;
        EXPECT_EQ(std::string(out),
                  "http://h/" + expected_for((unsigned char)c, "!#$%&'()*+,-./:;=?@[\\]^_|~", true))
            << c;
    }
}

// The href of a PROPFIND answer for a file requested as uri.
std::string propfind_href(const std::string &uri) {
    test_support::PairedConnection paired;
    paired.conn.request.uri = const_cast<char *>(uri.c_str());
    paired.conn.request.method = const_cast<char *>("PROPFIND");
    file_info info;
    memset(&info, 0, sizeof info);
    std::string all = paired.sent_by([&] { handle_propfind_request(&paired.conn, &info, "/x"); });
    size_t at = all.find("<d:href>"), end = all.find("</d:href>");
    if (at == std::string::npos || end == std::string::npos) return "(no href) " + all;
    return all.substr(at + 8, end - at - 8);
}

// PROPFIND hrefs: the unreserved bytes and "/" kept, capital digits.
TEST(PercentEncodeSites, PropfindHrefOfEveryByte) {
    for (int c = 1; c < 256; c++) {
        EXPECT_EQ(propfind_href(std::string("/") + (char)c),
                  "/" + expected_for((unsigned char)c, "-._~/", true))
            << c;
    }
}

// A long PROPFIND href is encoded whole, not cut.
TEST(PercentEncodeSites, PropfindHrefLongerThanAPath) {
    std::string encoded = "/";
    for (int i = 0; i < 3000; i++) encoded += "%20";
    EXPECT_EQ(propfind_href("/" + std::string(3000, ' ')), encoded);
}

}  // namespace
