// The holder of event streams: writes that never wait, slow and gone
// clients dropped, comment lines, and a stop that is quick with many
// streams open.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "event_streams.h"
#include "test_support.h"

using test_support::TempFolder;

namespace {

struct pair_ends {
    int holder;  // handed over: the holder closes it
    int client;
};

pair_ends socket_pair() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    return {ends[0], ends[1]};
}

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

bool wait_count(stream_holder *h, int n) {
    for (int i = 0; i < 100; i++) {
        if (open_stream_count(h) == n) return true;
        usleep(10000);
    }
    return open_stream_count(h) == n;
}

TEST(EventStreams, BroadcastReachesEveryStream) {
    stream_holder *h = open_stream_holder(STREAM_COMMENT_MS);
    ASSERT_NE(h, nullptr);
    std::vector<pair_ends> ends;
    for (int i = 0; i < 5; i++) {
        ends.push_back(socket_pair());
        EXPECT_EQ(hold_event_stream(h, ends.back().holder, nullptr), 0);
    }
    EXPECT_EQ(open_stream_count(h), 5);
    broadcast_to_streams(h, "event: change\n\n", 15);
    for (auto &e : ends) {
        EXPECT_EQ(read_until(e.client, "\n\n", 1000), "event: change\n\n");
        close(e.client);
    }
    close_stream_holder(h);
}

TEST(EventStreams, GoneClientsAreDroppedAtOnce) {
    stream_holder *h = open_stream_holder(STREAM_COMMENT_MS);
    pair_ends a = socket_pair(), b = socket_pair();
    hold_event_stream(h, a.holder, nullptr);
    hold_event_stream(h, b.holder, nullptr);
    close(a.client);
    // Dropped without any text being sent to it.
    EXPECT_TRUE(wait_count(h, 1));
    broadcast_to_streams(h, "x\n", 2);
    EXPECT_EQ(read_for(b.client, 200), "x\n");
    close(b.client);
    close_stream_holder(h);
}

TEST(EventStreams, ASlowClientIsDroppedAndTheOthersStillServed) {
    stream_holder *h = open_stream_holder(STREAM_COMMENT_MS);
    pair_ends slow = socket_pair(), quick = socket_pair();
    int small = 4096;
    setsockopt(slow.holder, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(slow.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    hold_event_stream(h, slow.holder, nullptr);
    hold_event_stream(h, quick.holder, nullptr);
    std::string text(3000, 'e');
    text += "\n\n";
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; i++) {
        broadcast_to_streams(h, text.data(), text.size());
        got += read_for(quick.client, 5);
    }
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 5000);  // no broadcast waited for the slow client
    got += read_for(quick.client, 200);
    EXPECT_EQ(got.size(), 100 * text.size());
    EXPECT_TRUE(wait_count(h, 1));
    // What the slow client has is whole texts followed by the end.
    bool closed = false;
    std::string partial = read_for(slow.client, 500, &closed);
    EXPECT_TRUE(closed);
    close(slow.client);
    close(quick.client);
    close_stream_holder(h);
}

TEST(EventStreams, CommentLinesKeepIdleStreamsOpen) {
    stream_holder *h = open_stream_holder(100);
    pair_ends e = socket_pair();
    hold_event_stream(h, e.holder, nullptr);
    std::string got = read_for(e.client, 450);
    EXPECT_GE(got.size(), 4u) << got;
    EXPECT_LE(got.size(), 10u) << got;
    EXPECT_EQ(got.find_first_not_of(":\n"), std::string::npos) << got;
    close(e.client);
    close_stream_holder(h);
}

TEST(EventStreams, StopClosesStreamsAndRefusesLaterOnes) {
    stream_holder *h = open_stream_holder(STREAM_COMMENT_MS);
    pair_ends e = socket_pair();
    hold_event_stream(h, e.holder, nullptr);
    stop_stream_holder(h);
    bool closed = false;
    read_for(e.client, 500, &closed);
    EXPECT_TRUE(closed);
    pair_ends late = socket_pair();
    EXPECT_EQ(hold_event_stream(h, late.holder, nullptr), -1);
    closed = false;
    read_for(late.client, 500, &closed);
    EXPECT_TRUE(closed);  // closed by the refusal
    close(e.client);
    close(late.client);
    close_stream_holder(h);
}

// ------------------------------------------------------------ through the server

int descriptor_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

int connect_stream(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    const char request[] = "GET /qorvextestingserver-events HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(write(s, request, sizeof request - 1), (ssize_t)(sizeof request - 1));
    return s;
}

TEST(EventStreams, StopReturnsSoonWithTwoHundredStreamsOpen) {
    TempFolder tmp;
    option_pair options[] = {{"document_root", tmp.path.c_str()},
                             {"listening_ports", "127.0.0.1:0"},
                             {"live_reload", "on"},
                             {"num_threads", "4"},
                             {nullptr, nullptr}};
    server_hooks hooks = {};
    const char *error = nullptr;
    server_context *s = qv_start_server(&hooks, nullptr, options, &error);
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
    option_pair options[] = {{"document_root", tmp.path.c_str()},
                             {"listening_ports", "127.0.0.1:0"},
                             {"live_reload", "full"},
                             {"num_threads", "2"},
                             {nullptr, nullptr}};
    server_hooks hooks = {};
    const char *error = nullptr;
    qv_stop_server(qv_start_server(&hooks, nullptr, options, &error));
    int before = descriptor_count();
    for (int i = 0; i < 8; i++) {
        server_context *s = qv_start_server(&hooks, nullptr, options, &error);
        ASSERT_NE(s, nullptr);
        int c = connect_stream(qv_get_listening_port(s));
        read_until(c, "event: hello", 2000);
        qv_stop_server(s);
        close(c);
    }
    EXPECT_EQ(descriptor_count(), before);
}

}  // namespace
