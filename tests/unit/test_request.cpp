// Finding the end of a request head, splitting it in place, and the heads
// refused for what another reader could take differently.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "http/connection.h"
#include "core/methods.h"
#include "net/request_head.h"
#include "core/text.h"
#ifndef _WIN32
#include "test_support.h"
#endif

namespace {

// Takes request heads from raw bytes to the answer a method gets. The end of the head is found
// first, then parse copies the bytes into a parsed_head, has them split there and keeps the result
// next to any refusal. Heads that fill the buffer without ending and the kinds of method names are
// checked on their own. The last test sends refusals over a paired connection and compares what
// the client would read.
TEST(RequestHeadLength, EndsAndBadBytes) {
    struct {
        // A std::string carries its own length, so a row can hold a NUL byte in the middle of the
        // head.
        std::string bytes;
        // A positive number is the head's length with its blank line, 0 means more bytes are
        // needed and -1 means a byte that no head may hold. With "Host: x" the count is 16 + 9 + 2
        // = 27, and the "rest" after it is left out.
        int expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\n\n", 16},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrest", 27},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
        {"GET / HTTP/1.1\r\nA:\tb\r\n\r\n", 24},
        {std::string("GET /\x01 HTTP/1.1\r\n\r\n"), -1},
        {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 25), -1},
        {"GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", -1},
        {"GET / HTTP/1.1\rA: b\r\n\r\n", -1},
        {"GET / HTTP/1.1\r\nA: b\r\r\n\r\n", -1},
        // A CR at the end of what came may yet be followed by its LF.
        {"GET / HTTP/1.1\r", 0},
        {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 20},
        {"\r\n\r\n", 4},
        {"", 0},
    };
    for (auto &c : cases) {
        // The size is passed along with the pointer because the bytes may hold a NUL, where a
        // string length would stop short.
        EXPECT_EQ(request_head_length(c.bytes.data(), (int)c.bytes.size()), c.expected) << c.bytes;
    }
}

// Keeps the buffer and the record in one object because the head is split in place: the buffer has
// to live, unchanged, as long as the fields of r are read.
struct parsed_head {
    // The longest head parse can take; the tests must stay within it, as the copy does not check.
    char buffer[16384];
    request_record r;
    head_refusal refusal;
    // The head's length when it was accepted, -1 when it was refused; only then does refusal say
    // why.
    int result;
};

// Loads one head and parses it, and may be called again on the same object, which drops the
// strings of the head before.
void parse(parsed_head *p, const std::string &bytes) {
    // Clears the refusal too, so a status or message left by an earlier row cannot make a later
    // one pass.
    memset(p, 0, sizeof *p);
    memcpy(p->buffer, bytes.data(), bytes.size());
    p->result = parse_request_head(p->buffer, (int)bytes.size(), &p->r, &p->refusal);
}

TEST(ParseRequestHead, RequestLineAndFields) {
    parsed_head p;
    // One head with a blank line before the request line, a value with spaces on both sides, an
    // empty value and a value between tabs.
    parse(&p, "\r\nGET /x?y HTTP/1.1\r\nHost: a\r\nContent-Length:  5 \r\nX:\r\nY:\t b\t\r\n\r\n");
    // Stops here on failure, since the fields compared below are filled in only by a parse that
    // worked.
    ASSERT_GT(p.result, 0);
    EXPECT_STREQ(p.r.method, "GET");
    EXPECT_STREQ(p.r.uri, "/x?y");
    // The version is kept without its "HTTP/" prefix.
    EXPECT_STREQ(p.r.version, "1.1");
    // Checked before the array is indexed, so that the entries read below are known to exist.
    ASSERT_EQ(p.r.header_count, 4);
    EXPECT_STREQ(p.r.headers[0].name, "Host");
    // "  5 " comes out as "5": blanks around a value are no part of it.
    EXPECT_STREQ(p.r.headers[1].value, "5");
    // A field with nothing after the colon has an empty value, not a null one.
    EXPECT_STREQ(p.r.headers[2].value, "");
    EXPECT_STREQ(p.r.headers[3].value, "b");
    // Names are looked up without regard to case: the head spells this one "Content-Length".
    EXPECT_STREQ(find_header_value(&p.r, "content-length"), "5");
}

TEST(ParseRequestHead, KeepsSixtyFourFieldsAndRefusesMore) {
    // HTTP/1.0 needs no Host, so the fields added by the loop are the full count.
    std::string head = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < MAX_REQUEST_HEADERS; i++) head += "H" + std::to_string(i) + ": v\r\n";
    parsed_head p;
    parse(&p, head + "\r\n");
    ASSERT_GT(p.result, 0);
    EXPECT_EQ(p.r.header_count, MAX_REQUEST_HEADERS);
    // Index 63 is the last slot with a limit of 64, so the final field was stored and not just
    // counted.
    EXPECT_STREQ(p.r.headers[63].name, "H63");
    // One field over the limit. Here it is the body's length, so a parser that dropped the surplus
    // without a word would lose where the body ends.
    parse(&p, head + "Content-Length: 5\r\n\r\n");
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.refusal.status, 431);
}

