// Event streams held by the connection front: every event to every stream,
// writes that never wait, slow and gone clients dropped, comment lines, and
// a stop that is quick with many streams open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/front.h"
#include "test_support.h"

using test_support::TempFolder;

namespace {

// Reads until the text has come (or the time is up).
std::string read_until(int fd, const std::string &text, int milliseconds) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// What arrives within the time (until the peer closes).
std::string read_for(int fd, int milliseconds, bool *closed = nullptr) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

// ------------------------------------------------------------ through the server

// A connection that has asked for the event stream.
int connect_stream(int port, int receive_buffer = 0) {
    int s = test_support::connect_loopback(port, receive_buffer);
    if (s < 0) return -1;
    const char request[] = "GET /qorvextestingserver-events HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(write(s, request, sizeof request - 1), (ssize_t)(sizeof request - 1));
    return s;
}

// A server on a loopback port with live reload in the given mode.
server_context *start_reload_server(const std::string &root, const char *mode, const char *threads,
                                    const char **error, const char *comment_ms = "15000") {
    option_pair options[] = {
        {"document_root", root.c_str()}, {"listening_ports", "127.0.0.1:0"}, {"live_reload", mode},
        {"num_threads", threads},        {"stream_comment_ms", comment_ms},  {nullptr, nullptr}};
    server_hooks hooks = {};
    return qv_start_server(&hooks, nullptr, options, error);
}

// A server with live reload on, whose streams the tests open and write to.
struct ReloadServer {
    TempFolder tmp;
    server_context *server = nullptr;
    std::vector<int> clients;

    explicit ReloadServer(const char *threads = "2", const char *comment_ms = "15000") {
        const char *error = nullptr;
        server = start_reload_server(tmp.path, "on", threads, &error, comment_ms);
        EXPECT_NE(server, nullptr) << error;
    }
    ~ReloadServer() {
        if (server) qv_stop_server(server);
        for (int c : clients) close(c);
    }
    // A stream that has had its first event (and is held, not served).
    int open(int receive_buffer = 0) {
        int c = connect_stream(qv_get_listening_port(server), receive_buffer);
        EXPECT_GE(c, 0);
        clients.push_back(c);
        // The hello event is read whole: its data is one JSON object.
        EXPECT_NE(read_until(c, "}\n\n", 5000).find("event: hello"), std::string::npos);
        return c;
    }
    bool wait_count(int n) {
        for (int i = 0; i < 200; i++) {
            if (stream_count(server) == n) return true;
            usleep(10000);
        }
        return stream_count(server) == n;
    }
};

TEST(EventStreams, BroadcastReachesEveryStream) {
    ReloadServer s;
    std::vector<int> streams;
    for (int i = 0; i < 5; i++) streams.push_back(s.open());
    ASSERT_TRUE(s.wait_count(5));
    stream_broadcast(s.server, "event: change\n\n", 15);
    for (int c : streams) EXPECT_EQ(read_until(c, "\n\n", 2000), "event: change\n\n");
}

TEST(EventStreams, GoneClientsAreDroppedAtOnce) {
    ReloadServer s;
    int a = s.open(), b = s.open();
    ASSERT_TRUE(s.wait_count(2));
    shutdown(a, SHUT_RDWR);
    // Dropped without any text being sent to it.
    EXPECT_TRUE(s.wait_count(1));
    stream_broadcast(s.server, "x\n", 2);
    EXPECT_EQ(read_for(b, 500), "x\n");
}

TEST(EventStreams, ASlowClientIsDroppedAndTheOthersStillServed) {
    ReloadServer s;
    int slow = s.open(4096), quick = s.open();
    ASSERT_TRUE(s.wait_count(2));
    // More than the slow client's socket buffers and its room in the front.
    std::string text(65536, 'e');
    text += "\n\n";
    // The quick client reads all the time on a thread of its own, so that
    // only the slow one falls behind, however busy the machine.
    std::string got;
    std::thread reader([&] {
        while (got.size() < 100 * text.size()) {
            std::string more = read_for(quick, 1000);
            if (more.empty()) break;
            got += more;
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; i++) {
        stream_broadcast(s.server, text.data(), (int)text.size());
        usleep(5000);  // one event at a time, as live reload sends them
    }
    reader.join();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 10000);  // no write waited for the slow client
    EXPECT_EQ(got.size(), 100 * text.size());
    EXPECT_TRUE(s.wait_count(1));
    bool closed = false;
    for (int i = 0; i < 100 && !closed; i++) read_for(slow, 100, &closed);
    EXPECT_TRUE(closed);
}

TEST(EventStreams, CommentLinesKeepIdleStreamsOpen) {
    ReloadServer s("2", "100");
    int c = s.open();
    std::string got = read_for(c, 450);
    EXPECT_GE(got.size(), 4u) << got;
    EXPECT_LE(got.size(), 10u) << got;
    EXPECT_EQ(got.find_first_not_of(":\n"), std::string::npos) << got;
}

TEST(EventStreams, StopClosesStreams) {
    ReloadServer s;
    int c = s.open();
    qv_stop_server(s.server);
    s.server = nullptr;
    bool closed = false;
    read_for(c, 1000, &closed);
    EXPECT_TRUE(closed);
}

TEST(EventStreams, StopReturnsSoonWithTwoHundredStreamsOpen) {
    TempFolder tmp;
    const char *error = nullptr;
    server_context *s = start_reload_server(tmp.path, "on", "4", &error);
    ASSERT_NE(s, nullptr) << error;
    std::vector<int> clients;
    for (int i = 0; i < 200; i++) {
        int c = connect_stream(qv_get_listening_port(s));
        ASSERT_GE(c, 0);
        clients.push_back(c);
    }
    // Every stream has its first event: all 200 are held, by 4 workers.
    for (int c : clients)
        EXPECT_NE(read_until(c, "event: hello", 5000).find("event: hello"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    qv_stop_server(s);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 500);
    for (int c : clients) {
        bool closed = false;
        read_for(c, 1000, &closed);
        EXPECT_TRUE(closed);
        close(c);
    }
}

TEST(EventStreams, StartAndStopLeaveNoDescriptorBehind) {
    TempFolder tmp;
    tmp.folder("sub");
    const char *error = nullptr;
    qv_stop_server(start_reload_server(tmp.path, "full", "2", &error));
    int before = test_support::open_descriptors();
    for (int i = 0; i < 8; i++) {
        server_context *s = start_reload_server(tmp.path, "full", "2", &error);
        ASSERT_NE(s, nullptr);
        int c = connect_stream(qv_get_listening_port(s));
        read_until(c, "event: hello", 2000);
        qv_stop_server(s);
        close(c);
    }
    EXPECT_EQ(test_support::open_descriptors(), before);
}

}  // namespace
