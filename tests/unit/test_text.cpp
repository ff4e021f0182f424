// Byte-string routines: tokenising in place, wildcard matching, URL escapes,
// option lists, HTTP dates and the escapers used for logs and HTML.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/text.h"

namespace {

// Runs the byte-string routines over tables of inputs and the results they must give. A row holds
// the arguments and the expected output; a loop makes the call and names the row when it fails.
// Several tests fill the destination with 'Z' first, so that the byte just past the given size
// shows whether it was touched. match() and walk() wrap the pattern matcher and the list iterator:
// the one supplies the pattern's length, the other gathers slices into strings that can be
// compared.
int match(const char *pattern, const char *subject) {
    return pattern_match_length(pattern, (int)strlen(pattern), subject);
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"Content-Length", "content-length", 0},
        {"ABC", "abd", -1},
        {"abd", "ABC", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"\xC4", "\xE4", -1},  // high bytes are never folded
        {"[", "a", -1},        // '[' (0x5b) is not an upper-case letter
    };
    for (const Case &c : cases) {
        int r = ascii_casecmp(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so the rows state only the order and not the size of
        // the difference.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // The value is the difference of the folded bytes: 'A' becomes 'a', which is 2 below 'c'.
    EXPECT_EQ(ascii_casecmp("A", "c"), 'a' - 'c');
    // The first nine bytes agree once folded; the tenth sets 'l' against 'x' and makes the result
    // negative.
    EXPECT_EQ(ascii_ncasecmp("Index.HTML", "index.htmx", 9), 0);
    EXPECT_LT(ascii_ncasecmp("Index.HTML", "index.htmx", 10), 0);
    // A count larger than both strings stops at their terminators, and a count of 0 compares
    // nothing.
    EXPECT_EQ(ascii_ncasecmp("ab", "AB", 5), 0);
    EXPECT_EQ(ascii_ncasecmp("x", "y", 0), 0);
}

TEST(BoundedCopy, AlwaysTerminates) {
    char buf[4];
    memset(buf, 'Z', sizeof buf);
    // The size includes the terminator: 4 leaves room for three bytes, and 1 for the terminator
    // alone.
    bounded_copy(buf, sizeof buf, "abcdef");
    EXPECT_STREQ(buf, "abc");
    bounded_copy(buf, 1, "abc");
    EXPECT_STREQ(buf, "");
    bounded_copy(buf, sizeof buf, "ab");
    EXPECT_STREQ(buf, "ab");
}

// A token ends at the first delimiter, and the separators right after it are skipped as a run. In
// "GET  /x" the first blank ends the token and the second is skipped, so the cursor lands on "/x".
// Without separators ",,x" keeps its empty tokens. An escape turns the next byte into data and is
// itself taken out.
TEST(SplitToken, CutsInPlace) {
    struct Case {
        const char *text, *delimiters, *separators;
        char escape;
        std::vector<std::string> tokens;  // successive tokens
        const char *rest;                 // cursor text after them
    } cases[] = {
        {"GET  /x HTTP/1.1", " ", " ", 0, {"GET"}, "/x HTTP/1.1"},
        {"GET /x HTTP/1.1", " ", " ", 0, {"GET", "/x", "HTTP/1.1"}, ""},
        {"a\\\"b\" rest", "\"", " ", '\\', {"a\"b"}, "rest"},
        {"a\\\"b\\\"c\"tail", "\"", " ", '\\', {"a\"b\"c"}, "tail"},
        {"a\\\"\"x", "\"", "", '\\', {"a\""}, "x"},
        {"abc\\", "\"", " ", '\\', {"abc"}, ""},  // trailing escape is dropped
        {"a\\\"bc", "\"", " ", '\\', {"a\"bc"}, ""},
        {"a\\b\"c", "\"", "", 0, {"a\\b"}, "c"},  // escape 0: backslash is data
        {"", " ", " ", 0, {"", ""}, ""},
        {",,x", ",", "", 0, {"", "", "x"}, ""},
        {"k: v", ":", " ", 0, {"k"}, "v"},
    };
    for (const Case &c : cases) {
        // A writable copy with its terminator, since the routine cuts inside the text it is given.
        std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
        char *cursor = buf.data();
        for (const std::string &want : c.tokens) {
            EXPECT_EQ(std::string(split_token(&cursor, c.delimiters, c.separators, c.escape)), want)
                << c.text;
        }
        EXPECT_STREQ(cursor, c.rest) << c.text;
        // The cursor may rest on the terminator but not go past it. Calls made there give empty
        // tokens, as the row with the empty text asks for two.
        EXPECT_LE(cursor, buf.data() + buf.size() - 1);
    }
}

TEST(SplitToken, ZeroesDelimiterAndSeparators) {
    char line[] = "GET  /x HTTP/1.1";
    char *cursor = line;
    split_token(&cursor, " ", " ", 0);
    // Index 3 held the delimiter and index 4 a separator; both are cleared, and the cursor stands
    // on the slash at 5.
    EXPECT_EQ(line[3], '\0');
    EXPECT_EQ(line[4], '\0');
    EXPECT_EQ(cursor, line + 5);

    char quoted[] = "a\\\"b\" rest";
    cursor = quoted;
    char *token = split_token(&cursor, "\"", " ", '\\');
    EXPECT_EQ(strlen(token), 3u);
    // Taking out the backslash moves b from index 3 to 2, so 3 is cleared as well; 4 held the
    // closing quote and 5 the blank.
    for (int i = 3; i < 6; i++) EXPECT_EQ(quoted[i], '\0') << i;
}

TEST(FindHeaderValue, FoldsCaseFirstMatchWins) {
    char n1[] = "Host", v1[] = "example", n2[] = "Content-Length", v2[] = "42",
         n3[] = "content-length", v3[] = "7";
    request_record request{};
    request.header_count = 3;
    request.headers[0] = {n1, v1};
    request.headers[1] = {n2, v2};
    request.headers[2] = {n3, v3};
    EXPECT_STREQ(find_header_value(&request, "content-length"), "42");
    EXPECT_STREQ(find_header_value(&request, "HOST"), "example");
    EXPECT_EQ(find_header_value(&request, "Content-Type"), nullptr);
    // One letter short of a stored name: a prefix is no match.
    EXPECT_EQ(find_header_value(&request, "Content-Lengt"), nullptr);
    // The entries are still in the array; the count alone tells the search where to stop.
    request.header_count = 0;
    EXPECT_EQ(find_header_value(&request, "Host"), nullptr);
}

// A single star stops at a slash and a double one crosses it. For "**a**b" on "ab a" the first
// stars try "ab " and reach the last a, but no b follows; they fall back to covering nothing, and
// "ab" gives 2. An alternative that covers at least one byte ends the search, while 0 or -1 passes
// on to the next, and the last one's result stands.
TEST(PatternMatch, Table) {
    struct Case {
        const char *pattern, *subject;
        // Number of subject bytes covered from the start, or -1. Without a $ the match need not
        // reach the end: "/docs" covers 5 bytes of "/docs/a.html".
        int expected;
    } cases[] = {
        {"**.htpasswd$", "/site/.htpasswd", 15},
        {"**.htpasswd$", "/site/.htpasswd.old", -1},
        {"**.htpasswd$", "/.htpasswd", 10},
        {"/img/*.png", "/img/a.png", 10},
        {"/img/*.png", "/img/sub/a.png", -1},
        {"/img/**.png", "/img/a.png", 10},
        {"/img/**.png", "/img/sub/a.png", 14},
        {"/docs", "/docs/a.html", 5},
        {"/docs", "/doc", -1},
        {"/Docs", "/docs", -1},  // case matters
        {"a|b", "b", 1},
        {"a|b", "a", 1},
        {"x|y", "z", -1},
        {"x|y|ab", "abc", 2},
        {"|a", "a", 1},  // an empty first alternative passes on
        {"a|", "z", 0},  // last alternative's result is returned unchanged
        {"", "anything", 0},
        {"ab?", "ab", -1},
        {"ab?", "abc", 3},
        {"a?c", "a/c", 3},  // ? also matches a slash
        {"abc$", "abc", 3},
        {"abc$", "abcd", -1},
        {"a$junk", "a", 1},  // bytes after $ are never looked at
        {"*", "abc/def", 3},
        {"**", "abc/def", 7},
        {"/*", "/", 1},
        {"*.js$", "a.b.js", 6},
        {"*a", "aba", 3},  // longest cover tried first
        {"*a", "bab", 2},
        {"*/x", "a/x", 3},
        {"**/x|*.c", "q.c", 3},
        // The first star takes the longest cover after which the rest still
        // matches, even when a shorter one would give a longer match.
        {"**a**b", "ab a ab", 7},
        {"**a**b", "ab a", 2},
        {"*a*b", "xaxb/ab", 4},
        {"**a*b", "a/b/a", -1},
        {"**a*b$", "aab/ab", 6},
        {"**.bak", "x.bak.old", 5},
        {"***x", "a/bx/c", 4},
        {"**a**a**a**b$", "aaab", 4},
        {"**a**a**a**b$", "aab", -1},
        {"/x/*", "/x/a/b", 4},
        {"*?*?", "ab", 2},
        {"**$", "a/b", 3},
        {"*$", "a/b", -1},
        {"?**", "", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(match(c.pattern, c.subject), c.expected) << c.pattern << " on " << c.subject;
    }
}

TEST(PatternMatch, UsesOnlyTheGivenLength) {
    // The pattern is a slice of a longer option text.
    const char *option = "/a/*.png,/b";
    EXPECT_EQ(pattern_match_length(option, 8, "/a/x.png"), 8);
    EXPECT_EQ(pattern_match_length(option, 2, "/a/x.png"), 2);
    // The length ends before the bar, so b is not an alternative here.
    EXPECT_EQ(pattern_match_length("a|b", 1, "b"), -1);
}

// Folding applies to pattern and subject alike. In the row with flags 3 a backslash of the pattern
// meets a slash and a slash meets a backslash: 7 bytes of "C:/Site", 3 of "\A\" and 9 of
// ".HTPASSWD" make 19. Without slash folding a star runs over backslashes, so "/x*" covers all 6
// bytes.
TEST(PatternMatch, FoldingFlags) {
    struct Case {
        const char *pattern, *subject;
        int flags, expected;
    } cases[] = {
        {"**.bak$", "/NOTES.BAK", 0, -1},
        {"**.bak$", "/NOTES.BAK", PATTERN_FOLD_CASE, 10},
        {"/Members", "/mEMBERS/x", PATTERN_FOLD_CASE, 8},
        {"/private/*", "/private\\secret.txt", 0, -1},  // a backslash is a name byte
        {"/private/*", "/private\\secret.txt", PATTERN_BACKSLASH_IS_SLASH, 19},
        {"/private/*x", "/private\\a\\x", PATTERN_BACKSLASH_IS_SLASH, -1},  // * stops there
        {"/x*", "/x\\a\\b", 0, 6},
        {"c:\\site/**.htpasswd$", "C:/Site\\A\\.HTPASSWD", 3, 19},
        {"é", "É", PATTERN_FOLD_CASE, -1},  // only ASCII letters fold
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pattern_match_length_with(c.pattern, (int)strlen(c.pattern), c.subject, c.flags),
                  c.expected)
            << c.pattern << " on " << c.subject << " flags " << c.flags;
    }
}

TEST(PatternMatch, ManyStarsCostLinearTime) {
    // A backtracking search would take longer than the age of the universe
    // here; the matcher visits each star and position once.
    std::string subject(4000, 'a');
    const char *pattern = "**a**a**a**a**b$";
    // The steady clock cannot be set back. The one limit at the end covers all the matches here
    // and the building of their strings.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(match(pattern, subject.c_str()), -1);
    // Changing the last byte turns the miss into a match of the full length, so the same pattern
    // is timed both when it fails and when it succeeds.
    subject.back() = 'b';
    EXPECT_EQ(match(pattern, subject.c_str()), 4000);
    std::string segments;
    // 3600 bytes without a b, so neither alternative can match, and the ** of the second offers a
    // new start at each of the 400 slashes.
    for (int i = 0; i < 400; i++) segments += "/aaaaaaaa";
    EXPECT_EQ(match("*a*a*a*a*b|**/*a*a*a*b$", segments.c_str()), -1);
    std::string stars;
    for (int i = 0; i < 100; i++) stars += "*a";  // more stars than the stack holds
    // The subject now ends in b after 3999 a's. The longest cover ends on the last a, and the b
    // stays outside the match.
    EXPECT_EQ(match(stars.c_str(), subject.c_str()), 3999);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 1.0);
}

