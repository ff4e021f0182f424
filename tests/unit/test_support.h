// Scaffolding shared by the unit tests: a scratch folder that cleans up after
// itself, and connections whose peer is one end of a socket pair so that the
// bytes the engine sends can be read back exactly; loopback connections to a
// running server and a count of this process's open descriptors.
#ifndef QV_TEST_SUPPORT_H
#define QV_TEST_SUPPORT_H

#ifndef _WIN32
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <bitset>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"

namespace test_support {

inline int remove_one_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// A folder under /tmp for the life of one test. It is removed depth first
// without a shell, so that no name a test creates can reach a command line.
struct TempFolder {
    std::string path;

    explicit TempFolder(const char *prefix = "qv-test") {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            path = name.data();
        else
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
    }
    ~TempFolder() {
        if (path.empty()) return;
        // FTW_PHYS: a link the test made is removed, never followed.
        if (nftw(path.c_str(), remove_one_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            ADD_FAILURE() << "cannot remove " << path << ": " << strerror(errno);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    std::string at(const std::string &name) const { return path + "/" + name; }

    // A file of `size` bytes 'x'.
    void file(const std::string &name, size_t size = 1) { write(name, std::string(size, 'x')); }
    void file(const std::string &name, size_t size, time_t modified) {
        file(name, size);
        touch(at(name), modified);
    }
    void write(const std::string &name, const std::string &content) {
        FILE *f = fopen(at(name).c_str(), "wb");
        ASSERT_NE(f, nullptr) << at(name);
        EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size()) << at(name);
        fclose(f);
    }
    void folder(const std::string &name) {
        ASSERT_EQ(mkdir(at(name).c_str(), 0755), 0) << at(name) << ": " << strerror(errno);
    }
    void folder(const std::string &name, time_t modified) {
        folder(name);
        touch(at(name), modified);
    }
    static void touch(const std::string &p, time_t t) {
        struct utimbuf times = {t, t};
        utime(p.c_str(), &times);
    }
};

// A server and a connection bound to it, with no socket. Options given
// through set() are owned here; ones a test points at its own text are not.
// The typed values start as the defaults', as after a start; set() parses
// its value as the start would.
struct FakeConnection {
    server_context *server = new server_context();
    connection conn;

    FakeConnection() {
        memset(&conn, 0, sizeof conn);
        conn.server = server;
        conn.peer.sock = QV_INVALID_SOCKET;
        for (int i = 0; i < NUM_OPTIONS; i++) parse(option_index(i), option_table[i].default_value);
    }
    ~FakeConnection() {
        for (int i = 0; i < NUM_OPTIONS; i++)
            if (owned[i]) free(server->options[i]);
        delete server;
    }
    FakeConnection(const FakeConnection &) = delete;
    FakeConnection &operator=(const FakeConnection &) = delete;

    void set(option_index i, const char *value) {
        if (owned[i]) free(server->options[i]);
        server->options[i] = value ? strdup(value) : nullptr;
        owned[i] = value != nullptr;
        parse(i, value);
    }
    void parse(option_index i, const char *value) {
        server->option_values[i] = 0;
        if (value) {
            EXPECT_TRUE(parse_option_text(option_table[i], value, &server->option_values[i]));
        }
    }
    void header(const char *name, const char *value) {
        int i = conn.request.header_count++;
        conn.request.headers[i].name = (char *)name;
        conn.request.headers[i].value = (char *)value;
    }

  private:
    std::bitset<NUM_OPTIONS> owned;
};

// Two connected stream sockets, both closed with the pair: `engine_end` goes
// to the code under test, the test reads and writes `test_end`.
struct SocketPair {
    int engine_end = -1;
    int test_end = -1;

    SocketPair() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
            ADD_FAILURE() << "socketpair: " << strerror(errno);
            return;
        }
        engine_end = ends[0];
        test_end = ends[1];
    }
    ~SocketPair() {
        if (engine_end >= 0) close(engine_end);
        if (test_end >= 0) close(test_end);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    bool ok() const { return engine_end >= 0 && test_end >= 0; }

    // Everything until the engine's end is shut for writing or closed.
    std::string read_to_end() {
        std::string all;
        char buf[65536];
        ssize_t n;
        while ((n = read(test_end, buf, sizeof buf)) > 0) all.append(buf, (size_t)n);
        return all;
    }
    // Until a whole head has come (with whatever came in the same reads), for
    // answers the engine sends without ending its side.
    std::string read_head() {
        std::string head;
        char chunk[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(test_end, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            head.append(chunk, (size_t)n);
        }
        return head;
    }
    // What has arrived so far, without waiting for more.
    std::string read_available() {
        std::string out;
        char chunk[4096];
        ssize_t n;
        while ((n = recv(test_end, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            out.append(chunk, (size_t)n);
        return out;
    }
};

// A connection whose peer is the engine's end of a socket pair.
struct PairedConnection : FakeConnection {
    SocketPair pair;

    PairedConnection() { conn.peer.sock = pair.engine_end; }

    // Everything the engine has written so far; ends the engine's side for
    // writing. For output that may not fit the socket's buffer use sent_by().
    std::string sent() {
        shutdown(pair.engine_end, SHUT_WR);
        return pair.read_to_end();
    }
    // Everything `action` writes, read while it runs.
    template <class Action>
    std::string sent_by(Action action) {
        std::string all;
        std::thread reader([&] { all = pair.read_to_end(); });
        action();
        shutdown(pair.engine_end, SHUT_WR);
        reader.join();
        return all;
    }
};

// A TCP connection to 127.0.0.1:port, or -1. A receive buffer size above 0
// is set before connecting, so that it bounds the window from the start.
inline int connect_loopback(int port, int receive_buffer = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (receive_buffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The entries of /proc/self/fd (with . and ..), or -1 without it.
inline int open_descriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int n = 0;
    while (readdir(dir)) n++;
    closedir(dir);
    return n;
}

// The bytes with the head's Date line taken out, once it is checked to hold
// a date of the one form sent: the other lines can then be compared exactly.
inline std::string without_date(const std::string &bytes) {
    size_t at = bytes.find("\r\nDate: ");
    size_t head_end = bytes.find("\r\n\r\n");
    if (at == std::string::npos || at >= head_end) {
        ADD_FAILURE() << "no Date line in " << bytes;
        return bytes;
    }
    size_t end = bytes.find("\r\n", at + 2);
    std::string value = bytes.substr(at + 8, end - at - 8);
    EXPECT_EQ(value.size(), 29u) << value;
    EXPECT_EQ(value.substr(3, 2) + value.substr(25), ",  GMT") << value;
    return bytes.substr(0, at) + bytes.substr(end);
}

}  // namespace test_support

#endif  // _WIN32
#endif  // QV_TEST_SUPPORT_H
