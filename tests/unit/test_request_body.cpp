// Request framing and body reading: Content-Length and Transfer-Encoding
// refusals, chunked decoding (in pieces, with extensions and trailers),
// and what of the buffer belongs to the next request afterwards.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>

#include <string>

#include "net/request_head.h"
#include "http/request_body.h"
#include "test_support.h"

namespace {

// A head parsed in place in the connection's buffer, as getreq leaves it.
struct BufferedRequest : test_support::PairedConnection {
    // conn.buffer points into this object, so a copy or move would leave the connection reading
    // the old one. Bytes past data_len are not set.
    char buffer[REQUEST_BUFFER_SIZE];

    // The bytes may go on past the head, as after one large read, but must fit the buffer. A
    // 48-byte POST head followed by "he" gives request_len 48 and data_len 50; the two bytes
    // between are the start of the body.
    explicit BufferedRequest(const std::string &bytes) {
        conn.buffer = buffer;
        conn.buf_size = sizeof buffer;
        memcpy(buffer, bytes.data(), bytes.size());
        conn.data_len = (int)bytes.size();
        // No refusal is asked for, so a bad head shows only as a request_len that is not positive.
        conn.request_len = parse_request_head(buffer, conn.data_len, &conn.request, nullptr);
    }
    // Has to run before read_body, as it settles on the connection how the body's end is found. It
    // returns 0, or the status to refuse with and its message.
    int frame(const char **message) { return frame_request_body(&conn, message); }
    // The whole body through next_body_bytes, in reads of `room` bytes.
    int read_body(int room, std::string *out) {
        char scratch[64];
        for (;;) {
            // The call says where the piece lies, so the bytes are taken from this pointer and not
            // from scratch.
            const char *bytes = nullptr;
            int n = next_body_bytes(&conn, scratch, room, &bytes);
            // 0 ends a complete body and -1 a broken one. Pieces read before a failure stay in
            // out, which lets the tests check how far the decoding came.
            if (n <= 0) return n;
            out->append(bytes, (size_t)n);
        }
    }
    // Valid once the body is complete: the bytes up to finished_request_length belong to this
    // request, and those from there to data_len to the next one.
    std::string rest() const {
        int at = finished_request_length(&conn);
        return std::string(buffer + at, (size_t)(conn.data_len - at));
    }
};

TEST(FrameRequestBody, LengthsAndEncodings) {
    struct Case {
        const char *head;
        // 0 when the body can be read, otherwise the status of the refusal: 400 for framing that
        // is wrong, 501 for a coding before chunked that is not supported.
        int status;
        const char *message;
        // -1 stands for a length not known in advance. A GET without a length has 0, a POST
        // without one has -1, and a chunked body has -1 with the chunked flag set.
        int64_t body_length;
        int chunked;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, nullptr, 0, 0},
        {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", 0, nullptr, -1, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", 0, nullptr, 12, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\ncontent-length: 3\r\nContent-Length: 3\r\n\r\n", 0, nullptr,
         3, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400,
         "Conflicting Content-Length", 0, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400, "Invalid Content-Length",
         0, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n", 400, "Invalid Content-Length",
         0, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", 400, "Invalid Content-Length", 0,
         0},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400,
         "Invalid Content-Length", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 0, nullptr, -1, 1},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked \r\n\r\n", 0, nullptr, -1, 1},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         400, "Transfer-Encoding with Content-Length", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, "Transfer-Encoding with Content-Length", 0, 0},
        // Unless chunked comes last, once, the body's end cannot be found.
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
         "Transfer-Encoding not ending in chunked", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400,
         "Transfer-Encoding not ending in chunked", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         400, "Transfer-Encoding not ending in chunked", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", 400,
         "Transfer-Encoding not ending in chunked", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n", 400,
         "Transfer-Encoding not ending in chunked", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         501, "Unsupported Transfer-Encoding", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
         "Unsupported Transfer-Encoding", 0, 0},
        {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,chunked ,\r\n\r\n", 0, nullptr, -1, 1},
        // An HTTP/1.0 peer on the way would not know where the chunks end.
        {"PUT / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "Transfer-Encoding on HTTP/1.0", 0, 0},
    };
    for (const Case &c : cases) {
        BufferedRequest r(c.head);
        // Heads with conflicting lengths still parse, so a refusal in this table comes from the
        // framing and not from the parser.
        ASSERT_GT(r.conn.request_len, 0) << c.head;
        const char *message = nullptr;
        EXPECT_EQ(r.frame(&message), c.status) << c.head;
        if (c.status != 0) {
            EXPECT_STREQ(message, c.message) << c.head;
            // The length columns of a refused row are fillers and are not compared.
            continue;
        }
        EXPECT_EQ(r.conn.body_length, c.body_length) << c.head;
        EXPECT_EQ(r.conn.body.chunked, c.chunked) << c.head;
    }
}