// The result counts the decoded bytes without the terminator. An escape that lacks two hex digits
// is copied as it stands, so "/a%20b%2" gives 6 bytes. In "%%41" the first percent sign is copied
// and the second still starts an escape, which gives "%A".
TEST(DecodeUrlEscapes, Table) {
    struct Case {
        const char *src;
        int plus;
        const char *out;
        int result;
    } cases[] = {
        {"/a%20b%2", 0, "/a b%2", 6}, {"%41%42", 0, "AB", 2}, {"a+b", 0, "a+b", 3},
        {"a+b", 1, "a b", 3},         {"%4g%", 0, "%4g%", 4}, {"%e4%C3", 0, "\xe4\xc3", 2},
        {"%%41", 0, "%A", 2},         {"", 0, "", 0},
    };
    for (const Case &c : cases) {
        char dst[64];
        EXPECT_EQ(decode_url_escapes(c.src, (int)strlen(c.src), dst, sizeof dst, c.plus), c.result)
            << c.src;
        EXPECT_STREQ(dst, c.out) << c.src;
    }
}

TEST(DecodeUrlEscapes, SmallDestinationAndInPlace) {
    char dst[8];
    memset(dst, 'Z', sizeof dst);
    // A buffer that is too small gives -1 but still holds a terminated beginning: three bytes for
    // a size of 4.
    EXPECT_EQ(decode_url_escapes("abcdefghij", 10, dst, 4, 0), -1);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(dst[4], 'Z');
    // Exactly fitting: the whole source decoded.
    EXPECT_EQ(decode_url_escapes("a%41", 4, dst, 3, 0), 2);
    EXPECT_STREQ(dst, "aA");
    // The length bounds the source: the escape after it is not read.
    EXPECT_EQ(decode_url_escapes("ab%41", 3, dst, sizeof dst, 0), 3);
    EXPECT_STREQ(dst, "ab%");
    // Three bytes end inside the escape, so it is copied undecoded although its second digit
    // stands right behind.
    EXPECT_EQ(decode_url_escapes("a%41", 3, dst, sizeof dst, 0), 3);
    EXPECT_STREQ(dst, "a%4");

    char same[] = "/x%2Fy%20z";
    // Source and destination may be the same because the output cannot overtake the input: an
    // escape reads three bytes and writes one. The 10 bytes here become 6.
    EXPECT_EQ(decode_url_escapes(same, (int)strlen(same), same, sizeof same, 0), 6);
    EXPECT_STREQ(same, "/x/y z");
    // A %00 escape ends the text for later string handling.
    char nul[] = "a%00b";
    // The result counts the a, the zero byte and the b, while string functions see a length of 1;
    // comparing the two reveals an embedded zero.
    EXPECT_EQ(decode_url_escapes(nul, 5, nul, sizeof nul, 0), 3);
    EXPECT_STREQ(nul, "a");
}

