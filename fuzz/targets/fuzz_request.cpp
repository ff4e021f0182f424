// The whole request path, from a client's first byte to its connection's
// close, over the in-memory transport: heads, bodies, dispatch, static
// files, listings, WebDAV and Digest, against one server on a small tree.
// The first input byte is the most one read gives (0: all there is), so
// that heads and bodies also arrive split anywhere. Besides crashes and
// sanitizer reports, it fails when an answer does not begin as one, or when
// a file that must never be served shows in an answer.
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "core/internal.h"
#include "core/md5.h"
#include "http/memory_transport.h"

namespace {

// Texts only the refused files hold; an answer that shows one served what
// it must not (unless the client sent the text itself, which error pages
// may repeat).
const char *const never_served[] = {"marker-protected-page", "marker-dotenv", "marker-hidden-bak",
                                    "marker-password-line", "marker-writers-file"};

struct fuzz_site {
    std::string root, writers;
    server_context *server = nullptr;
};

void make_tree(fuzz_site *site) {
    char base[] = "/tmp/qv-fuzz-request-XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    site->root = std::string(base) + "/site";
    site->writers = std::string(base) + "/writers.pw";
    const std::string &r = site->root;
    for (const char *folder : {"", "/sub", "/sub/deeper", "/private", "/dav", "/.git"}) {
        if (mkdir((r + folder).c_str(), 0755) != 0) abort();
    }
    put_file(r + "/index.html", "<!DOCTYPE html><html><head></head><body>home</body></html>");
    put_file(r + "/a.txt", "hello");
    put_file(r + "/app.js", "console.log(1)");
    put_file(r + "/app.js.gz", "not really gzip");
    put_file(r + "/big.bin", std::string(40000, 'b'));
    put_file(r + "/sub/b.txt", "bee");
    put_file(r + "/sub/deeper/c.css", "p{}");
    put_file(r + "/dav/page.html", "<p>dav</p>");
    put_file(r + "/private/p.txt", "marker-protected-page");
    put_file(r + "/.env", "marker-dotenv");
    put_file(r + "/.git/config", "marker-dotenv");
    put_file(r + "/old.bak", "marker-hidden-bak");
    char ha1[33];
    md5_hex_of_strings(ha1, "alice", ":", "fuzz", ":", "pw", nullptr);
    put_file(r + "/private/.htpasswd",
             std::string("alice:fuzz:") + ha1 + "\nmarker-password-line:fuzz:0\n");
    put_file(site->writers, std::string("alice:fuzz:") + ha1 + "\nmarker-writers-file:fuzz:0\n");
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

fuzz_site *site_for_run() {
    static fuzz_site *site = nullptr;
    if (site) return site;
    site = new fuzz_site();
    make_tree(site);
    std::string rewrite = "/assets/=" + site->root + "/sub/";
    const option_pair options[] = {{"document_root", site->root.c_str()},
                                   {"listening_ports", "127.0.0.1:0"},
                                   {"num_threads", "0"},
                                   {"enable_keep_alive", "yes"},
                                   {"authentication_domain", "fuzz"},
                                   {"put_delete_auth_file", site->writers.c_str()},
                                   {"hide_files_patterns", "**.bak$"},
                                   {"url_rewrite_patterns", rewrite.c_str()},
                                   {"precompressed_files", "yes"},
                                   {"fallback_file", "index.html"},
                                   {"extra_headers", "X-Fuzz: 1"},
                                   {nullptr, nullptr}};
    server_hooks hooks = {};
    const char *error = nullptr;
    site->server = qv_start_server(&hooks, nullptr, options, &error);
    if (site->server == nullptr) {
        fprintf(stderr, "fuzz_request: cannot start: %s\n", error ? error : "");
        abort();
    }
    atexit([] {
        qv_stop_server(site->server);
        std::string base = site->root.substr(0, site->root.rfind('/'));
        nftw(base.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    });
    return site;
}

bool contains(const char *bytes, size_t size, const char *text) {
    std::string haystack(bytes ? bytes : "", size);
    return haystack.find(text) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    fuzz_site *site = site_for_run();
    memory_peer peer = {};
    peer.read_size = data[0];
    peer.input = reinterpret_cast<const char *>(data + 1);
    peer.input_length = size - 1;
    // The Digest guard keeps failures by address: a new address for each
    // input keeps one input's failures from holding off the next ones.
    static uint32_t next_address = 0;
    uint32_t address = 0x7f000001u + (next_address++ % 4096);
    FUZZ_CHECK(serve_from_memory(site->server, &peer, address) == 0);
    FUZZ_CHECK(peer.taken <= peer.input_length);
    if (peer.output_length > 0) {
        FUZZ_CHECK(peer.output_length >= 13 && memcmp(peer.output, "HTTP/1.1 ", 9) == 0);
        FUZZ_CHECK(peer.output[9] >= '1' && peer.output[9] <= '5');
    }
    for (const char *marker : never_served) {
        if (contains(peer.output, peer.output_length, marker)) {
            FUZZ_CHECK(contains(peer.input, peer.input_length, marker));
        }
    }
    free_memory_peer(&peer);
    return 0;
}
