// The connection front over start and stop: connections in every state it
// holds (idle, half a head, a whole head waiting, a worker busy, an event
// stream) are closed by the stop, and nothing is left behind after many
// cycles.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "net/front.h"
#include "test_support.h"

using test_support::connect_loopback;
using test_support::open_descriptors;

namespace {

// Starts a real server on a loopback port eight times and compares the process's open descriptors
// before the first start with those after the last stop. Each cycle opens nine connections and
// brings them into different states before qv_stop_server runs. start() installs stream_hook,
// which takes over /events, while /a.txt is left to the server. The answers are read before the
// stop, so the served and the stream connection have reached their state by then. The client ends
// belong to the same process, so they too must be closed before the final count.
void send_text(int s, const char *text) { send(s, text, strlen(text), MSG_NOSIGNAL); }

// Answers /events with the head of an event stream and keeps it open.
int stream_hook(connection *conn) {
    if (strcmp(conn->request.uri, "/events") != 0) return 0;
    static const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    // The head goes out before keep_as_stream, so it precedes whatever is broadcast to the kept
    // stream. The minus one leaves out the literal's closing NUL.
    send(conn->peer.sock, head, sizeof head - 1, MSG_NOSIGNAL);
    keep_as_stream(conn);
    return 1;
}

server_context *start(const std::string &root, int threads) {
    std::string thread_text = std::to_string(threads);
    // Port 0 lets the system choose a free port, which the test reads back with
    // qv_get_listening_port. The null pair ends the list.
    option_pair options[] = {{"document_root", root.c_str()},
                             {"listening_ports", "127.0.0.1:0"},
                             {"num_threads", thread_text.c_str()},
                             {"enable_keep_alive", "yes"},
                             {nullptr, nullptr}};
    server_hooks hooks = {};
    hooks.request_start_hook = stream_hook;
    const char *error = nullptr;
    return qv_start_server(&hooks, nullptr, options, &error);
}

std::string read_some(int s, int milliseconds) {
    // The microsecond part must stay below a million: 2500 ms becomes 2 s and 500000 us.
    timeval tv = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    // A timeout, an error and a closed connection all give the same empty string.
    return n > 0 ? std::string(buffer, (size_t)n) : std::string();
}

TEST(Front, StartStopCyclesLeaveNothingBehind) {
    test_support::TempFolder root("qv-front");
    root.file("a.txt", 5);
    int before = open_descriptors();
    if (before < 0) GTEST_SKIP() << "no /proc/self/fd";
    for (int cycle = 0; cycle < 8; cycle++) {
        server_context *server = start(root.path, 2);
        ASSERT_NE(server, nullptr);
        int port = qv_get_listening_port(server);
        std::vector<int> clients;
        for (int i = 0; i < 5; i++) clients.push_back(connect_loopback(port));  // idle
        int half = connect_loopback(port);
        // The text stops inside a field's value, so this head never becomes complete.
        send_text(half, "GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-a: ");
        int served = connect_loopback(port);
        send_text(served,
                  "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");  // kept alive after its answer
        int busy = connect_loopback(port);
        // Announces 9999 body bytes and sends none, so a reader of the body would be left waiting.
        send_text(busy, "POST /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9999\r\n\r\n");
        int stream = connect_loopback(port);
        send_text(stream, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_NE(read_some(served, 5000).find("200 OK"), std::string::npos);
        EXPECT_NE(read_some(stream, 5000).find("text/event-stream"), std::string::npos);
        // The client can read the head before the hook has reached keep_as_stream, so the count
        // may still be 0 here. 500 turns of 10 ms give it about five seconds.
        for (int spin = 0; spin < 500 && stream_count(server) == 0; spin++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(stream_count(server), 1);
        stream_broadcast(server, "data: x\n\n", 9);
        // The whole text can be compared because the read above has already taken the stream's
        // head.
        EXPECT_EQ(read_some(stream, 5000), "data: x\n\n");

        auto stop_started = std::chrono::steady_clock::now();
        qv_stop_server(server);
        auto took = std::chrono::steady_clock::now() - stop_started;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
        clients.insert(clients.end(), {half, served, busy, stream});
        for (int s : clients) {
            // The server's end is closed: the read ends at once.
            read_some(s, 2000);
            close(s);
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