// Each row is a head the parser once took, or refused with the wrong
// status.
TEST(ParseRequestHead, RefusedHeads) {
    struct {
        std::string head;
        int status;
        const char *message;
    } cases[] = {
        {"GET / HTTP/1.1\rContent-Length: 5\r\nHost: a\r\n\r\n", 400,
         "Control byte or lone CR in the head"},
        {std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 34), 400,
         "Control byte or lone CR in the head"},
        {"GET /\x1b HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Control byte or lone CR in the head"},
        {"GET / HTTP/1.1\r\nHost: a\r\n: x\r\nContent-Length: 5\r\n\r\n", 400,
         "Bad header field line"},
        {"GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n", 400, "Bad header field line"},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n", 400, "Bad header field line"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n  folded\r\n\r\n", 400, "Bad header field line"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\tfolded\r\n\r\n", 400, "Bad header field line"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX(A): b\r\n\r\n", 400, "Bad header field line"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX\xc3\xa9: b\r\n\r\n", 400, "Bad header field line"},
        {"GET / HTTP/1.1\r\n\r\n", 400, "No Host"},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, "More than one Host"},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400, "More than one Host"},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "Invalid Host"},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "Invalid Host"},
        {"GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400, "Invalid Host"},
        {"GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, "Invalid Host"},
        {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, "Invalid Host"},
        {"GET / HTTP/1.1\r\nHost: a%2\r\n\r\n", 400, "Invalid Host"},
        {"GET /\r\n\r\n", 400, "Request line without a version"},
        {"GET\r\n\r\n", 400, "Bad request line"},
        {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Bad request line"},
        {"GET /\tx HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Bad request line"},
        {" GET / HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Bad request line"},
        {"HTTP/1.1 200 OK\r\n\r\n", 400, "Bad request line"},
        {"\r\n\r\n", 400, "Bad request line"},
        {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400, "Bad HTTP version"},
        {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400, "Bad HTTP version"},
        {"GET / http/1.1\r\nHost: a\r\n\r\n", 400, "Bad HTTP version"},
        {"GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Invalid authority in the target"},
        {"GET http://u@a/x HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Invalid authority in the target"},
        {"GET http://:80/x HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Invalid authority in the target"},
    };
    parsed_head p;
    for (auto &c : cases) {
        parse(&p, c.head);
        // An EXPECT lets the remaining rows run, and the head printed with it tells which one
        // failed.
        EXPECT_EQ(p.result, -1) << c.head;
        EXPECT_EQ(p.refusal.status, c.status) << c.head;
        // The rows all expect 400, so the message is what proves that a head was refused for its
        // own fault and not for another one.
        EXPECT_STREQ(p.refusal.message, c.message) << c.head;
    }
}

TEST(ParseRequestHead, AcceptedForms) {
    struct {
        std::string head;
        // A null host means that no Host field is found; "" means that the field is there and
        // empty. For an absolute target under HTTP/1.1 it is the target's authority: "b:8080"
        // replaces the "a" of the Host line.
        const char *method, *uri, *version, *host;
    } cases[] = {
        {"GET / HTTP/1.1\nHost: a\n\n", "GET", "/", "1.1", "a"},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", "GET", "/", "1.1", "a"},
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "1.0", nullptr},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", "1.1", ""},
        {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET", "/", "1.1", "[::1]:8080"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:80 \r\n\r\n", "GET", "/", "1.1", "127.0.0.1:80"},
        {"GET / HTTP/1.1\r\nHost: ex%41mple.org\r\n\r\n", "GET", "/", "1.1", "ex%41mple.org"},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", "1.1", "a"},
        {"get / HTTP/1.1\r\nHost: a\r\n\r\n", "get", "/", "1.1", "a"},
        {"GET / HTTP/2.0\r\n\r\n", "GET", "/", "2.0", nullptr},
        {"GET /\xc3\xa9?a=\"b\" HTTP/1.1\r\nHost: a\r\nX: \xff\r\n\r\n", "GET", "/\xc3\xa9?a=\"b\"",
         "1.1", "a"},
        // The absolute form: its path is served, its authority is the Host.
        {"GET http://b:8080/x?q HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/x?q", "1.1", "b:8080"},
        {"GET HTTPS://b HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "1.1", "b"},
        {"GET http://b?q=1 HTTP/1.1\r\nHost: b\r\n\r\n", "GET", "/?q=1", "1.1", "b"},
        {"GET http://[::1]/ HTTP/1.0\r\n\r\n", "GET", "/", "1.0", nullptr},
        {"GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "index.html", "1.1", "a"},
    };
    parsed_head p;
    for (auto &c : cases) {
        parse(&p, c.head);
        // The whole string must be used up, as these heads end with their blank line. On a
        // mismatch the test stops before reading fields that may not be set.
        ASSERT_EQ(p.result, (int)c.head.size()) << c.head;
        EXPECT_STREQ(p.r.method, c.method) << c.head;
        EXPECT_STREQ(p.r.uri, c.uri) << c.head;
        EXPECT_STREQ(p.r.version, c.version) << c.head;
        const char *host = find_header_value(&p.r, "Host");
        // An HTTP/1.0 head with an absolute target but no Host line stays without one, so the
        // lookup must give null there.
        if (c.host == nullptr) {
            EXPECT_EQ(host, nullptr) << c.head;
        } else {
            EXPECT_STREQ(host, c.host) << c.head;
        }
    }
}

TEST(OversizedHead, TargetOrHead) {
    // "GET /" and 16379 letters make 16384 bytes with no space after the target. The target itself
    // is what does not fit, hence 414.
    std::string line = "GET /" + std::string(16379, 'a');
    EXPECT_EQ(oversized_head_refusal(line.data(), (int)line.size()).status, 414);
    // Here the request line is complete: 19 bytes and 16365 letters again make 16384, but the
    // fields are what overflow, hence 431.
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(16365, 'a');
    EXPECT_EQ(oversized_head_refusal(head.data(), (int)head.size()).status, 431);
    // Bytes that do not begin like a request get 400, however many there are.
    std::string junk(16384, '\xff');
    EXPECT_EQ(oversized_head_refusal(junk.data(), (int)junk.size()).status, 400);
}

// Names match whole and in their exact case: "get" and "UNLOCKED" are unknown. The parser still
// accepts "get", so a wrong case is turned down here and not as a bad head.
TEST(MethodKinds, CaseSensitiveTable) {
    struct {
        const char *name;
        method_kind kind;
    } cases[] = {
        {"GET", METHOD_SERVED},       {"HEAD", METHOD_SERVED},      {"POST", METHOD_SERVED},
        {"OPTIONS", METHOD_SERVED},   {"PUT", METHOD_WEBDAV},       {"DELETE", METHOD_WEBDAV},
        {"PROPFIND", METHOD_WEBDAV},  {"PROPPATCH", METHOD_WEBDAV}, {"MKCOL", METHOD_WEBDAV},
        {"COPY", METHOD_WEBDAV},      {"MOVE", METHOD_WEBDAV},      {"TRACE", METHOD_REFUSED},
        {"PATCH", METHOD_REFUSED},    {"CONNECT", METHOD_UNKNOWN},  {"get", METHOD_UNKNOWN},
        {"mkcol", METHOD_UNKNOWN},    {"BREW", METHOD_UNKNOWN},     {"", METHOD_UNKNOWN},
        {"LOCK", METHOD_WEBDAV},      {"UNLOCK", METHOD_WEBDAV},    {"lock", METHOD_UNKNOWN},
        {"UNLOCKED", METHOD_UNKNOWN},
    };
    for (auto &c : cases) EXPECT_EQ(kind_of_method(c.name), c.kind) << c.name;
}

#ifndef _WIN32
// The refusal goes out as an error page with the Allow list of where it
// is asked; known methods go on to dispatch.
TEST(MethodKinds, RefusalsAndAllow) {
    struct {
        const char *method;
        // Goes into PUT_DELETE_AUTH_FILE. Setting it adds the writing methods to the Allow list;
        // with null the list ends at OPTIONS.
        const char *auth_file;
        // 1 when the answer has been sent, 0 when nothing was sent and the request goes on. PUT
        // without a password file gives 0 here too.
        int refused;
        // Just the start of the answer. The 501 row ends at "Content-Length: ", so the size of the
        // error page is not fixed by this test.
        const char *line;
    } cases[] = {
        {"TRACE", nullptr, 1,
         "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD, POST, OPTIONS\r\n"},
        {"PATCH", "/nowhere/passwd", 1,
         "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD, POST, OPTIONS, PUT, DELETE, "
         "PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK\r\n"},
        {"get", nullptr, 1,
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: "},
        {"GET", nullptr, 0, ""},
        {"PUT", nullptr, 0, ""},
    };
    for (auto &c : cases) {
        test_support::PairedConnection p;
        p.set(PUT_DELETE_AUTH_FILE, c.auth_file);
        p.conn.request.method = (char *)c.method;
        char text[100] = "";
        EXPECT_EQ(refuse_method(&p.conn, text, sizeof text), c.refused) << c.method;
        // The Date line changes from run to run and is taken out, which lets the expected text run
        // from the status line straight into the next field.
        std::string sent = c.refused ? test_support::without_date(p.sent()) : p.sent();
        EXPECT_EQ(sent.compare(0, strlen(c.line), c.line), 0) << sent;
        if (!c.refused) {
            // An empty prefix matches any answer, so the rows that are not refused need this check
            // to show that nothing went out.
            EXPECT_EQ(sent, "") << c.method;
        }
    }
}
#endif

}  // namespace