// Slashes are escaped too, so the routine suits a single name and not a whole path. For "ab cd"
// with size 5 the escape would need 2 + 3 + 1 = 6 bytes, so it is left out, and c and d still go
// in.
TEST(EncodeUrlEscapes, Table) {
    struct Case {
        const char *src;
        size_t size;
        const char *out;
    } cases[] = {
        {"a b(1).txt", 64, "a%20b(1).txt"},
        {"\xe4", 64, "%e4"},
        {"._-$,;~()", 64, "._-$,;~()"},
        {"a/b?c#d", 64, "a%2fb%3fc%23d"},
        {"abcdef", 4, "abc"},
        {"ab cd", 5, "abcd"},  // the blank's escape no longer fits, later bytes still do
        {"ab c", 6, "ab%20"},
        {"x", 1, ""},
    };
    for (const Case &c : cases) {
        char dst[128];
        memset(dst, 'Z', sizeof dst);
        encode_url_escapes(c.src, dst, c.size);
        EXPECT_STREQ(dst, c.out) << c.src << " size " << c.size;
        EXPECT_EQ(dst[c.size], 'Z') << c.src;
    }
}

// has_value keeps "k=", whose value is empty, apart from ".abc", which has none; value is an empty
// string in both.
struct Item {
    std::string item;
    bool has_value;
    std::string value;
};

