// Finding the end of a request head and splitting it in place.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "connection.h"
#include "text.h"

namespace {

TEST(RequestHeadLength, EndsAndBadBytes) {
    struct {
        std::string bytes;
        int expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\n\n", 16},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrest", 27},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
        {"GET / HTTP/1.1\r\nA:\tb\r\n\r\n", -1},
        {std::string("GET /\x01 HTTP/1.1\r\n\r\n"), -1},
        {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 20},
        {"\r\n\r\n", 4},
        {"", 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(request_head_length(c.bytes.data(), (int)c.bytes.size()), c.expected) << c.bytes;
    }
}

struct parsed_head {
    char buffer[2048];
    request_record r;
    int result;
};

void parse(parsed_head *p, const std::string &bytes) {
    memset(p, 0, sizeof *p);
    memcpy(p->buffer, bytes.data(), bytes.size());
    p->result = parse_request_head(p->buffer, (int)bytes.size(), &p->r);
}

TEST(ParseRequestHead, RequestLineAndHeaders) {
    parsed_head p;
    parse(&p, "\r\nGET  /x?y HTTP/1.1\r\nHost : a\r\nContent-Length:  5 \r\nX:\r\n\r\n");
    ASSERT_GT(p.result, 0);
    EXPECT_STREQ(p.r.method, "GET");
    EXPECT_STREQ(p.r.uri, "/x?y");
    EXPECT_STREQ(p.r.version, "1.1");
    ASSERT_EQ(p.r.header_count, 3);
    EXPECT_STREQ(p.r.headers[0].name, "Host ");
    EXPECT_STREQ(p.r.headers[1].value, "5 ");
    EXPECT_STREQ(p.r.headers[2].value, "");
    EXPECT_STREQ(find_header_value(&p.r, "content-length"), "5 ");
    EXPECT_EQ(find_header_value(&p.r, "Host"), nullptr);
}

TEST(ParseRequestHead, RefusedLines) {
    parsed_head p;
    for (const char *bad : {"get / HTTP/1.1\r\n\r\n", "GET / FTP/1.1\r\n\r\n", "\r\n\r\n",
                            "BREW / HTTP/1.1\r\n\r\n"}) {
        parse(&p, bad);
        EXPECT_EQ(p.result, -1) << bad;
    }
    parse(&p, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_GT(p.result, 0);
    EXPECT_STREQ(p.r.uri, "200");
}

TEST(ParseRequestHead, KeepsSixtyFourHeaders) {
    std::string head = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 70; i++) head += "H" + std::to_string(i) + ": v\r\n";
    head += "\r\n";
    parsed_head p;
    parse(&p, head);
    ASSERT_GT(p.result, 0);
    EXPECT_EQ(p.r.header_count, 64);
    EXPECT_STREQ(p.r.headers[63].name, "H63");
}

TEST(KnownMethods, CaseSensitive) {
    for (const char *m : {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE", "OPTIONS", "PROPFIND",
                          "MKCOL", "PROPPATCH", "COPY", "MOVE", "LOCK", "UNLOCK"}) {
        EXPECT_TRUE(is_known_method(m)) << m;
    }
    for (const char *m : {"get", "PATCH", "mkcol", "lock", "UNLOCKED", "SEARCH", ""})
        EXPECT_FALSE(is_known_method(m)) << m;
}

}  // namespace
