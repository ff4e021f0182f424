// The whole request path over the in-memory transport: what a client
// would get over a socket, with no socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "http/memory_transport.h"
#include "core/md5.h"
#include "test_support.h"

namespace {

using test_support::TempFolder;

const char kRealm[] = "mem.test";

struct MemoryServer {
    TempFolder tmp;
    server_context *server = nullptr;

    MemoryServer() {
        tmp.write("a.txt", "hello");
        tmp.folder("sub");
        tmp.write("sub/b.txt", "bee");
        tmp.folder("private");
        tmp.write("private/p.txt", "secret page");
        char ha1[33];
        md5_hex_of_strings(ha1, "alice", ":", kRealm, ":", "pw", nullptr);
        tmp.write("private/.htpasswd", std::string("alice:") + kRealm + ":" + ha1 + "\n");
        option_pair options[] = {{"document_root", tmp.path.c_str()},
                                 {"listening_ports", "127.0.0.1:0"},
                                 {"num_threads", "0"},
                                 {"enable_keep_alive", "yes"},
                                 {"authentication_domain", kRealm},
                                 {nullptr, nullptr}};
        server_hooks hooks = {};
        const char *error = nullptr;
        server = qv_start_server(&hooks, nullptr, options, &error);
        EXPECT_NE(server, nullptr) << error;
    }
    ~MemoryServer() { qv_stop_server(server); }

    std::string serve(const std::string &input, int read_size = 0) {
        memory_peer peer = {};
        peer.input = input.data();
        peer.input_length = input.size();
        peer.read_size = read_size;
        EXPECT_EQ(serve_from_memory(server, &peer, 0x7f000001u), 0);
        std::string out(peer.output ? peer.output : "", peer.output_length);
        free_memory_peer(&peer);
        return out;
    }
};

// The statuses of the answers, in order, each skipped by its length (no
// HEAD answer here has a body length but 0).
std::string statuses(const std::string &out) {
    std::string codes;
    size_t at = 0;
    while (at < out.size()) {
        if (out.compare(at, 9, "HTTP/1.1 ") != 0) return codes + "?";
        size_t end = out.find("\r\n\r\n", at);
        if (end == std::string::npos) return codes + "?";
        codes += out.substr(at + 9, 3) + " ";
        std::string head = out.substr(at, end - at);
        size_t length = head.find("\r\nContent-Length: ");
        // Without a length the body runs to the close.
        if (length == std::string::npos) break;
        at = end + 4 + atoi(head.c_str() + length + 18);
    }
    return codes;
}

std::string field(const std::string &text, const std::string &name) {
    size_t at = text.find(name + "=\"");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return text.substr(at, text.find('"', at) - at);
}

TEST(MemoryTransport, ServesRequestAfterRequestInAnyPieces) {
    MemoryServer s;
    // A 401 ends the connection, so what follows it is never read; so does
    // a PROPFIND answer, which has no length.
    const std::string input =
        "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /sub HTTP/1.1\r\nHost: x\r\n\r\n"
        "PROPFIND /sub/ HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n"
        "GET /private/p.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /never-read HTTP/1.1\r\nHost: x\r\n\r\n";
    // Whole, in small pieces and a byte at a time, a head split anywhere.
    for (int read_size : {0, 7, 1}) {
        std::string out = s.serve(input, read_size);
        EXPECT_EQ(statuses(out), "200 301 207 ") << read_size;
        EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << read_size;
        EXPECT_NE(out.find("<d:href>/sub/b.txt</d:href>"), std::string::npos) << out;
        out = s.serve(
            "GET /private/p.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
            read_size);
        EXPECT_EQ(statuses(out), "401 ") << read_size;
        EXPECT_NE(out.find("WWW-Authenticate: Digest qop=\"auth\", realm=\"mem.test\""),
                  std::string::npos);
        EXPECT_EQ(out.find("secret page"), std::string::npos);
    }
    // As over a socket: a connection that sends nothing gets a 500, and a
    // write that no password file allows a challenge.
    EXPECT_EQ(statuses(s.serve("")), "500 ");
    EXPECT_EQ(statuses(s.serve("PUT /new.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")),
              "401 ");
    EXPECT_NE(access(s.tmp.at("new.txt").c_str(), F_OK), 0);
}

TEST(MemoryTransport, DigestAnswerOpensTheProtectedPage) {
    MemoryServer s;
    std::string challenge = s.serve("GET /private/p.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string nonce = field(challenge, "nonce");
    ASSERT_FALSE(nonce.empty()) << challenge;
    char ha1[33], ha2[33], response[33];
    md5_hex_of_strings(ha1, "alice", ":", kRealm, ":", "pw", nullptr);
    md5_hex_of_strings(ha2, "GET:/private/p.txt", nullptr);
    md5_hex_of_strings(response, ha1, ":", nonce.c_str(), ":00000001:c0ffee:auth:", ha2, nullptr);
    std::string out =
        s.serve(std::string("GET /private/p.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Digest "
                            "username=\"alice\", realm=\"") +
                kRealm + "\", nonce=\"" + nonce +
                "\", uri=\"/private/p.txt\", qop=auth, nc=00000001, "
                "cnonce=\"c0ffee\", response=\"" +
                response + "\"\r\n\r\n");
    EXPECT_EQ(statuses(out), "200 ") << out;
    EXPECT_NE(out.find("\r\n\r\nsecret page"), std::string::npos) << out;
}

}  // namespace
