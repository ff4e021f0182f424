// Options, start and stop, and the bytes of error pages.
#include <gtest/gtest.h>
#include <dirent.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "core/context.h"
#include "core/logging.h"
#include "http/output.h"
#include "server/startup.h"
#include "test_support.h"

namespace {

// Starts a server with zeroed hooks and no user data. The option array and the hooks live only
// until the call returns. A caller that passes no error pointer gives up the reason for a failure.
server_context *start(const std::vector<option_pair> &given, const char **error = nullptr) {
    std::vector<option_pair> options = given;
    // The list goes over as a bare pointer without a count, so the null pair is what marks its
    // end.
    options.push_back({nullptr, nullptr});
    server_hooks hooks = {};
    const char *ignored;
    return qv_start_server(&hooks, nullptr, options.data(), error ? error : &ignored);
}

TEST(Options, CheckedAndDefaulted) {
    const char *error = nullptr;
    // The name differs from the real one only in case, so this pins that option names are matched
    // with their case. A null value for a known name is refused with a message of its own.
    EXPECT_EQ(start({{"Document_Root", "."}}, &error), nullptr);
    EXPECT_STREQ(error, "Invalid option: Document_Root");
    EXPECT_EQ(start({{"document_root", nullptr}}, &error), nullptr);
    EXPECT_STREQ(error, "document_root: option value cannot be NULL");

    // The port option is given twice. "8080x" is not a valid port, so the start can succeed only
    // if the later value replaces the earlier one. Port 0 lets the system pick a free port.
    server_context *s = start(
        {{"listening_ports", "8080x"}, {"listening_ports", "127.0.0.1:0"}, {"cgi_pattern", ""}});
    ASSERT_NE(s, nullptr);
    // The start succeeded, so this text is a logged warning and not the reason for a failure. Read
    // it before anything else logs.
    EXPECT_STREQ(last_error_text, "warning: listening_ports: duplicate option");
    EXPECT_STREQ(qv_get_option(s, "cgi_pattern"), "");
    // An option that was not given reads as an empty string or as its default, here 50 threads.
    // Null is the answer for a name that does not exist.
    EXPECT_STREQ(qv_get_option(s, "ssl_certificate"), "");
    EXPECT_STREQ(qv_get_option(s, "num_threads"), "50");
    EXPECT_EQ(qv_get_option(s, "no_such_option"), nullptr);
    // Port 0 was asked for, so a nonzero result must be the port the system picked.
    EXPECT_NE(qv_get_listening_port(s), 0);
    // Eight letters and the terminator.
    char order[9];
    load_listing_order(s, order);
    EXPECT_STREQ(order, "ndtdddsd");
    // Eleven characters go in and eight come back: the order has a fixed length, and the extra
    // "XYZ" is dropped.
    qv_set_listing_order(s, "tdndddsdXYZ");
    load_listing_order(s, order);
    EXPECT_STREQ(order, "tdndddsd");
    qv_stop_server(s);
}

TEST(Options, EachServerKeepsItsOwnError) {
    // Servers failing on several threads at once: each start gets its own
    // reason, not the line another thread logged last.
    std::vector<std::thread> starts;
    // Sized before the threads start, so the vector never moves. Thread i touches only element i,
    // which is why no lock is needed.
    std::vector<std::string> reasons(8);
    for (int i = 0; i < 8; i++) {
        // The index is captured by value because the loop changes it while the threads run.
        starts.emplace_back([i, &reasons] {
            // 20000 and up is over the limit of 10000, so each start fails, and the number quoted
            // in the message shows which thread it belongs to.
            std::string threads = std::to_string(20000 + i);
            for (int round = 0; round < 20; round++) {
                const char *error = nullptr;
                server_context *s = start({{"num_threads", threads.c_str()}}, &error);
                EXPECT_EQ(s, nullptr);
                // The first round stores the reason and later rounds compare their text with it. A
                // missing or different reason leaves "changed", which no later message equals, so
                // one bad round out of 20 still shows after the join.
                if (error && reasons[i].empty()) reasons[i] = error;
                if (!error || reasons[i] != error) reasons[i] = "changed";
            }
        });
    }
    // The reasons may be read only after the join, and a thread object destroyed while still
    // joinable would end the program.
    for (std::thread &t : starts) t.join();
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(reasons[i], "num_threads: \"" + std::to_string(20000 + i) +
                                  "\" is not a whole number from 0 to 10000");
    }