std::vector<Item> walk(const char *list, bool want_value) {
    std::vector<Item> items;
    list_item item, value;
    // The returned pointer is the whole state of the walk and is handed back until it is null. A
    // null value pointer asks for items that are not cut at '='.
    while ((list = next_list_item(list, &item, want_value ? &value : nullptr)) != nullptr) {
        // The slice is part of a longer list, so its length, not a terminator, has to bound the
        // copy.
        Item it{std::string(item.ptr, item.len), false, ""};
        if (want_value && value.ptr != nullptr) {
            it.has_value = true;
            it.value.assign(value.ptr, value.len);
        } else if (want_value) {
            EXPECT_EQ(value.len, 0);
        }
        items.push_back(it);
        // The lists here have at most four items. Stopping at eleven turns an iterator that does
        // not advance into a failed count instead of an endless loop.
        if (items.size() > 10) break;
    }
    return items;
}

TEST(NextListItem, Items) {
    auto items = walk("index.html,index.htm", false);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].item, "index.html");
    EXPECT_EQ(items[1].item, "index.htm");

    // An empty item between two commas is reported, while the comma that ends "a," further down
    // adds none.
    items = walk("a,,b", false);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].item, "");
    EXPECT_EQ(items[2].item, "b");

    items = walk("a, b", false);  // no trimming
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].item, " b");

    items = walk("a=b.html", false);  // without a value the '=' is kept
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].item, "a=b.html");

    items = walk("a,", false);
    ASSERT_EQ(items.size(), 1u);

    EXPECT_TRUE(walk("", false).empty());
    EXPECT_TRUE(walk(nullptr, false).empty());
}

