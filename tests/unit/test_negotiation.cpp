// Weights read from Accept and Accept-Encoding lists.
#include <gtest/gtest.h>

#include "http/negotiation.h"
#include "test_support.h"

namespace {

// Checks how request headers are read as preferences, first through list_weight on bare lists,
// then through accepts_coding and accepts_html on fake requests. Weights are in thousandths, so
// q=0.25 gives 250. A result of -1 means the name is not in the list, while 0 means it is listed
// but refused, and the callers need that difference to apply a wildcard correctly.
TEST(Negotiation, ListWeights) {
    struct {
        const char *list;
        const char *name;
        int weight;
    } cases[] = {
        {"gzip, deflate, br", "br", 1000},
        {"gzip, deflate, br", "gzip", 1000},
        {"gzip, deflate", "br", -1},
        {"br;q=0", "br", 0},
        {"br; q=0.000", "br", 0},
        {"br ;Q=0.5, gzip", "br", 500},
        {"BR;q=0.25", "br", 250},
        {"br;level=1;q=0.7", "br", 700},
        {"br;q=1.0", "br", 1000},
        {"br;q=1.5", "br", 0},      // no weight above 1
        {"br;q=abc", "br", 0},      // an unreadable weight wants nothing
        {"brotli, xbr", "br", -1},  // names are whole
        {"", "br", -1},
        {"text/html,application/xhtml+xml;q=0.9,*/*;q=0.8", "text/html", 1000},
        {"*/*", "text/html", -1},
        {"text/html;q=0", "text/html", 0},
        {" , ,text/html", "text/html", 1000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(list_weight(c.list, c.name), c.weight) << c.list << " / " << c.name;
    // A missing header may be passed as null and reads like a list without the name.
    EXPECT_EQ(list_weight(nullptr, "br"), -1);
}

// Unlike list_weight, accepts_coding lets "*" stand for codings not named, but a coding's own
// entry wins: "br;q=0, *" refuses br and takes gzip. The name x-gzip counts as gzip.
TEST(Negotiation, CodingsAndPages) {
    struct {
        const char *accept_encoding;  // null: no such header
        int br, gzip;
    } codings[] = {
        {nullptr, 0, 0}, {"gzip, deflate, br", 1, 1}, {"gzip", 0, 1},      {"x-gzip", 0, 1},
        {"*", 1, 1},     {"*;q=0, gzip", 0, 1},       {"br;q=0, *", 0, 1}, {"identity", 0, 0},
    };
    for (const auto &c : codings) {
        // A new connection for each case keeps headers from piling up.
        test_support::FakeConnection fake;
        if (c.accept_encoding) fake.header("Accept-Encoding", c.accept_encoding);
        EXPECT_EQ(accepts_coding(&fake.conn.request, "br"), c.br) << c.accept_encoding;
        EXPECT_EQ(accepts_coding(&fake.conn.request, "gzip"), c.gzip) << c.accept_encoding;
    }
    struct {
        const char *accept;
        int page;
    } pages[] = {
        {nullptr, 0},
        {"text/html,application/xhtml+xml,*/*;q=0.8", 1},  // a browser loading a page
        {"*/*", 0},                                        // a script, curl
        {"image/avif,image/webp,*/*", 0},                  // a picture
        {"text/html;q=0, */*", 0},
    };
    for (const auto &c : pages) {
        test_support::FakeConnection fake;
        if (c.accept) fake.header("Accept", c.accept);
        EXPECT_EQ(accepts_html(&fake.conn.request), c.page) << c.accept;
    }
}

}  // namespace
