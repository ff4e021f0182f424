// The translations between HTTP/2 streams and the HTTP/1.1 heads that the
// request path reads and writes, the chunked decoder of answer bodies, and
// the protocol choice at the TLS handshake.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "http2/http2.h"
#include "http2/http2_messages.h"

namespace {

// Checks the HTTP/2 translations as plain text work, with no connection and no TLS. Each helper
// packs a result into one string, so a table can compare success, failure and content alike:
// head_of turns request fields into an HTTP/1.1 head, fields_of splits an answer's head into
// fields, unchunk decodes a body that arrives in pieces, and alpn picks a protocol from the
// client's list. Requests and answers thus cross in opposite directions, and the chunked decoder
// serves the answer side.
typedef std::vector<std::pair<std::string, std::string>> field_list;

// The head made from the fields, or "refused".
std::string head_of(const field_list &fields, int with_body) {
    h2_request request = {};
    // No result is looked at here: a bad field has to show later, when h2_request_head refuses the
    // whole request. The lengths are passed along, so a NUL inside a value reaches the check
    // instead of cutting the value short.
    for (const auto &f : fields)
        h2_request_field(&request, f.first.data(), f.first.size(), f.second.data(),
                         f.second.size());
    grown_text head = {};
    std::string out = h2_request_head(&request, with_body, &head)
                          ? std::string(head.bytes, head.length)
                          : "refused";
    // Freed in both outcomes, after the bytes have been copied into out.
    grown_text_free(&head);
    h2_request_free(&request);
    return out;
}

const field_list kGet = {{":method", "GET"},
                         {":scheme", "https"},
                         {":path", "/a?b=1"},
                         {":authority", "localhost:8443"}};

// The base comes by value, so kGet stays unchanged for the next case.
field_list with(field_list base, const field_list &more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(Http2Request, FieldsBecomeAHead) {
    struct Case {
        const char *what;
        field_list fields;
        // Matters when no content-length is given: with 1 the head must then announce a chunked
        // body, since an HTTP/1.1 reader could not tell where the body ends.
        int with_body;
        const char *head;
    } cases[] = {
        {"plain GET", kGet, 0,
         "GET /a?b=1 HTTP/1.1\r\nHost: localhost:8443\r\nConnection: close\r\n\r\n"},
        {"fields pass in order", with(kGet, {{"accept", "*/*"}, {"range", "bytes=0-1"}}), 0,
         "GET /a?b=1 HTTP/1.1\r\nHost: localhost:8443\r\naccept: */*\r\nrange: bytes=0-1\r\n"
         "Connection: close\r\n\r\n"},
        {"connection fields and expect are dropped",
         with(kGet, {{"connection", "x"},
                     {"keep-alive", "1"},
                     {"transfer-encoding", "chunked"},
                     {"te", "trailers"},
                     {"expect", "100-continue"},
                     {"upgrade", "h2c"}}),
         0, "GET /a?b=1 HTTP/1.1\r\nHost: localhost:8443\r\nConnection: close\r\n\r\n"},
        {":authority wins over host", with(kGet, {{"host", "other"}}), 0,
         "GET /a?b=1 HTTP/1.1\r\nHost: localhost:8443\r\nConnection: close\r\n\r\n"},
        {"host stands in for a missing :authority",
         {{":method", "GET"}, {":path", "/"}, {"host", "h.test"}},
         0,
         "GET / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"},
        {"a body without length comes chunked",
         {{":method", "PUT"}, {":path", "/f"}, {":authority", "h"}},
         1,
         "PUT /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        {"a body with its length comes as it is",
         {{":method", "PUT"}, {":path", "/f"}, {":authority", "h"}, {"content-length", "3"}},
         1,
         "PUT /f HTTP/1.1\r\nHost: h\r\ncontent-length: 3\r\nConnection: close\r\n\r\n"},
        {"no path", {{":method", "GET"}, {":authority", "h"}}, 0, "refused"},
        {"no method", {{":path", "/"}, {":authority", "h"}}, 0, "refused"},
        {"a line break in a value would make a second field",
         with(kGet, {{"x-a", "1\r\nx-injected: 2"}}), 0, "refused"},
        {"a line feed in a name", with(kGet, {{"x\na", "1"}}), 0, "refused"},
        {"a NUL in the path",
         {{":method", "GET"}, {":path", std::string("/a\0b", 4)}},
         0,
         "refused"},
        {"a method too long", {{":method", std::string(40, 'G')}, {":path", "/"}}, 0, "refused"},
    };
    // The accepted heads keep one order: request line, Host, the passed fields, the chunked line
    // if needed, then Connection: close. The scheme appears nowhere in them.
    for (const auto &c : cases) EXPECT_EQ(head_of(c.fields, c.with_body), c.head) << c.what;
}

// "name=value;..." for the fields read, "status chunked" first; "bad".
std::string fields_of(const char *text) {
    // The parser takes changeable text, so a literal cannot be handed over directly. The expected
    // names are in lower case, as HTTP/2 demands, though the heads spell Content-Type.
    std::string copy(text);
    h2_field fields[H2_ANSWER_FIELDS];
    int status = 0, chunked = 0;
    int n = h2_answer_fields(&copy[0], copy.size(), fields, H2_ANSWER_FIELDS, &status, &chunked);
    if (n < 0) return "bad";
    std::string out = std::to_string(status) + (chunked ? " chunked" : "");
    // The count includes :status, which comes first, so a status is seen twice: as the number and
    // as a field. Names and values are read by their lengths.
    for (int i = 0; i < n; i++) {
        out += ";" + std::string(fields[i].name, fields[i].name_length) + "=" +
               std::string(fields[i].value, fields[i].value_length);
    }
    return out;
}

TEST(Http2Answer, HeadBecomesFields) {
    struct Case {
        const char *head;
        const char *fields;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n",
         "200;:status=200;content-type=text/html;content-length=5"},
        {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nConnection: keep-alive\r\nKeep-Alive: "
         "timeout=5\r\n\r\n",
         "304;:status=304;etag=\"x\""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A:   spaced  \r\n\r\n",
         "200 chunked;:status=200;x-a=spaced"},
        {"HTTP/1.0 404 Not Found\nServer: x\n\n", "404;:status=404;server=x"},
        {"HTTP/1.1 207 Multi-Status\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
         "207;:status=207;set-cookie=a=1;set-cookie=b=2"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "bad"},  // no empty line
        {"HTTP/2 200\r\n\r\n", "bad"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "bad"},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "bad"},
        {"HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n", "bad"},
    };
    // Connection, Keep-Alive and Transfer-Encoding must not come through as fields, and the last
    // one survives only as the chunked flag. Two Set-Cookie lines stay two fields, and lines ended
    // by a bare line feed are accepted.
    for (const auto &c : cases) EXPECT_EQ(fields_of(c.head), c.fields) << c.head;
}