// Shared by the chunked and the length-framed tables. The body column also counts for failed rows,
// where it holds what was handed out before the fault: "abc" for four bytes in a chunk of three.
struct body_case {
    const char *label;
    std::string with_head;  // bytes buffered after the head
    std::string later;      // sent by the client afterwards
    int result;             // of the last next_body_bytes: 0 complete, -1 failed
    std::string body;
    std::string rest;  // what is left for the next request
};

// The front waits for a small body itself only when one plain length says
// how long it is; anything else is left to a worker.
TEST(BodyBytesToWaitFor, OnePlainLengthThatFitsTheBuffer) {
    struct {
        const char *head;
        // The body length to wait for, or 0 for not waiting. Two equal Content-Length lines give 0
        // here although framing accepts them, so 0 does not mean that the request is bad.
        int wanted;
    } cases[] = {
        {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", 5},
        {"\r\nPROPFIND / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 9},
        // Answered before its body is read: a client may send the body later.
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\ncontent-length:\t12 \r\n\r\n", 12},
        {"PUT / HTTP/1.1\nContent-Length: 7\n\n", 7},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nContent-Length: \r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 0},
        {"PUT / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", 0},
    };
    // The function gets the raw head before any parse, which is why the rows vary letter case,
    // tabs, bare line feeds and a leading blank line.
    for (const auto &c : cases)
        EXPECT_EQ(body_bytes_to_wait_for(c.head, (int)strlen(c.head)), c.wanted) << c.head;
}

TEST(NextBodyBytes, ChunkedBodiesDecoded) {
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string big(20000, 'q');
    char big_size[16];
    // Chunk sizes are hexadecimal: 20000 bytes are announced as "4e20".
    snprintf(big_size, sizeof big_size, "%zx", big.size());
    const body_case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "", 0, "hello", ""},
        {"pipelined next request", "5\r\nhello\r\n0\r\n\r\n" + next, "", 0, "hello", next},
        {"several chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "", 0, "abcde", ""},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "", 0, "0123456789", ""},
        {"extensions and trailers", "3;name=value\r\nabc\r\n0;x\r\nT: 1\r\nU: 2\r\n\r\n" + next, "",
         0, "abc", next},
        {"empty body", "0\r\n\r\n", "", 0, "", ""},
        {"in pieces from the socket", "", "4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n", 0, "wikipedia",
         ""},
        {"split across head and socket", "4\r\nwi", "ki\r\n0\r\n\r\n" + next, 0, "wiki", next},
        {"larger than the buffer", "", std::string(big_size) + "\r\n" + big + "\r\n0\r\n\r\n", 0,
         big, ""},
        {"no digits", "\r\nabc\r\n0\r\n\r\n", "", -1, "", ""},
        {"bad digit", "5g\r\nhello\r\n0\r\n\r\n", "", -1, "", ""},
        {"bare line feed", "5\nhello\n0\n\n", "", -1, "", ""},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "", -1, "abc", ""},
        {"size overflow", "fffffffffffffffff\r\n", "", -1, "", ""},
        {"client leaves in a chunk", "5\r\nhel", "", -1, "hel", ""},
        {"control byte in a trailer", "0\r\nT: \x01\r\n\r\n", "", -1, "", ""},
    };
    for (const body_case &c : cases) {
        // Head and first body bytes go into the buffer together, as if one read had brought both.
        BufferedRequest r("PUT /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          c.with_head);
        const char *message = nullptr;
        // Still before the thread starts. An ASSERT that returned while the writer was running
        // would destroy a joinable thread, which ends the program.
        ASSERT_EQ(r.frame(&message), 0) << c.label;
        std::string got;
        // Sends from a second thread so that the body can be read while it is still arriving.
        std::thread writer([&] {
            if (!c.later.empty()) {
                size_t sent = 0;
                while (sent < c.later.size()) {
                    // At most 700 bytes go out at a time, so the large body of 20013 bytes with
                    // its framing takes at least 29 sends, and its pieces do not follow the
                    // chunk's bounds. MSG_NOSIGNAL turns a closed peer into an error instead of a
                    // signal.
                    ssize_t n = send(r.pair.test_end, c.later.data() + sent,
                                     c.later.size() - sent < 700 ? c.later.size() - sent : 700,
                                     MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += (size_t)n;
                }
            }
            // The end of input is what makes a body that was cut short fail; without it the reader
            // would go on waiting for the missing bytes.
            shutdown(r.pair.test_end, SHUT_WR);
        });
        int result = r.read_body(1000, &got);
        // The thread uses c and r by reference, so it has to end before this round of the loop
        // does.
        writer.join();
        EXPECT_EQ(result, c.result) << c.label;
        EXPECT_EQ(got, c.body) << c.label;
        EXPECT_EQ(request_body_complete(&r.conn), c.result == 0) << c.label;
        // Counts decoded bytes without sizes, extensions or trailers: 3 for "3;name=value" with
        // "abc", and also 3 where the chunk turns out too long.
        EXPECT_EQ(r.conn.consumed_content, (int64_t)c.body.size()) << c.label;
        if (c.result == 0) {
            // After a failure the place where the next request begins is unknown, so the rest is
            // compared for complete bodies only.
            EXPECT_EQ(r.rest(), c.rest) << c.label;
        }
    }
}

TEST(NextBodyBytes, LengthFramedBodiesStopAtTheirLength) {
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    const body_case cases[] = {
        {"with the head", "hello" + next, "", 0, "hello", next},
        {"from the socket", "", "hello", 0, "hello", ""},
        {"both", "he", "llo", 0, "hello", ""},
        {"client leaves", "he", "", -1, "he", ""},
    };
    for (const body_case &c : cases) {
        BufferedRequest r("POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n" + c.with_head);
        const char *message = nullptr;
        ASSERT_EQ(r.frame(&message), 0) << c.label;
        // No thread is needed here: at most five bytes are sent, and they wait in the socket until
        // they are read.
        if (!c.later.empty()) send(r.pair.test_end, c.later.data(), c.later.size(), MSG_NOSIGNAL);
        // Bytes already sent can still be read after this. For "he" the reader then meets the end
        // with three bytes missing and returns -1.
        shutdown(r.pair.test_end, SHUT_WR);
        std::string got;
        // Reads of 3 are shorter than the body of 5, so the length left has to be carried from one
        // call to the next.
        EXPECT_EQ(r.read_body(3, &got), c.result) << c.label;
        EXPECT_EQ(got, c.body) << c.label;
        if (c.result == 0) {
            // In the first row the next request lies right behind "hello", at byte 48 + 5 = 53,
            // and none of it may be taken as body.
            EXPECT_EQ(r.rest(), c.rest) << c.label;
        }
    }
}

TEST(ReadAwayBody, BoundedAndOnlyWhereTheClientWillSend) {
    struct Case {
        const char *label;
        std::string head;
        std::string later;
        // can is the answer before reading, result the outcome of reading. They differ for a
        // chunked body over the limit: its size is not known at first, so reading starts and then
        // gives up. The limit is 1048576 bytes; chunk size 100001 in hexadecimal is one more.
        int can, result;
    } cases[] = {
        {"small length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "hello", 1, 1},
        {"no length", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", "", 0, 0},
        {"over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n", "", 0,
         0},
        {"at the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n",
         std::string(1048576, 'x'), 1, 1},
        {"waits for 100 Continue",
         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "", 0,
         0},
        {"expects nothing", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", "", 1, 1},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         "2\r\nhi\r\n0\r\n\r\n", 1, 1},
        {"chunked over the limit",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         "100001\r\n" + std::string(0x100001, 'x') + "\r\n0\r\n\r\n", 1, 0},
    };
    for (const Case &c : cases) {
        BufferedRequest r(c.head);
        const char *message = nullptr;
        ASSERT_EQ(r.frame(&message), 0) << c.label;
        EXPECT_EQ(body_can_be_read_away(&r.conn), c.can) << c.label;
        // A body of a mebibyte can block send until the other side reads, so it must not be sent
        // from the thread that reads.
        std::thread writer([&] {
            size_t sent = 0;
            while (sent < c.later.size()) {
                ssize_t n = send(r.pair.test_end, c.later.data() + sent, c.later.size() - sent,
                                 MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += (size_t)n;
            }
            shutdown(r.pair.test_end, SHUT_WR);
        });
        // Called for the rows that cannot be read away too, where it must itself return 0.
        EXPECT_EQ(read_away_body(&r.conn), c.result) << c.label;
        // When reading gave up early, the writer may still be blocked in send. Closing this side
        // for reading makes that send fail, so the join below cannot hang.
        shutdown(r.pair.engine_end, SHUT_RD);
        writer.join();
    }
}

}  // namespace
#endif