TEST(NextListItem, Values) {
    auto items = walk("/a=/b", true);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].item, "/a");
    EXPECT_TRUE(items[0].has_value);
    EXPECT_EQ(items[0].value, "/b");

    items = walk(".xyz=application/x-test,.abc,=x=y,k=", true);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].item, ".xyz");
    EXPECT_EQ(items[0].value, "application/x-test");
    EXPECT_EQ(items[1].item, ".abc");
    EXPECT_FALSE(items[1].has_value);
    EXPECT_EQ(items[2].item, "");
    EXPECT_EQ(items[2].value, "x=y");  // cut at the first '='
    EXPECT_EQ(items[3].item, "k");
    EXPECT_TRUE(items[3].has_value);
    EXPECT_EQ(items[3].value, "");
}

// 0 means that no date was read, and 1970 gives it too: the last second of that year is 0, while
// the next one is 31536000, which is 365 days of 86400 seconds. Month names need their exact
// letter case. Fields are not range-checked: 97 seconds instead of 37 add 60 and give 784111837.
// The two-digit years 94 and 24 mean 1994 and 2024.
TEST(ParseHttpDate, Table) {
    struct Case {
        const char *text;
        int64_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"06/Nov/1994 08:49:37", 784111777},
        {"06-Nov-1994 08:49:37", 784111777},
        {"06 Nov 1994 08:49:37", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 PST", 784111777},  // the zone is ignored
        {"Thu, 01 Feb 2024 00:00:00 GMT", 1706745600},
        {"Fri, 01 Mar 2024 00:00:00 GMT", 1709251200},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        {"Wed, 01 Mar 2000 00:00:00 GMT", 951868800},   // divisible by 400: leap
        {"Mon, 01 Mar 2100 00:00:00 GMT", 4107542400},  // divisible by 100: common
        {"Thu, 01 Jan 1971 00:00:00 GMT", 31536000},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},  // past 32 bits
        {"Sun, 06 Nov 1994 08:49:97 GMT", 784111837},     // out of range adds up
        // The two older forms a client may still send.
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Thursday, 01-Feb-24 00:00:00 GMT", 1706745600},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu Feb 29 12:00:00 2024", 1709208000},
        {"Sun Nov 6 08:49:37", 0},
        {"Sunday, 06-Nov-94 08:49 GMT", 0},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 0},
        {"Thu, 31 Dec 1970 23:59:59 GMT", 0},
        {"06 nov 1994 08:49:37", 0},
        {"Sun, 06 NOV 1994 08:49:37 GMT", 0},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:49 GMT", 0},
        {"", 0},
        {"garbage", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_http_date(c.text), c.expected) << c.text;
}

