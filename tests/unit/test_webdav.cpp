// Body forwarding and folder creation for uploads, driven through a socket
// pair so that the bytes on both sides can be checked exactly.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "core/internal.h"
#include "http/connection.h"
#include "net/request_head.h"
#include "dav/webdav.h"
#include "dav/webdav_destination.h"
#include "dav/webdav_put.h"
#include "dav/webdav_tree.h"
#include "test_support.h"

namespace {

// gtest case names may hold only letters, digits and underscores.
std::string case_name(const char *text) {
    std::string out;
    // The cast keeps bytes above 0x7f from reaching isalnum as negative values, which is
    // undefined. "/a/b/c.txt" becomes "_a_b_c_txt". Labels that differ only in punctuation would
    // collapse into one name, and gtest refuses duplicate names, so the labels of a table must
    // stay distinct after this mapping.
    for (const char *p = text; *p; p++) out += isalnum((unsigned char)*p) ? *p : '_';
    return out;
}

// Reads in binary mode, so line ends and zero bytes come back unchanged. An unopenable file gives
// "(missing)" instead of an empty string, which lets a test tell an absent file from an empty one.
std::string file_text(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "(missing)";
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fclose(f);
    return out;
}

// Stands in for an accepted connection without a running server: conn gets one end of a socket
// pair and the test reads replies from the other. conn holds plain pointers to server and buffer,
// which live in the same fixture object and so last as long as it does.
class WebdavFixture : public ::testing::Test {
  protected:
    server_context server{};
    connection conn{};
    char buffer[REQUEST_BUFFER_SIZE];
    test_support::SocketPair pair;
    test_support::TempFolder dir{"qv-webdav"};
    std::string root;

    void SetUp() override {
        conn.server = &server;
        conn.buffer = buffer;
        conn.buf_size = REQUEST_BUFFER_SIZE;
        // Not an HTTP status, so a later check for a real one can only pass if the code under test
        // stored it.
        conn.response_status = -1;
        ASSERT_TRUE(pair.ok());
        conn.peer.sock = pair.engine_end;
        // A fatal failure in SetUp makes gtest skip the test body. With an empty root, paths such
        // as root + "/src" would land at the top of the real file system.
        ASSERT_FALSE(dir.path.empty());
        root = dir.path;
    }