    server_context *s = start({{"listening_ports", "127.0.0.1:0"}, {"num_threads", "1"}});
    ASSERT_NE(s, nullptr);
    // Filled beforehand, so that the empty result below shows the buffer was really written.
    char text[16] = "x";
    // The failed starts above have logged errors, yet a server that started well has none of its
    // own: length 0 and an empty text.
    EXPECT_EQ(qv_get_error_text(s, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    // The first line belongs to this server and the second to none. The checks below must still
    // find the first, although the second was logged later.
    log_error(placeholder_connection(s), "%s", "a line longer than the buffer");
    log_error(placeholder_connection(nullptr), "%s", "a line of no server");
    // The result is the full length, 29, even though the text is cut. The 16 bytes hold 15
    // characters and the terminator, so a caller can tell a cut by comparing the result with its
    // buffer size.
    EXPECT_EQ(qv_get_error_text(s, text, sizeof text), 29u);
    EXPECT_STREQ(text, "a line longer t");
    qv_stop_server(s);
}

TEST(Startup, PortSpecifications) {
    struct {
        const char *text;
        int ok;
        unsigned tls, redirect;
        // In host byte order. The row "65616" expects 80, which is 65616 - 65536, what remains of
        // the number in 16 bits.
        int port;
    } cases[] = {
        {"8080", 1, 0, 0, 8080},
        {"8080r", 1, 0, 1, 8080},
        {"8080s,8081", 1, 1, 0, 8080},
        {"8080x", 0, 0, 0, 0},
        {"x", 0, 0, 0, 0},
        {"65616", 1, 0, 0, 80},
        {"127.0.0.1:9000s", 1, 1, 0, 9000},
    };
    for (auto &c : cases) {
        socket_entry e;
        // The parser gets the length of one item, up to the comma or the end of the text: for
        // "8080s,8081" that is 5, so it should see only "8080s".
        int ok = parse_port_spec(c.text, (int)strcspn(c.text, ","), &e);
        EXPECT_EQ(ok, c.ok) << c.text;
        // The entry is not initialised here, so its fields are compared only after a successful
        // parse. The zeros in the refused rows are just fillers.
        if (!ok) continue;
        EXPECT_EQ(e.is_tls, c.tls) << c.text;
        EXPECT_EQ(e.tls_redirect, c.redirect) << c.text;
        EXPECT_EQ(ntohs(e.local_address.sin_port), c.port) << c.text;
    }
}

TEST(Startup, FailuresCarryTheirMessage) {
    const char *error = nullptr;
    // The "s" asks for TLS and no certificate is given, so the start must fail even though port 0
    // itself would be available.
    EXPECT_EQ(start({{"listening_ports", "0s"}}, &error), nullptr);
    EXPECT_STREQ(error, "Can't add SSL socket, is -ssl_certificate option set?");
    // The message names only the item that failed, not the whole list.
    EXPECT_EQ(start({{"listening_ports", "8080x,1"}}, &error), nullptr);
    EXPECT_STREQ(error, "8080x: invalid port format!");

    // Holds a port the system picked, so the clash below needs no fixed number that might be in
    // use on the machine. It must keep running until the second start has failed.
    server_context *holder = start({{"listening_ports", "127.0.0.1:0"}});
    ASSERT_NE(holder, nullptr);
    std::string taken = std::to_string(qv_get_listening_port(holder));
    EXPECT_EQ(start({{"listening_ports", taken.c_str()}}, &error), nullptr);
    EXPECT_EQ(std::string(error),
              "Can't bind to port " + taken + "! Try finding another free port!");
    qv_stop_server(holder);
}

// Counts what readdir returns, including "." and ".." and, for the descriptor folder, the
// descriptor opendir itself uses. These extras are the same each time, so compare two counts and
// don't read one as an exact number. A folder that can't be opened gives 0.
int entry_count(const char *folder) {
    int n = 0;
    if (DIR *d = opendir(folder)) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// Linux keeps one entry per open descriptor in this folder, and one per thread in the task folder
// used below.
int open_descriptor_count() { return entry_count("/proc/self/fd"); }
int thread_count() { return entry_count("/proc/self/task"); }

TEST(Startup, StartStopCyclesLeaveNothingBehind) {
    // One warm-up cycle first: sanitizer runtimes start helper threads of
    // their own at the first thread creation.
    qv_stop_server(start({{"listening_ports", "127.0.0.1:0"}, {"num_threads", "1"}}));
    // Gives the workers of the warm-up server time to end, so they are not counted in the
    // baseline.
    usleep(100000);
    int before = open_descriptor_count();
    int threads_before = thread_count();
    for (int i = 0; i < 100; i++) {
        server_context *s = start({{"listening_ports", "127.0.0.1:0"}, {"num_threads", "8"}});
        ASSERT_NE(s, nullptr);
        // Only the stop is timed, for each of the 100 cycles, so a single slow one can't hide in
        // an average.
        auto t0 = std::chrono::steady_clock::now();
        qv_stop_server(s);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        EXPECT_LT(ms, 1500);
    }
    // Compared without waiting, unlike the threads: the descriptors must be closed by the time the
    // stop returns.
    EXPECT_EQ(open_descriptor_count(), before);
    // Detached workers finish their last instructions after counting out.
    for (int i = 0; i < 100 && thread_count() != threads_before; i++) usleep(10000);
    // The wait above gives up after 100 pauses of 10 ms, about a second, so a thread that never
    // ends fails here and doesn't hang the run.
    EXPECT_EQ(thread_count(), threads_before);
}

TEST(Startup, StopReturnsWhileTheMasterWaitsForRoomInTheQueue) {
    // No workers: the master fills the 20 slots and waits for room that
    // nobody makes; a stop must still end it.
    server_context *s = start({{"listening_ports", "127.0.0.1:0"}, {"num_threads", "0"}});
    ASSERT_NE(s, nullptr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)qv_get_listening_port(s));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    // 25 is more than the 20 slots, so some connections find no room. Each connect can still
    // succeed, because the kernel completes it for a listening socket before anyone accepts.
    for (int i = 0; i < 25; i++) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        clients.push_back(c);
    }
    // Time for the master to fill the queue and reach its wait. A stop sent earlier could miss the
    // state being tested.
    usleep(500000);
    auto t0 = std::chrono::steady_clock::now();
    qv_stop_server(s);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 1500);
    // Closed only after the stop, so that clients going away can't be what ended the wait.
    for (int c : clients) close(c);
}