// The cast comes before the multiplication, since INT_MAX * 365 would overflow an int. Two billion
// years of over 31 million seconds each lie far above that bound and still fit in 64 bits.
TEST(ParseHttpDate, HugeFieldsDoNotOverflow) {
    // Far-off years give large results, not wrapped 32-bit ones.
    EXPECT_GT(parse_http_date("01 Jan 2000000000 00:00:00"), (int64_t)INT_MAX * 365);
}

// Takes leading white space, one sign and then digits up to the first other byte; without digits
// the result is 0. Outside the 64-bit range it stays at the nearer end, so LLONG_MAX can stand for
// that number or for a larger one.
TEST(ReadSignedDecimal, AtoiRulesOver64Bits) {
    struct Case {
        const char *text;
        long long expected;
    } cases[] = {
        {"42", 42},
        {"  \t\n-17x", -17},
        {"+8", 8},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"12 34", 12},
        {"00077", 77},
        {"5000000000", 5000000000LL},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"9223372036854775808", LLONG_MAX},
        {"-9223372036854775809", LLONG_MIN},
        {"99999999999999999999999999", LLONG_MAX},
        {"-99999999999999999999999999", LLONG_MIN},
    };
    for (const Case &c : cases) EXPECT_EQ(read_signed_decimal(c.text), c.expected) << c.text;
}