TEST(Http2Answer, TooManyFieldsAreRefused) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    // The :status field takes one place too, so H2_ANSWER_FIELDS header lines are exactly one more
    // than the array holds.
    for (int i = 0; i < H2_ANSWER_FIELDS; i++) head += "x-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(fields_of((head + "\r\n").c_str()), "bad");
}

// The body decoded from the pieces, with "|done" or "|broken" after it.
std::string unchunk(const std::vector<std::string> &pieces) {
    // One decoder serves all the pieces, because a size, a chunk or a line end may be split
    // between two of them.
    h2_unchunker decoder = {};
    std::string out;
    // A copy, since the decoding happens in place: the body bytes end up at the front of the piece
    // and n tells how many there are.
    for (std::string piece : pieces) {
        size_t n = h2_unchunk(&decoder, &piece[0], piece.size());
        out += piece.substr(0, n);
    }
    int state = h2_unchunk_state(&decoder);
    // No suffix means that the body is still going on: 3\r\nabc\r\n gives abc, as the closing
    // chunk of size 0 has not come.
    return out + (state == H2_UNCHUNK_DONE ? "|done" : state == H2_UNCHUNK_BROKEN ? "|broken" : "");
}

TEST(Http2Answer, ChunkedBodiesAreDecoded) {
    struct Case {
        std::vector<std::string> pieces;
        const char *body;
    } cases[] = {
        {{"5\r\nhello\r\n0\r\n\r\n"}, "hello|done"},
        {{"5\r", "\nhel", "lo\r\n6\r\n world\r", "\n0\r\n", "\r\n"}, "hello world|done"},
        {{"A;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n"}, "0123456789|done"},
        {{"1\n", "a\n0\n\n"}, "a|done"},
        {{"3\r\nabc\r\n"}, "abc"},  // not ended yet
        {{"5\r\nhello\r\n0\r\n\r\nafter"}, "hello|done"},
        {{"zz\r\n"}, "|broken"},
        {{"3\r\nabcX\r\n"}, "abc|broken"},
        {{"fffffffffffffffffff\r\n"}, "|broken"},  // a size past 64 bits
    };
    // In the second case the five pieces give nothing, hel, lo world, nothing and nothing. Sizes
    // are hexadecimal, so A announces ten bytes. Bytes after the end are not passed on, and an X
    // where the line end belongs breaks the body after its abc.
    for (const auto &c : cases) EXPECT_EQ(unchunk(c.pieces), c.body) << c.pieces[0];
}

// The protocol chosen from the wire-form list, "" for none.
std::string alpn(const std::string &offered, int http2) {
    const unsigned char *chosen = nullptr;
    unsigned char length = 0;
    const unsigned char *list = reinterpret_cast<const unsigned char *>(offered.data());
    if (!pick_alpn_protocol(list, (unsigned)offered.size(), http2, &chosen, &length)) return "";
    // The choice must point into the client's own list and end within it, which is checked before
    // the bytes are read.
    EXPECT_TRUE(chosen >= list && chosen + length <= list + offered.size());
    return std::string(reinterpret_cast<const char *>(chosen), length);
}

TEST(Http2Alpn, TheServerChoosesH2WhereItMay) {
    // In wire form each name follows a byte with its length: 1 + 2 for h2 and 1 + 8 for http/1.1
    // make 12 bytes. The explicit size keeps the string exact.
    const std::string both = std::string("\x02h2\x08http/1.1", 12);
    const std::string old_first = std::string("\x08http/1.1\x02h2", 12);
    struct Case {
        std::string offered;
        int http2;
        const char *chosen;
    } cases[] = {
        {both, 1, "h2"},
        {old_first, 1, "h2"},  // the server's preference wins
        {both, 0, "http/1.1"},
        {std::string("\x02h2", 3), 0, ""},
        {std::string("\x08http/1.0\x06spdy/3", 16), 1, ""},
        {std::string("\x05h2", 3), 1, ""},  // a length past the end
        {std::string("\x00\x02h2", 4), 1, ""},
        {"", 1, ""},
    };
    // With http2 off, a client that offers only h2 gets no protocol. A length of 5 before two
    // bytes yields none, and neither does a list that begins with an empty name, even though h2
    // follows it.
    for (const auto &c : cases) EXPECT_EQ(alpn(c.offered, c.http2), c.chosen) << c.offered;
}

}  // namespace