// The start hook: a client that is already waiting when the hook runs is
// served only after the hook has returned, so what the hook sets is in force
// for it.
struct start_hook_record {
    server_context *server = nullptr;
    void *user_data = nullptr;
    // Stays -1 if the hook never runs, which the test checks before it reads from the socket.
    int client = -1;
    // Set by the test before the start, without the leading slash, which the hook adds.
    std::string path;
};

// Acts as a client of the server that is just starting: it connects, sends a request, pauses, and
// only then changes the settings. An engine that answered during the pause would send a head
// without them, and the test would see it.
void hook_with_a_waiting_client(server_context *server, void *user_data) {
    start_hook_record *record = static_cast<start_hook_record *>(user_data);
    record->server = server;
    record->user_data = user_data;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port can already be asked for inside the hook, so the listening sockets must be open
    // before it runs.
    to.sin_port = htons((uint16_t)qv_get_listening_port(server));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    record->client = socket(AF_INET, SOCK_STREAM, 0);
    // On a failure the hook returns before making the settings, so the header checks in the test
    // can't pass by accident.
    if (connect(record->client, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return;
    std::string request = "GET /" + record->path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (send(record->client, request.data(), request.size(), 0) < 0) return;
    usleep(200000);  // time enough for an engine that serves too early
    qv_set_cors(server, 1);
    qv_set_cache_policy(server, 1, 0);
}

TEST(Startup, StartHookRunsBeforeTheFirstConnectionIsServed) {
    test_support::TempFolder root;
    root.write("f.png", "png");
    start_hook_record record;
    record.path = "f.png";
    server_hooks hooks = {};
    hooks.server_start_hook = hook_with_a_waiting_client;
    option_pair options[] = {{"listening_ports", "127.0.0.1:0"},
                             {"document_root", root.path.c_str()},
                             {nullptr, nullptr}};
    const char *error = nullptr;
    // The record is the user data, so it must outlive the server. The checks after this line also
    // need the hook to have run before the start returns.
    server_context *s = qv_start_server(&hooks, &record, options, &error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(record.server, s);
    EXPECT_EQ(record.user_data, &record);
    ASSERT_GE(record.client, 0);
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the connection or recv fails, so it depends on the answer not
    // being kept alive.
    for (ssize_t n; (n = recv(record.client, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, n);
    close(record.client);
    qv_stop_server(s);
    EXPECT_EQ(answer.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << answer;
    // The line breaks on both sides make this match a whole header line and not part of a longer
    // one.
    EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nCache-Control: no-cache, must-revalidate\r\n"), std::string::npos)
        << answer;
}

using test_support::PairedConnection;

TEST(Output, ErrorPages) {
    {
        PairedConnection p;
        send_error_page(&p.conn, 404, "Not Found", "%s", "File not found");
        // The date changes from run to run, so it is taken out before comparing. The length is
        // that of the body: 21 bytes for "Error 404: Not Found" with its line break, and 14 for
        // the text, 35 in all.
        EXPECT_EQ(test_support::without_date(p.sent()),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 35\r\nConnection: close\r\n\r\n"
                  "Error 404: Not Found\nFile not found");
        EXPECT_EQ(p.conn.response_status, 404);
        EXPECT_EQ(p.conn.response_bytes, 35);
    }
    // No body, so no length: a 304's would be that of the client's copy.
    for (int status : {304, 204}) {
        PairedConnection p;
        send_error_page(&p.conn, status, "X", "%s", "ignored");
        EXPECT_EQ(test_support::without_date(p.sent()),
                  "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n\r\n");
    }
    {
        PairedConnection p;
        send_error_page(&p.conn, 100, "X", "%s", "ignored");
        // Compared as it is, because an interim answer carries no date to take out.
        EXPECT_EQ(p.sent(), "HTTP/1.1 100 X\r\nConnection: close\r\n\r\n");
    }
    {
        PairedConnection p;
        // A hook that returns 0 has dealt with the page: nothing is sent, but the status is still
        // recorded.
        p.server->hooks.error_page_hook = [](connection *, int) { return 0; };
        send_error_page(&p.conn, 500, "Server Error", "%s", "x");
        EXPECT_EQ(p.sent(), "");
        EXPECT_EQ(p.conn.response_status, 500);
    }
}

// Heads are written in one place; these pin its layout: the status line, the
// answer's own lines in the order given, then the blank line.
TEST(Output, ResponseHeadLayout) {
    const std::string long_value(20000, 'v');  // past the record's own room
    struct {
        const char *label;
        int status;
        const char *reason;
        std::vector<std::string> lines;
        // Zero is a real length and gets its line, so "none" has to be -1. The row with
        // 5368709120, which is 5 * 2^30, needs more than 32 bits.
        int64_t length;  // given with add_length_line after the lines; -1: none
        std::string expected;
        int recorded_status;  // response_status afterwards
        int closes;           // the answer has no end but the close
    } cases[] = {
        {"no lines", 200, "OK", {}, -1, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 200, 1},
        {"lines in order",
         301,
         "Moved Permanently",
         {"Location: /a/", "X-B: 2"},
         0,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/\r\nX-B: 2\r\nContent-Length: "
         "0\r\nConnection: close\r\n\r\n",
         301,
         0},
        {"a length",
         200,
         "OK",
         {},
         5368709120LL,
         "HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\nConnection: close\r\n\r\n",
         200,
         0},
        {"interim is not the answer's status",
         100,
         "Continue",
         {},
         -1,
         "HTTP/1.1 100 Continue\r\n\r\n",
         -1,
         0},
        {"long line goes out whole",
         302,
         "Found",
         {"Location: " + long_value, "Y: 1"},
         -1,
         "HTTP/1.1 302 Found\r\nLocation: " + long_value + "\r\nY: 1\r\nConnection: close\r\n\r\n",
         302,
         1},
    };
    for (const auto &c : cases) {
        PairedConnection p;
        // A value no answer has, so the 100 row can show that an interim head leaves the recorded
        // status alone.
        p.conn.response_status = -1;
        int written = 0;
        std::string sent = p.sent_by([&] {
            response_head head;
            start_response_head(&head, c.status, c.reason);
            for (const std::string &line : c.lines) add_head_line(&head, "%s", line.c_str());
            if (c.length >= 0) add_length_line(&head, c.length);
            written = send_response_head(&p.conn, &head);
        });
        // The result counts the bytes of the whole head, including the long line that outgrows the
        // record.
        EXPECT_EQ(written, (int)sent.size()) << c.label;
        EXPECT_EQ(c.status < 200 ? sent : test_support::without_date(sent), c.expected) << c.label;
        EXPECT_EQ(p.conn.response_status, c.recorded_status) << c.label;
        EXPECT_EQ(p.conn.response_bytes, 0) << c.label;  // heads are never counted
        EXPECT_EQ(p.conn.close_after, c.closes) << c.label;
    }
}

TEST(Output, HeadRequestsGetNoBody) {
    PairedConnection p;
    p.conn.request.method = (char *)"HEAD";
    std::string sent = p.sent_by([&] {
        // The head is the one a GET would get, with its length of 35, although no body follows.
        send_error_page(&p.conn, 404, "Not Found", "%s", "File not found");
        // Body writes for a HEAD return 0 and add nothing to the count, so callers need no check
        // of their own.
        EXPECT_EQ(send_body(&p.conn, "abc", 3), 0);
        EXPECT_EQ(print_body(&p.conn, "%s", "def"), 0);
    });
    EXPECT_EQ(test_support::without_date(sent),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 35\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(p.conn.response_bytes, 0);
}

TEST(Output, BodyWritesAreCounted) {
    PairedConnection p;
    std::string sent = p.sent_by([&] {
        // Each write returns the bytes of its text: 3 for "abc", 4 for "42-x" and 0 for an empty
        // one, which adds up to the 7 counted below.
        EXPECT_EQ(send_body(&p.conn, "abc", 3), 3);
        EXPECT_EQ(print_body(&p.conn, "%d-%s", 42, "x"), 4);
        EXPECT_EQ(print_body(&p.conn, "%s", ""), 0);
    });
    EXPECT_EQ(sent, "abc42-x");
    EXPECT_EQ(p.conn.response_bytes, 7);
}

// An answer that says it has no length: chunks on a kept HTTP/1.1
// connection, one per body write (a long one framed around the bytes as
// they are), the last chunk at the end; the close for everyone else.
TEST(Output, UnsizedAnswers) {
    const std::string long_text(5000, 'z');
    const std::string chunked_head =
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
        "X-A: 1\r\n\r\n";
    // Chunk sizes are in hexadecimal: 1388 is 4096 + 768 + 128 + 8 = 5000, the length of the long
    // text.
    const std::string chunks = "3\r\nabc\r\n1388\r\n" + long_text + "\r\n2\r\nok\r\n0\r\n\r\n";
    const std::string plain_body = "abc" + long_text + "ok";
    struct {
        const char *label;
        // A null connection means the request has no such header. For 1.1 that still allows
        // keeping the connection, for 1.0 it does not.
        const char *version, *method, *connection, *keep_alive;
        int status;
        std::string expected;
        int closes;
    } cases[] = {
        {"kept 1.1", "1.1", "GET", nullptr, "yes", 200, chunked_head + chunks, 0},
        {"asked to keep", "1.1", "GET", "keep-alive", "yes", 200, chunked_head + chunks, 0},
        {"HEAD keeps its bare head", "1.1", "HEAD", nullptr, "yes", 200,
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nX-A: 1\r\n\r\n", 0},
        {"201 with nothing to say", "1.1", "PUT", nullptr, "yes", 201,
         "HTTP/1.1 201 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nX-A: "
         "1\r\n\r\n0\r\n\r\n",
         0},
        {"204 has no body to frame", "1.1", "PUT", nullptr, "yes", 204,
         "HTTP/1.1 204 OK\r\nConnection: keep-alive\r\nX-A: 1\r\n\r\n", 0},
        {"1.0 asking to keep", "1.0", "GET", "keep-alive", "yes", 200,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\n" + plain_body, 1},
        {"1.0", "1.0", "GET", nullptr, "yes", 200,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\n" + plain_body, 1},
        {"close asked", "1.1", "GET", "close", "yes", 200,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\n" + plain_body, 1},
        {"keep-alive off", "1.1", "GET", nullptr, "no", 200,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\n" + plain_body, 1},
    };
    for (const auto &c : cases) {
        PairedConnection p;
        // The option, version, method and header must all be set before the head is built, since
        // the choice between chunks and a close depends on them.
        p.set(ENABLE_KEEP_ALIVE, c.keep_alive);
        p.conn.request.version = (char *)c.version;
        p.conn.request.method = (char *)c.method;
        if (c.connection) p.header("Connection", c.connection);
        std::string sent = p.sent_by([&] {
            response_head head;
            start_response_head(&head, c.status, "OK");
            // Comes before the answer's own line, which is why the expected heads have X-A last.
            add_unsized_lines(&p.conn, &head);
            add_head_line(&head, "X-A: 1");
            send_response_head(&p.conn, &head);
            // These two rows write no body. Ending the answer still sends the last chunk for the
            // 201, whose head announced chunks, and nothing for the 204.
            if (c.status != 201 && c.status != 204) {
                send_body(&p.conn, "abc", 3);
                send_body(&p.conn, "", 0);  // no chunk: one of none would end the body
                print_body(&p.conn, "%s", long_text.c_str());
                print_body(&p.conn, "%s", "ok");
            }
            end_answer_body(&p.conn);
            end_answer_body(&p.conn);  // the last chunk goes out once
        });
        EXPECT_EQ(test_support::without_date(sent), c.expected) << c.label;
        EXPECT_EQ(p.conn.close_after, c.closes) << c.label;
        EXPECT_EQ(keep_alive_allowed(&p.conn), !c.closes) << c.label;
        // The log counts the body's bytes, not their framing.
        EXPECT_EQ(p.conn.response_bytes,
                  strcmp(c.method, "GET") == 0 ? (int64_t)plain_body.size() : 0)
            << c.label;
    }
}

TEST(Output, LongFormattedTextIsSentWhole) {
    PairedConnection p;
    std::string text(8192, 'a');
    // Compares the count and then the whole text, so a cut at a fixed buffer size would show in
    // both.
    EXPECT_EQ(conn_printf(&p.conn, "%s", text.c_str()), 8192);
    EXPECT_EQ(p.sent(), text);
}

TEST(Output, BoundedFormatCutsAndLogs) {
    server_context server{};
    connection conn{};
    conn.server = &server;
    char buffer[8];
    // Returns what was stored, 7 characters beside the terminator, where vsnprintf would report
    // the 10 it wanted. The cut text is also logged.
    EXPECT_EQ(bounded_format(&conn, buffer, sizeof buffer, "%s", "0123456789"), 7);
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_STREQ(last_error_text, "truncating vsnprintf buffer: [0123456]");
    // With no room at all the result is 0, although the text has one character.
    EXPECT_EQ(bounded_format(&conn, buffer, 0, "%s", "x"), 0);
}

TEST(Output, KeepAliveDecision) {
    struct {
        // A null option means it was never set, which counts as no. The header is compared as a
        // whole and without regard to case: "Keep-Alive" keeps a 1.0 connection, while
        // "keep-alive, Upgrade" closes even a 1.1 one.
        const char *option, *version, *connection_header;
        // Either of the first two can force a close by itself: a set close flag, or a status of
        // 401.
        int close_after, status, expected;
    } cases[] = {
        {"yes", "1.1", nullptr, 0, 200, 1},
        {"Yes", "1.1", nullptr, 0, 200, 1},  // yes/no options ignore case, here as everywhere
        {"yes", "1.0", nullptr, 0, 200, 0},
        {"yes", "1.0", "Keep-Alive", 0, 200, 1},
        {"yes", "1.1", "keep-alive, Upgrade", 0, 200, 0},
        {"yes", "1.1", nullptr, 0, 401, 0},
        {"yes", "1.1", nullptr, 1, 200, 0},
        {"no", "1.1", nullptr, 0, 200, 0},
        {nullptr, "1.1", nullptr, 0, 200, 0},
    };
    for (auto &c : cases) {
        server_context server{};
        // No server is started here, so both forms of the option are filled by hand, the text and
        // the parsed value. For a null option both stay zero.
        server.options[ENABLE_KEEP_ALIVE] = const_cast<char *>(c.option);
        if (c.option)
            parse_option_text(option_table[ENABLE_KEEP_ALIVE], c.option,
                              &server.option_values[ENABLE_KEEP_ALIVE]);
        connection conn{};
        conn.server = &server;
        conn.request.version = const_cast<char *>(c.version);
        char name[] = "Connection";
        if (c.connection_header) {
            conn.request.headers[0] = {name, const_cast<char *>(c.connection_header)};
            conn.request.header_count = 1;
        }
        conn.close_after = c.close_after;
        conn.response_status = c.status;
        EXPECT_EQ(keep_alive_allowed(&conn), c.expected)
            << (c.option ? c.option : "-") << " " << c.version;
        // The header sent to the client must agree with the decision, or the two sides would
        // disagree about whether the connection stays open.
        EXPECT_STREQ(connection_header_value(&conn), c.expected ? "keep-alive" : "close");
    }
}

}  // namespace