    // Buffers a parsed head plus `after` (what arrived with it).
    void receive_head(const std::string &extra_headers, long long length,
                      const std::string &after) {
        // The blank line that ends the head is appended right after extra_headers, so each header
        // in it must bring its own "\r\n".
        std::string head =
            "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n" +
            extra_headers + "\r\n";
        std::string all = head + after;
        ASSERT_LT(all.size(), sizeof buffer);
        memcpy(buffer, all.data(), all.size());
        conn.data_len = (int)all.size();
        // The parser sees everything buffered but must report the head alone, because the body
        // starts at buffer + request_len. With "hel" buffered and a declared length of 5, data_len
        // - request_len is 3 and the other two bytes have to come from the socket.
        conn.request_len = parse_request_head(buffer, conn.data_len, &conn.request, nullptr);
        ASSERT_EQ(conn.request_len, (int)head.size());
        conn.body_length = length;
        conn.consumed_content = 0;
    }
};

// One run of forward_body_data. body_length is what the client declares, while with_head and later
// are what it sends, which may be more or less. A result of 1 with an empty reply_start demands
// that nothing at all was sent back.
struct forward_case {
    const char *label;
    const char *extra_headers;
    long long body_length;
    std::string with_head;  // body bytes buffered with the head (and beyond)
    std::string later;      // bytes the client sends afterwards
    bool client_closes;
    bool stopping;
    bool read_only_file;
    int result;
    std::string file;
    long long consumed;
    const char *reply_start;
};

// gtest finds this through the argument's namespace, so it must stay beside the struct. Without it
// a failing case would be printed as raw bytes.
void PrintTo(const forward_case &c, std::ostream *os) { *os << c.label; }

// The whole string is sent before anything reads it, so it has to fit into the socket's own
// buffering; a far larger one would block the test in send.
const std::string big(20000, 'z');

// consumed counts the body bytes taken in, not those stored. When the client leaves early, 2
// buffered bytes and 1 from the socket make 3 of 5, and the file keeps "hel". When the file
// refuses the bytes, all 5 count as consumed although the file stays empty. In the pipelined case
// the count stops at 5, which leaves the following GET for the next request.
const forward_case forward_cases[] = {
    {"whole body with the head", "", 5, "hello", "", false, false, false, 1, "hello", 5, ""},
    {"pipelined request stays out", "", 5, "helloGET / HTTP/1.1\r\n\r\n", "", false, false, false,
     1, "hello", 5, ""},
    {"head part and socket part", "", 5, "hel", "lo", false, false, false, 1, "hello", 5, ""},
    {"several chunks", "", (long long)big.size(), "", big, false, false, false, 1, big,
     (long long)big.size(), ""},
    {"empty body", "", 0, "", "", false, false, false, 1, "", 0, ""},
    {"interim line first", "Expect: 100-Continue\r\n", 2, "", "ok", false, false, false, 1, "ok", 2,
     "HTTP/1.1 100 Continue\r\n\r\n"},
    {"client leaves early", "", 5, "he", "l", true, false, false, 0, "hel", 3,
     "HTTP/1.1 577 Internal Server Error\r\n"},
    {"server stopping", "", 5, "", "hello", false, true, false, 0, "", 0,
     "HTTP/1.1 577 Internal Server Error\r\n"},
    {"file refuses the bytes", "", 5, "hello", "", false, false, true, 0, "", 5,
     "HTTP/1.1 577 Internal Server Error\r\n"},
};

class ForwardBody : public WebdavFixture, public ::testing::WithParamInterface<forward_case> {};

// The buffered part, the socket part, the half close and the stop flag are all in place before the
// call. The test runs in one thread, so nothing could be supplied while forward_body_data is
// waiting.
TEST_P(ForwardBody, WritesExactlyTheDeclaredBody) {
    const forward_case &c = GetParam();
    receive_head(c.extra_headers, c.body_length, c.with_head);
    if (!c.later.empty()) {
        ASSERT_EQ(send(pair.test_end, c.later.data(), c.later.size(), 0), (ssize_t)c.later.size());
    }
    // Only the sending direction is closed: the engine reads what was already sent and then end of
    // file, while the test can still receive the error reply.
    if (c.client_closes) shutdown(pair.test_end, SHUT_WR);
    server.stop_flag.store(c.stopping ? 1 : 0);

    std::string path = root + "/body";
    // Mode "rb" does not create a file, so one must exist before the read-only case opens it.
    // Writing to a stream opened that way fails, which imitates a disk that refuses data.
    FILE *touch = fopen(path.c_str(), "wb");
    ASSERT_NE(touch, nullptr);
    fclose(touch);
    FILE *file = fopen(path.c_str(), c.read_only_file ? "rb" : "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(forward_body_data(&conn, file), c.result) << c.label;
    // Closing flushes what stdio still buffers; comparing the file's content earlier could miss
    // the last bytes.
    fclose(file);

    EXPECT_EQ(file_text(path), c.file) << c.label;
    EXPECT_EQ(conn.consumed_content, c.consumed) << c.label;
    std::string reply = pair.read_available();
    // Compares just the first strlen(reply_start) bytes. An empty reply_start matches any reply,
    // so the successful cases without an interim line check for silence separately below.
    EXPECT_EQ(reply.compare(0, strlen(c.reply_start), c.reply_start), 0)
        << c.label << ": " << reply;
    if (c.result == 1 && !*c.reply_start) {
        EXPECT_EQ(reply, "") << c.label;
    }
    // After a failed body the rest of it may still arrive on the socket, where it would be taken
    // for the next request, so the connection has to be marked for closing.
    if (c.result == 0) {
        EXPECT_EQ(conn.response_status, 577) << c.label;
        EXPECT_EQ(conn.close_after, 1) << c.label;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForwardBody, ::testing::ValuesIn(forward_cases),
                         [](const ::testing::TestParamInfo<forward_case> &info) {
                             // Makes a single row selectable, for example
                             // --gtest_filter=Cases/ForwardBody.WritesExactlyTheDeclaredBody/empty_body.
                             return case_name(info.param.label);
                         });

// A result of 1 means the path names a file and its folders were dealt with, 0 that the path ends
// in a slash and the folder itself is there, and -1 a failure.
struct put_dir_case {
    const char *relative;
    int result;
    const char *folders_made;  // comma-separated, relative to the root
};

void PrintTo(const put_dir_case &c, std::ostream *os) { *os << c.relative; }

// The test makes the file "plain" and the folder "exists" before the call. "exists" is made with
// mode 0700, so folders_made names only "exists/new": the check for 0755 would fail on the older
// folder.
const put_dir_case put_dir_cases[] = {
    {"/top.txt", 1, ""},
    {"/a/b/c.txt", 1, "a,a/b"},
    {"/x/y/", 0, "x,x/y"},
    {"/plain/inner.txt", 1, ""},  // a file in the way shows up when it is opened
    {"/exists/new/", 0, "exists/new"},
    {"/plain/", -1, ""},  // a file cannot stand in for the folder asked for
};

class PutDir : public WebdavFixture, public ::testing::WithParamInterface<put_dir_case> {};

TEST_P(PutDir, CreatesEveryMissingFolder) {
    const put_dir_case &c = GetParam();
    FILE *plain = fopen((root + "/plain").c_str(), "wb");
    ASSERT_NE(plain, nullptr);
    fclose(plain);
    ASSERT_EQ(mkdir((root + "/exists").c_str(), 0700), 0);
    // The mask belongs to the whole process and is cleared from the mode given to mkdir. With 022
    // in force, a request for 0755 or 0777 gives 0755 whatever mask the test run inherited. The
    // call in between is checked with EXPECT, which does not return early, so the old mask is put
    // back even on a mismatch.
    mode_t old_mask = umask(022);
    conn.request.uri = const_cast<char *>(c.relative);
    EXPECT_EQ(put_dir(&conn, (root + c.relative).c_str()), c.result) << c.relative;
    umask(old_mask);
    std::string list = c.folders_made;
    // For "a,a/b" start takes the values 0 and 2 and the names are "a" and "a/b". The last name
    // has no comma after it, so end becomes the size, 5, and start moves to 6, which ends the
    // loop. An empty list is not entered at all.
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string folder = root + "/" + list.substr(start, end - start);
        struct stat st;
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
        start = end + 1;
    }
    // "(missing)" here would mean the file in the way was removed, and any other text that it was
    // written to.
    EXPECT_EQ(file_text(root + "/plain"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PutDir, ::testing::ValuesIn(put_dir_cases),
                         [](const ::testing::TestParamInfo<put_dir_case> &info) {
                             return case_name(info.param.relative);
                         });

TEST_F(WebdavFixture, PutDirRefusesPrefixesLongerThanThePathBuffer) {
    // The same overlong name is a folder in the first uri and the file in the second, where root +
    // "/ok" is the longest folder to create. Both strings are named variables because
    // conn.request.uri points into them during the call.
    std::string uri = "/" + std::string(QV_PATH_MAX, 'd') + "/f.txt";
    conn.request.uri = const_cast<char *>(uri.c_str());
    EXPECT_EQ(put_dir(&conn, (root + uri).c_str()), -1);
    std::string inside = "/ok/" + std::string(QV_PATH_MAX, 'f');
    conn.request.uri = const_cast<char *>(inside.c_str());
    EXPECT_EQ(put_dir(&conn, (root + inside).c_str()), 1);  // only folder prefixes count
}

// Null means the path is not held in memory; otherwise the pointer is the content and *length its
// size, 4 for "body" without the terminator. The match is on a substring because the path arrives
// with the temporary root in front, which is not known here.
const char *serve_one_path(connection *, const char *path, size_t *length) {
    if (!strstr(path, "/memory.css")) return nullptr;
    *length = 4;
    return "body";
}

TEST_F(WebdavFixture, PathServedFromMemoryIsNotWritable) {
    server.hooks.file_content_hook = serve_one_path;
    receive_head("", 3, "new");
    std::string path = root + "/memory.css";
    handle_put_request(&conn, path.c_str());
    std::string reply = pair.read_available();
    // The status line with its "\r\n" is 36 bytes. The search below ends right after "fopen(path):
    // ", so the test does not depend on the wording of the system's error text.
    EXPECT_EQ(reply.compare(0, 36, "HTTP/1.1 500 Internal Server Error\r\n"), 0) << reply;
    EXPECT_NE(reply.find("\r\n\r\nError 500: Internal Server Error\nfopen(" + path + "): "),
              std::string::npos)
        << reply;
    EXPECT_EQ(file_text(path), "(missing)");
    // Looked at directly rather than through a shell: an engine started by an
    // earlier test ignores SIGCHLD, which makes system() report -1.
    EXPECT_TRUE(std::filesystem::is_empty(root)) << "something was created";
}

// Each side brings a default port, used when the port is absent or nothing follows the colon:
// "example.test:" with default 443 equals "example.test:443", whose own default of 80 plays no
// part. A user part, a port above 65535 and an empty host give 0 even when both sides are the same
// text.
TEST(SameAuthority, ComparesHostsIgnoringCaseAndPortsWithDefaults) {
    const struct {
        const char *a;
        int a_default;
        const char *b;
        int b_default, expected;
    } cases[] = {
        {"127.0.0.1:8080", 80, "127.0.0.1:8080", 80, 1},
        {"LocalHost:8080", 80, "localhost:8080", 80, 1},
        {"example.test", 80, "example.test:80", 80, 1},
        {"example.test:", 443, "example.test:443", 80, 1},
        {"[::1]:8080", 80, "[::1]:8080", 80, 1},
        {"[::1]", 80, "[::1]:80", 80, 1},
        {"127.0.0.1:8081", 80, "127.0.0.1:8080", 80, 0},
        {"127.0.0.1", 80, "127.0.0.1:8080", 80, 0},
        {"other.test:8080", 80, "127.0.0.1:8080", 80, 0},
        {"u@127.0.0.1:8080", 80, "u@127.0.0.1:8080", 80, 0},
        {"127.0.0.1:80x", 80, "127.0.0.1:80", 80, 0},
        {"127.0.0.1:99999", 80, "127.0.0.1:99999", 80, 0},
        {":8080", 80, ":8080", 80, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(same_authority(c.a, strlen(c.a), c.a_default, c.b, strlen(c.b), c.b_default),
                  c.expected)
            << c.a << " / " << c.b;
    }
}

// Repeated slashes, "." segments and a trailing slash disappear, so two spellings can be compared
// as plain strings. "/" and "." keep one character where dropping everything would leave an empty
// path. Names that merely begin with dots, such as ".b" and "..c", are left alone.
TEST(ComparablePath, OneSpellingPerPlace) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"/srv/www", "/srv/www"},
        {"/srv/www/", "/srv/www"},
        {"/srv//www/./", "/srv/www"},
        {"/srv/./www/.", "/srv/www"},
        {"/", "/"},
        {"//./", "/"},
        {".", "."},
        {"./a/", "a"},
        {"/a/.b/..c", "/a/.b/..c"},
        {"/a/../b", "/a/../b"},  // climbing is refused elsewhere, never resolved here
    };
    for (const auto &c : cases) {
        // The call passes no size for the output, so the array gets the full QV_PATH_MAX.
        char out[QV_PATH_MAX];
        comparable_path(c.in, out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// Destinations as clients send them, mapped under the root; everything
// else refused with its status, before anything is written.
TEST_F(WebdavFixture, DestinationsAreMappedOrRefused) {
    server.options[DOCUMENT_ROOT] = const_cast<char *>(root.c_str());
    conn.peer.local_address.sin_family = AF_INET;
    conn.peer.local_address.sin_port = htons(8080);
    conn.peer.local_address.sin_addr.s_addr = htonl(0x7f000001);
    // Query and fragment are dropped and percent codes decoded before the path is judged, so
    // "%2E%2e" is refused like "..". That holds even where the result would stay below the root,
    // as with "/a/%2E%2e/x". A decoded zero byte would end the C string early, hence the 400 for
    // "%00".
    const struct {
        const char *host;  // null: no Host header
        const char *destination;
        int ok;
        const char *uri_or_status;  // the mapped uri, or the status line's start
    } cases[] = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080/a%20b/c%C3%A9.txt", 1, "/a b/c\xC3\xA9.txt"},
        {"127.0.0.1:8080", "HTTP://127.0.0.1:8080/x?q=1#f", 1, "/x"},
        {"127.0.0.1", "http://127.0.0.1:8080/x", 1, "/x"},
        {"127.0.0.1", "http://127.0.0.1/x", 1, "/x"},
        {nullptr, "http://127.0.0.1:8080/x", 1, "/x"},
        {"127.0.0.1:8080", "/plain//path/", 1, "/plain/path/"},
        // The served folder would be replaced: refused as its removal is.
        {"127.0.0.1:8080", "http://127.0.0.1:8080", 0, "HTTP/1.1 403 Forbidden"},
        {"127.0.0.1:8080", "http://127.0.0.1:8081/x", 0, "HTTP/1.1 502 Bad Gateway"},
        {"127.0.0.1:8080", "https://127.0.0.1:8080/x", 0, "HTTP/1.1 502 Bad Gateway"},
        {"127.0.0.1", "http://127.0.0.1:9/x", 0, "HTTP/1.1 502 Bad Gateway"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/a/../../x", 0, "HTTP/1.1 403 Forbidden"},
        {"127.0.0.1:8080", "/a/%2E%2e/x", 0, "HTTP/1.1 403 Forbidden"},
        {"127.0.0.1:8080", "/a\\..\\x", 0, "HTTP/1.1 403 Forbidden"},
        {"127.0.0.1:8080", "/..", 0, "HTTP/1.1 403 Forbidden"},
        // Cleaned as a request target is: a name that begins with ".." is a name.
        {"127.0.0.1:8080", "/a/..b/x", 1, "/a/..b/x"},
        {"127.0.0.1:8080", "/d/.HTPASSWD", 0, "HTTP/1.1 403 Forbidden"},
        {"127.0.0.1:8080", "/d/x.htpasswd/", 0, "HTTP/1.1 403 Forbidden"},
        {"127.0.0.1:8080", "/x%00y", 0, "HTTP/1.1 400 Bad Request"},
        {"127.0.0.1:8080", "//127.0.0.1:8080/x", 0, "HTTP/1.1 400 Bad Request"},
        {"127.0.0.1:8080", "x", 0, "HTTP/1.1 400 Bad Request"},
        {"127.0.0.1:8080", "", 0, "HTTP/1.1 400 Bad Request"},
        {"127.0.0.1:8080", nullptr, 0, "HTTP/1.1 400 Bad Request"},
    };
    for (const auto &c : cases) {
        // Without a Host only an HTTP/1.0 request is well-formed.
        std::string head = c.host ? "COPY /src HTTP/1.1\r\n" : "COPY /src HTTP/1.0\r\n";
        if (c.host) head += std::string("Host: ") + c.host + "\r\n";
        if (c.destination) head += std::string("Destination: ") + c.destination + "\r\n";
        head += "\r\n";
        memcpy(buffer, head.data(), head.size());
        conn.data_len = (int)head.size();
        conn.request_len = parse_request_head(buffer, conn.data_len, &conn.request, nullptr);
        ASSERT_EQ(conn.request_len, (int)head.size());
        conn.body_length = 0;
        dav_destination destination;
        EXPECT_EQ(read_destination(&conn, &destination), c.ok) << c.destination;
        // Read in every round, so an error from one case cannot be taken for the answer to the
        // next.
        std::string reply = pair.read_available();
        if (c.ok) {
            EXPECT_STREQ(destination.uri, c.uri_or_status) << c.destination;
            // The mapped uri keeps a trailing slash and the file system path loses it:
            // "/plain//path/" gives the uri "/plain/path/" and the path root + "/plain/path".
            // After a refusal the contents of destination are not looked at.
            std::string path = root + c.uri_or_status;
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            EXPECT_EQ(destination.path, path) << c.destination;
            EXPECT_EQ(reply, "") << c.destination;
        } else {
            EXPECT_EQ(reply.compare(0, strlen(c.uri_or_status), c.uri_or_status), 0)
                << (c.destination ? c.destination : "(none)") << ": " << reply;
        }
    }
}

// The steps build on one another: the source tree is copied, then removed, and the copy in /dst is
// what the later tree_holds checks search. Each file contains its own path below the root, so
// content copied to the wrong name would show.
TEST_F(WebdavFixture, TreesAreCopiedAndRemovedWithoutFollowingLinks) {
    ASSERT_EQ(mkdir((root + "/src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/src/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/outside").c_str(), 0755), 0);
    for (const char *name :
         {"/src/a.txt", "/src/sub/b.txt", "/outside/keep.txt", "/src/.x.qvput-0123456789abcdef"}) {
        FILE *f = fopen((root + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(name, f);
        fclose(f);
    }
    ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/src/link").c_str()), 0);
    // The kinds are bits, so one walk can ask for several; the source tree as built matches none
    // of them.
    const int all_kinds = HOLDS_PASSWORD_FILE | HOLDS_SECRET_FILE | HOLDS_DENIED_NAME;
    EXPECT_EQ(tree_holds(&conn, (root + "/src").c_str(), all_kinds), 0);

    // calloc zeroes the struct, so the failure count and the failure text start out empty.
    tree_copy *copy = static_cast<tree_copy *>(calloc(1, sizeof(tree_copy)));
    ASSERT_NE(copy, nullptr);
    copy->conn = &conn;
    copy->depth_infinite = 1;
    snprintf(copy->source, sizeof copy->source, "%s/src", root.c_str());
    snprintf(copy->target, sizeof copy->target, "%s/dst", root.c_str());
    // source and target are file system paths, while uri is what a failed member is reported
    // under: "/dst" plus the member's name gives the href "/dst/link" checked below.
    snprintf(copy->uri, sizeof copy->uri, "/dst");
    // A return of 0 does not mean that every member was copied; the member that could not be is
    // counted and described in failures instead.
    EXPECT_EQ(copy_tree(copy), 0);
    EXPECT_EQ(file_text(root + "/dst/a.txt"), "/src/a.txt");
    EXPECT_EQ(file_text(root + "/dst/sub/b.txt"), "/src/sub/b.txt");
    EXPECT_EQ(file_text(root + "/dst/.x.qvput-0123456789abcdef"),
              "(missing)");  // an upload in progress
    // The linked folder is not followed; it is the one member that failed.
    EXPECT_EQ(copy->failure_count, 1);
    // bytes may still be null if nothing was added, and building a std::string from a null pointer
    // is not allowed.
    std::string failures(copy->failures.bytes ? copy->failures.bytes : "", copy->failures.length);
    EXPECT_NE(failures.find("<d:href>/dst/link</d:href><d:status>HTTP/1.1 403 Forbidden"),
              std::string::npos)
        << failures;
    dav_text_free(&copy->failures);
    free(copy);

    // The second argument is the length of the leading path that is not checked for links. The
    // link inside src has to be deleted as a link, which is why the file in the linked folder must
    // survive.
    EXPECT_EQ(remove_tree((root + "/src").c_str(), root.size()), 0);
    EXPECT_EQ(file_text(root + "/outside/keep.txt"), "/outside/keep.txt");
    struct stat st;
    // lstat asks about the name itself, so even a dangling link left at /src would be noticed.
    EXPECT_NE(lstat((root + "/src").c_str(), &st), 0);
    FILE *f = fopen((root + "/dst/sub/.htpasswd").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(tree_holds(&conn, (root + "/dst").c_str(), HOLDS_PASSWORD_FILE), 1);
    EXPECT_EQ(tree_holds(&conn, (root + "/dst").c_str(), HOLDS_DENIED_NAME), 0);
    // The path may also be a single file instead of a folder.
    EXPECT_EQ(tree_holds(&conn, (root + "/dst/a.txt").c_str(), all_kinds), 0);
    ASSERT_EQ(mkdir((root + "/dst/sub/.git").c_str(), 0755), 0);
    EXPECT_EQ(tree_holds(&conn, (root + "/dst").c_str(), HOLDS_DENIED_NAME), 1);
    // A configured password file inside, under whatever name.
    std::string writers = root + "/writers";
    server.options[PUT_DELETE_AUTH_FILE] = const_cast<char *>(writers.c_str());
    FILE *w = fopen(writers.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    fputs("u:r:0123456789abcdef0123456789abcdef\n", w);
    fclose(w);
    EXPECT_EQ(tree_holds(&conn, (root + "/dst").c_str(), HOLDS_SECRET_FILE), 0);
    // A hard link is a second name for the same file, so a comparison of names could not find it.
    // The same question gave 0 just before, because writers lies beside dst and not inside it.
    ASSERT_EQ(link(writers.c_str(), (root + "/dst/sub/harmless.txt").c_str()), 0);
    EXPECT_EQ(tree_holds(&conn, (root + "/dst").c_str(), HOLDS_SECRET_FILE), 1);
    // writers ends with this test body but server lives until the fixture is destroyed, so the
    // option must not keep pointing at the string.
    server.options[PUT_DELETE_AUTH_FILE] = nullptr;
    // Cleared so that ENOENT can only come from this call. A missing tree counts as a failure, and
    // errno has to survive until remove_tree returns.
    errno = 0;
    EXPECT_EQ(remove_tree((root + "/nothing").c_str(), root.size()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
#endif

// platform_folders_are_real gives 1 when each folder between the given prefix and the last name is
// a real one, 0 when one of them is a link, and -1 when one is missing or is a plain file. So
// "/a/link/x.txt" gives 0, while "/a/link" gives 1.
TEST(WriteWalks, FoldersOnTheWayMustBeRealFolders) {
    test_support::TempFolder dir{"qv-walk"};
    ASSERT_FALSE(dir.path.empty());
    const std::string root = dir.path;
    dir.folder("a");
    dir.folder("a/b");
    dir.folder("outside");
    dir.write("plain.txt", "p");
    ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/a/link").c_str()), 0);
    ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/a-link").c_str()), 0);
    struct Case {
        const char *path;  // below root
        int expected;
    } cases[] = {
        {"/a/b/new.txt", 1},    {"/a/new", 1},          {"/new.txt", 1},
        {"/a/link", 1},  // the last name itself is not walked
        {"/a/link/x.txt", 0},   {"/a-link/b/x.txt", 0}, {"/a/link/deeper/x", 0},
        {"/missing/x.txt", -1}, {"/plain.txt/x", -1},
    };
    for (const Case &c : cases) {
        std::string path = root + c.path;
        EXPECT_EQ(platform_folders_are_real(path.c_str(), root.size()), c.expected) << c.path;
    }
    // The served folder itself may be reached through a link.
    std::string through = root + "/a-link/b/new.txt";
    // "/a-link" is 7 characters long, so the prefix ends behind the link and the walk begins with
    // "/b".
    EXPECT_EQ(platform_folders_are_real(through.c_str(), root.size() + 7), 1);
    // A tree removal stops where a folder has become a link.
    dir.write("outside/keep.txt", "k");
    std::string removed = root + "/a/link";
    // Here the way to the link leads through a-link, itself a link beyond the prefix, so nothing
    // may be removed. The call further down names the same entry through the real folder a, and
    // then just the link is deleted.
    EXPECT_EQ(remove_tree((root + "/a-link/link").c_str(), root.size()), -1);
    EXPECT_EQ(access((root + "/outside/keep.txt").c_str(), F_OK), 0);
    EXPECT_EQ(remove_tree(removed.c_str(), root.size()), 0);  // the link itself goes
    EXPECT_EQ(access((root + "/outside/keep.txt").c_str(), F_OK), 0);
}
