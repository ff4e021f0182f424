// The lines every final answer carries (CORS, isolation, extra headers) and
// the start-time check of the extra headers.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "http/answer_headers.h"
#include "core/file_access.h"
#include "core/logging.h"
#include "http/output.h"
#include "serve/static_files.h"
#include "test_support.h"

namespace {

using test_support::PairedConnection;

// A head line is what the C formatter would write for the same format and
// arguments, on the head writer's own path or not.
template <typename... Args>
void expect_line_as_formatted(const char *format, Args... args) {
    // Must hold the longest expected line with its terminator. The 3000-character Location line
    // needs 3011 bytes; a longer one would be cut by snprintf while resize still used the full
    // length.
    std::string expected(4096, '\0');
    int n = snprintf(&expected[0], expected.size(), format, args...);
    expected.resize((size_t)n);
    response_head head;
    start_response_head(&head, 200, "OK");
    // Remembers where the new line begins, so that it can be compared apart from what
    // start_response_head wrote.
    size_t start = head.length;
    add_head_line(&head, format, args...);
    EXPECT_EQ(std::string(head.text + start, head.length - start), expected + "\r\n") << format;
    // What was in the head before must survive the new line, even when the text moves to the heap.
    // The extra line end supplies the blank line that completes a head.
    EXPECT_EQ(test_support::without_date(std::string(head.text, start) + "\r\n"),
              "HTTP/1.1 200 OK\r\n\r\n");
    // The text is on the heap only if it outgrew the inline buffer; freeing the inline buffer
    // itself would be an error.
    if (head.text != head.inline_text) free(head.text);
}

TEST(AddHeadLine, WritesWhatTheFormatterWould) {
    expect_line_as_formatted("Cache-Control: no-cache");
    expect_line_as_formatted("Date: %s", "Thu, 31 Dec 2026 15:12:16 GMT");
    // The precision cuts the text to its first 9 characters, "text/html".
    expect_line_as_formatted("Content-Type: %.*s", 9, "text/html; charset=utf-8");
    // A precision beyond the end of the text takes just what is there, so the bar follows "ab"
    // directly.
    expect_line_as_formatted("X-Short: %.*s|", 10, "ab");
    // The lowest value has no positive counterpart in its type, so writing digits by negating
    // first would overflow.
    expect_line_as_formatted("Content-Length: %lld", LLONG_MIN);
    // Five times 2^30 does not fit in 32 bits, so a length narrowed on the way would show.
    expect_line_as_formatted("Content-Length: %lld", 5368709120LL);
    expect_line_as_formatted("Max: %d %d %d", INT_MIN, 0, INT_MAX);
    expect_line_as_formatted("X-Sure: 100%%");
    expect_line_as_formatted("X-Width: [%5d] [%-3s]", 42, "a");  // the formatter's own
    expect_line_as_formatted("Location: https://%s:%d%s", "host", 8443, "/a/");
    // Longer than the head's own room: the line moves it to the heap.
    expect_line_as_formatted("Location: %s", std::string(3000, 'x').c_str());
}

TEST(ExtraHeaders, CheckedAtStart) {
    std::string many;
    // Builds exactly the permitted number of headers, X-0 to X-31 with the limit of 32. The
    // newline goes before each but the first, because a trailing one would add an empty line,
    // which is refused.
    for (int i = 0; i < MAX_EXTRA_HEADERS; i++)
        many += (i ? "\n" : "") + ("X-" + std::to_string(i) + ": v");
    struct {
        std::string value;
        const char *error;  // null: accepted
    } cases[] = {
        {"X-Test: yes", nullptr},
        {"Content-Security-Policy: script-src 'none'\nPermissions-Policy: camera=()", nullptr},
        {"X-Empty:", nullptr},
        {"X-Tab: a\tb", nullptr},
        {"X-Utf8: caf\xc3\xa9", nullptr},
        {"", nullptr},  // no headers at all
        {many, nullptr},
        {many + "\nX-33: v", "more than 32 extra headers"},
        {"X Bad: 1", "extra header \"X Bad: 1\": the name is not an HTTP token"},
        {": 1", "extra header \": 1\": the name is not an HTTP token"},
        {"X-Good: 1\nNoColon", "extra header \"NoColon\": not of the form \"Name: value\""},
        {"X-A: 1\n", "extra header \"\": not of the form \"Name: value\""},
        {"X-A: 1\rX-B: 2", "extra header \"X-A: 1\\x0dX-B: 2\": the value holds a control byte"},
        {"X-A: a\x7f", "extra header \"X-A: a\\x7f\": the value holds a control byte"},
        {"content-length: 5",
         "extra header \"content-length: 5\": the server sends this header itself"},
        {"Connection: keep-alive",
         "extra header \"Connection: keep-alive\": the server sends this header itself"},
    };
    for (const auto &c : cases) {
        // A new connection for each row keeps option values from leaking between rows.
        test_support::FakeConnection fake;
        fake.set(EXTRA_HEADERS, c.value.c_str());
        last_error_text[0] = '\0';
        EXPECT_EQ(check_extra_headers(fake.server), c.error ? 0 : 1) << c.value;
        // An accepted value must leave the log text empty, so a stray message fails the row as
        // well.
        EXPECT_STREQ(last_error_text, c.error ? c.error : "") << c.value;
    }
}

// What follows the status line of each kind of head, with every answer-wide
// line switched on.
TEST(AnswerWideLines, EveryFinalAnswerEndsWithThem) {
    const std::string wide =
        "Access-Control-Allow-Origin: *\r\n"
        "Cross-Origin-Opener-Policy: same-origin\r\n"
        "Cross-Origin-Embedder-Policy: require-corp\r\n"
        "X-One: 1\r\nContent-Security-Policy: script-src 'none'\r\n\r\n";
    // Switches on each answer-wide line and turns keep-alive off, which is why the final answers
    // below carry Connection: close in front of those lines.
    auto configure = [](PairedConnection &p) {
        p.server->cors_enabled = 1;
        p.set(CROSS_ORIGIN_ISOLATION, "yes");
        p.set(EXTRA_HEADERS, "X-One: 1\nContent-Security-Policy: script-src 'none'");
        p.set(ENABLE_KEEP_ALIVE, "no");
    };
    {
        PairedConnection p;
        configure(p);
        // The body is "Error 404: Not Found" with a newline, 21 bytes, plus the 14 of "File not
        // found", hence the Content-Length of 35.
        send_error_page(&p.conn, 404, "Not Found", "%s", "File not found");
        EXPECT_EQ(test_support::without_date(p.sent()),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 35\r\nConnection: close\r\n" +
                      wide + "Error 404: Not Found\nFile not found");
    }
    {
        PairedConnection p;
        configure(p);
        // A 304 has no body, so the error page sends neither a type nor a length, yet the
        // answer-wide lines still follow.
        send_error_page(&p.conn, 304, "Not Modified", "%s", "");
        EXPECT_EQ(test_support::without_date(p.sent()),
                  "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n" + wide);
    }
    {
        PairedConnection p;
        configure(p);
        response_head head;
        start_response_head(&head, 301, "Moved Permanently");
        add_head_line(&head, "Location: /a/");
        send_response_head(&p.conn, &head);
        EXPECT_EQ(
            test_support::without_date(p.sent()),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/\r\nConnection: close\r\n" + wide);
    }
    {
        // An interim answer is not an answer: nothing is added to it.
        PairedConnection p;
        configure(p);
        response_head head;
        start_response_head(&head, 100, "Continue");
        send_response_head(&p.conn, &head);
        // Compared without removing a date, so the check also proves that an interim answer
        // carries no Date line.
        EXPECT_EQ(p.sent(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    {
        // Switched off, nothing is added.
        PairedConnection p;
        p.set(CROSS_ORIGIN_ISOLATION, "no");
        // Keep-alive is not set on this connection, and the answer still announces the close.
        send_error_page(&p.conn, 404, "Not Found", "%s", "File not found");
        EXPECT_EQ(test_support::without_date(p.sent()),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 35\r\nConnection: close\r\n\r\n"
                  "Error 404: Not Found\nFile not found");
    }
}

// Every final answer is dated, and says Connection: close when the
// connection ends after it, unless it said so itself; one that stays open
// is left as it was.
TEST(SendResponseHead, DateAndTheCloseOnEveryFinalAnswer) {
    struct {
        const char *label;
        int status;
        const char *keep_alive;
        int64_t length;  // -1: no length line
        const char *own_line;
        const char *expected;  // after the Date line
    } cases[] = {
        {"kept", 200, "yes", 0, nullptr, "Content-Length: 0\r\n\r\n"},
        {"not kept", 200, "no", 0, nullptr, "Content-Length: 0\r\nConnection: close\r\n\r\n"},
        {"\"Yes\" keeps as \"yes\" does", 200, "Yes", 0, nullptr, "Content-Length: 0\r\n\r\n"},
        {"no length", 200, "yes", -1, nullptr, "Connection: close\r\n\r\n"},
        {"a 204 has no length", 204, "yes", -1, nullptr, "\r\n"},
        {"a 304 has no length", 304, "yes", -1, nullptr, "\r\n"},
        {"a challenge ends the connection", 401, "yes", 0, nullptr,
         "Content-Length: 0\r\nConnection: close\r\n\r\n"},
        {"its own line stands", 200, "no", 0, "Connection: close",
         "Content-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto &c : cases) {
        PairedConnection p;
        p.set(ENABLE_KEEP_ALIVE, c.keep_alive);
        // With an HTTP/1.1 request a connection may persist by default, so the option, the status
        // and the length line are what tell the rows apart.
        p.conn.request.version = (char *)"1.1";
        response_head head;
        start_response_head(&head, c.status, "X");
        // Without a length only closing can mark the end of a 200 body, so that row ends with
        // Connection: close. A 204 or 304 has no body and can stay open.
        if (c.length >= 0) add_length_line(&head, c.length);
        // Passed as an argument rather than as the format, so a percent sign in the line would be
        // kept literally.
        if (c.own_line != nullptr) add_head_line(&head, "%s", c.own_line);
        send_response_head(&p.conn, &head);
        std::string sent = p.sent();
        std::string first = "HTTP/1.1 " + std::to_string(c.status) + " X\r\nDate: ";
        // Pins the Date line to the place right after the status line; the next check removes it,
        // so the expected text does not depend on the clock.
        EXPECT_EQ(sent.compare(0, first.size(), first), 0) << c.label << ": " << sent;
        EXPECT_EQ(test_support::without_date(sent),
                  "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.expected)
            << c.label;
    }
}

// A file keeps its CORS line where it always stood, and gets it only once.
TEST(AnswerWideLines, FileHeadHasOneCorsLineInItsPlace) {
    test_support::TempFolder folder;
    folder.file("page.txt", 3, 1000000000);
    PairedConnection p;
    p.server->cors_enabled = 1;
    p.set(EXTRA_HEADERS, "X-One: 1");
    p.conn.request.method = (char *)"GET";
    const std::string path = folder.at("page.txt");
    file_info info;
    // Serving relies on the details filled in here, so the test stops if the file cannot be
    // queried.
    ASSERT_TRUE(query_file_info(&p.conn, path.c_str(), &info));
    std::string sent = p.sent_by([&] { serve_static_file(&p.conn, path.c_str(), &info); });
    // Searching for both lines as one text proves their order as well as their presence.
    size_t cors =
        sent.find("Access-Control-Allow-Origin: *\r\nContent-Type: text/plain; charset=utf-8\r\n");
    EXPECT_NE(cors, std::string::npos) << sent;
    // Starts one character past the first hit, so only a second CORS line can match. If the first
    // search failed, the sum wraps to 0 and the whole answer is searched.
    EXPECT_EQ(sent.find("Access-Control-Allow-Origin", cors + 1), std::string::npos) << sent;
    EXPECT_NE(sent.find("Accept-Ranges: bytes\r\nX-One: 1\r\n\r\nxxx"), std::string::npos) << sent;
}

}  // namespace