// Stricter than read_signed_decimal: apart from blanks or tabs around it the text must be all
// digits, so a sign or a line feed makes it fail. A number above INT64_MAX is refused and not
// lowered to it.
TEST(ParseLengthValue, Table) {
    struct Case {
        const char *text;
        int result;
        int64_t length;
    } cases[] = {
        {"0", 0, 0},
        {"42", 0, 42},
        {" 5 ", 0, 5},
        {"\t7\t", 0, 7},
        {"00077", 0, 77},
        {"9223372036854775807", 0, INT64_MAX},
        {"9223372036854775808", -1, -1},
        {"99999999999999999999", -1, -1},
        {"", -1, -1},
        {" ", -1, -1},
        {"-5", -1, -1},
        {"+5", -1, -1},
        {"5x", -1, -1},
        {"1 2", -1, -1},
        {"0x10", -1, -1},
        {"5,5", -1, -1},
        {"\n5", -1, -1},
    };
    for (const Case &c : cases) {
        // Starts at the value the failing rows expect: a failed call may leave it alone, but may
        // not leave a partly read number in it.
        int64_t length = -1;
        EXPECT_EQ(parse_length_value(c.text, &length), c.result) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
}

// A control byte becomes four characters, so "ab" and its escape need 2 + 4 + 1 = 7 bytes. With 6
// the text ends before the escape, and unlike in encode_url_escapes the bytes after it are not
// tried. The literal with \x7f is written in two parts because a c right behind it would be read
// as another hex digit.
TEST(EscapeControlBytes, Table) {
    struct Case {
        const char *src;
        size_t size;
        const char *out;
    } cases[] = {
        {"GET /x\r\n[error] forged", 64, "GET /x\\x0d\\x0a[error] forged"},
        {"a\tb\x7f"
         "c\x1b",
         64, "a\\x09b\\x7fc\\x1b"},
        {"back\\slash \xc3\xa4", 64, "back\\slash \xc3\xa4"},
        {"ab\ncd", 6, "ab"},  // the escape does not fit whole: cut before it
        {"ab\ncd", 7, "ab\\x0a"},
        {"abcdef", 4, "abc"},
        {"x", 1, ""},
    };
    for (const Case &c : cases) {
        char dst[128];
        memset(dst, 'Z', sizeof dst);
        escape_control_bytes(c.src, dst, c.size);
        EXPECT_STREQ(dst, c.out) << c.src;
        EXPECT_EQ(dst[c.size], 'Z') << c.src;
    }
}

// The text ends at the first piece that does not fit: with size 6 the b would still have room
// after the a, but it is not added once the ampersand's escape has failed to fit.
TEST(HtmlEscape, Table) {
    struct Case {
        const char *src;
        size_t size;
        const char *out;
    } cases[] = {
        {"<a href=\"x\">Tom & Jerry's</a>", 128,
         "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
        {"plain \xc3\xa4", 128, "plain \xc3\xa4"},
        {"a&b", 6, "a"},  // "&amp;" needs five bytes plus the terminator
        {"a&b", 7, "a&amp;"},
        {"abc", 3, "ab"},
        {"'", 1, ""},
        {"", 8, ""},
    };
    for (const Case &c : cases) {
        char dst[256];
        memset(dst, 'Z', sizeof dst);
        size_t n = html_escape(c.src, dst, c.size);
        EXPECT_STREQ(dst, c.out) << c.src;
        // The result is the length of what was written, not of what a larger buffer would have
        // held.
        EXPECT_EQ(n, strlen(c.out)) << c.src;
        EXPECT_EQ(dst[c.size], 'Z') << c.src;
    }
}

// Appends keep the text terminated; the first piece that does not fit sets
// `full`, and nothing after it is added, not even a piece that would fit.
TEST(AppendBuffer, FillsUpToOneByteShortOfItsSizeThenStaysFull) {
    // One byte is kept for the terminator. In a size of 8 "abc" and "defg" make 7 and fit, while
    // "defgh" would make 8 and is refused whole, not cut. An empty piece fits even a size of 1 and
    // leaves full at 0.
    struct Case {
        size_t size;
        std::vector<std::string> pieces;
        const char *text;
        int full;
    } cases[] = {
        {8, {"abc", "def"}, "abcdef", 0},
        {8, {"abc", "defg"}, "abcdefg", 0},
        {8, {"abc", "defgh"}, "abc", 1},
        {8, {"abc", "defgh", "x"}, "abc", 1},
        {8, {"", ""}, "", 0},
        {1, {"a"}, "", 1},
        {1, {""}, "", 0},
    };
    for (const Case &c : cases) {
        char bytes[16];
        memset(bytes, 'Z', sizeof bytes);
        append_buffer b;
        // b has no defined content until this call ties it to the bytes and their size, so it must
        // come before the first append.
        append_start(&b, bytes, c.size);
        for (const std::string &piece : c.pieces) append_bytes(&b, piece.data(), piece.size());
        EXPECT_STREQ(bytes, c.text) << c.size << " " << c.pieces.size();
        EXPECT_EQ(b.length, strlen(c.text));
        EXPECT_EQ(b.full, c.full) << c.size << " " << c.pieces.size();
        EXPECT_EQ(bytes[c.size], 'Z') << "wrote past the buffer";
    }
    char untouched = 'Z';
    append_buffer b;
    // A size of 0 has no room even for the terminator, so nothing at all may be written, and the
    // first piece sets full.
    append_start(&b, &untouched, 0);
    append_text(&b, "a");
    EXPECT_EQ(untouched, 'Z');
    EXPECT_EQ(b.full, 1);
}

// Accepts digits alone, with no sign or blank, and gives -1 for anything else or for a value above
// the limit. Ten digits are refused even under the limit: 1000000000 fails against 2000000000,
// while the nine digits of 999999999 pass.
TEST(Text, PlainDecimal) {
    struct {
        const char *text;
        int limit;
        int value;
    } cases[] = {
        {"0", 10, 0},
        {"65535", 65535, 65535},
        {"65536", 65535, -1},
        {"007", 10, 7},
        {"", 10, -1},
        {"1x", 10, -1},
        {"-1", 10, -1},
        {" 1", 10, -1},
        {"999999999", 999999999, 999999999},
        {"1000000000", 2000000000, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plain_decimal(c.text, c.text + strlen(c.text), c.limit), c.value) << c.text;
    const char *port = "8080/x";
    // The end pointer bounds the number, so the slash after the four digits is not read and does
    // not make it fail.
    EXPECT_EQ(plain_decimal(port, port + 4, 65535), 8080);
}

}  // namespace
