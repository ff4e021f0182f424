// The server side of an HTTP/2 session, from the client's first byte to the
// session's end, with no socket: frames, HPACK, the limits against floods,
// and each stream's request through the request path against a small tree.
// The first input byte chooses how the rest arrives: its low seven bits
// are the most one read gives (0: all at once), and with its high bit set
// the connection preface comes first, so that inputs need not spell it.
// Besides crashes and sanitizer reports, it fails when the server's first
// frame is not its SETTINGS, or when a file that must never be served
// shows in what it sent.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "core/internal.h"
#include "http2/http2.h"
#include "http2/http2_library.h"

namespace {

const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const size_t preface_length = sizeof preface - 1;
const char *const never_served[] = {"marker-dotenv", "marker-password-line"};

std::string make_tree() {
    char base[] = "/tmp/qv-fuzz-http2-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    std::string r = base;
    for (const char *folder : {"/sub", "/private"}) {
        if (mkdir((r + folder).c_str(), 0755) != 0) abort();
    }
    put_file(r + "/index.html", "<!DOCTYPE html><html><body>home</body></html>");
    put_file(r + "/a.txt", "hello");
    put_file(r + "/big.bin", std::string(100000, 'b'));
    put_file(r + "/sub/b.txt", "bee");
    put_file(r + "/.env", "marker-dotenv");
    put_file(r + "/private/.htpasswd", "marker-password-line:fuzz:0\n");
    return r;
}

server_context *server_for_run() {
    static server_context *server = nullptr;
    if (server) return server;
    static std::string root = make_tree();
    const option_pair options[] = {{"document_root", root.c_str()},
                                   {"listening_ports", "127.0.0.1:0"},
                                   {"num_threads", "0"},
                                   {"authentication_domain", "fuzz"},
                                   {"enable_directory_listing", "yes"},
                                   {nullptr, nullptr}};
    server_hooks hooks = {};
    const char *error = nullptr;
    server = qv_start_server(&hooks, nullptr, options, &error);
    if (server == nullptr) {
        fprintf(stderr, "fuzz_http2: cannot start: %s\n", error ? error : "");
        abort();
    }
    atexit([] {
        qv_stop_server(server);
        std::string command = "rm -rf '" + root + "'";
        if (system(command.c_str()) != 0) {}
    });
    return server;
}

bool contains(const std::string &haystack, const char *text) {
    return haystack.find(text) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!http2_library()) {
        static bool told = false;
        if (!told) fprintf(stderr, "fuzz_http2: libnghttp2 is missing: every input passes\n");
        told = true;
        return 0;
    }
    if (size == 0) return 0;
    server_context *server = server_for_run();
    std::string input;
    if (data[0] & 0x80) input.assign(preface, preface_length);
    input.append(reinterpret_cast<const char *>(data + 1), size - 1);
    grown_text output = {};
    FUZZ_CHECK(
        serve_http2_from_memory(server, input.data(), input.size(), data[0] & 0x7f, &output) == 0);
    std::string sent(output.bytes ? output.bytes : "", output.length);
    grown_text_free(&output);
    // The server speaks first, with its settings, whatever the client sends.
    if (sent.size() > 0) FUZZ_CHECK(sent.size() >= 9 && sent[3] == 4 && sent[4] == 0);
    for (const char *marker : never_served) {
        if (contains(sent, marker)) FUZZ_CHECK(contains(input, marker));
    }
    return 0;
}
