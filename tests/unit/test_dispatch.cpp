// Request dispatch helpers: path cleaning, the Location encoder, hidden
// paths, the index-file search and the small method and listener tests.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/internal.h"
#include "server/dispatch.h"
#include "serve/path_mapping.h"
#include "http/redirects.h"
#include "http/host_check.h"
#include "test_support.h"

namespace {

// The cleaner edits its text in place, so the literal is copied into a writable buffer first. Both
// copies stop at the first NUL, so a case can't hold one inside its text.
std::string cleaned(const char *text) {
    std::string s(text);
    std::vector<char> buf(s.begin(), s.end());
    // The vector has no terminator of its own. For "" this is the buffer's sole byte, so data()
    // still points at a valid empty string.
    buf.push_back('\0');
    clean_uri_path(buf.data());
    return std::string(buf.data());
}

// A ".." component is deleted without taking its parent along: "/dir/../secret" becomes
// "/dir/secret", not "/secret". Of a run of separators the first stays, whichever kind it is, so
// "/a\..\b" gives "/a\b". A lone "." goes between slashes but stays between backslashes, as
// "/a\.\b" shows.
TEST(CleanUriPath, SquashesSeparatorsDeletesDotPairsAndDropsDotComponents) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/a/../b", "/a/b"},
        {"//x", "/x"},
        {"/./", "/"},
        {"/a..b/c", "/a..b/c"},
        {"/dir/../secret", "/dir/secret"},
        {"/../../../etc/passwd", "/etc/passwd"},
        {"/..//..\\../x", "/x"},
        {"/a\\..\\b", "/a\\b"},
        {"\\\\x", "\\x"},
        {"/sub//", "/sub/"},
        {"/./members/report.txt", "/members/report.txt"},
        {"/.//members/", "/members/"},
        {"/a/.", "/a/"},
        {"/.", "/"},
        {"/a/./b/./", "/a/b/"},
        {"/.a/b.", "/.a/b."},
        {"/a\\.\\b", "/a\\.\\b"},
        {"/", "/"},
        {"", ""},
        {"/a/b/", "/a/b/"},
    };
    for (const Case &c : cases) EXPECT_EQ(cleaned(c.in), c.out) << c.in;
}

TEST(CleanUriPath, DeletesOnlyWholeDotPairComponents) {
    // A name that merely begins or ends with dots is a file of its own:
    // "/n/..plain.txt" must not become "/n/plain.txt", nor "/d/keep/..."
    // the folder "/d/keep/". Windows drops trailing dots from every name,
    // so there "..." and "name.." read as the file system reads them.
    const int drops = QV_NAMES_DROP_TRAILING_DOTS;
    // The rows whose result depends on the platform pick it through drops: "/name../x" becomes
    // "/name/x" where trailing dots vanish and stays as it is elsewhere. The last row holds on
    // both, since "%2e" is plain text to the cleaner, which decodes nothing.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/n/..plain.txt", "/n/..plain.txt"},
        {"/..name", "/..name"},
        {"/a/..b/c", "/a/..b/c"},
        {"/d/keep/...", drops ? "/d/keep/" : "/d/keep/..."},
        {"/...", drops ? "/" : "/..."},
        {"/.../x", drops ? "/x" : "/.../x"},
        {"/....//x", drops ? "/x" : "/..../x"},
        {"/name../x", drops ? "/name/x" : "/name../x"},
        {"/a/..", "/a/"},
        {"/a/../", "/a/"},
        {"/a/..\\..b", "/a/..b"},
        {"/../..name/../x", "/..name/x"},
        {"/..%2e", "/..%2e"},
    };
    for (const Case &c : cases) EXPECT_EQ(cleaned(c.in), c.out) << c.in;
}

TEST(CleanUriPath, NeverLeavesADotPairComponent) {
    // Every target of up to eight bytes drawn from these four: after a
    // separator there is never another separator nor a component "..", so
    // no component can climb out of the folder it is mapped under.
    const char alphabet[] = {'/', '\\', '.', 'a'};
    // Room for the longest target: the leading slash, seven drawn bytes and the terminator, which
    // lands at text[8] when n is 7.
    char text[9];
    text[0] = '/';
    // n counts the bytes after the fixed slash. Each length has 4^n targets, 21844 over all seven
    // lengths, few enough to try every one.
    for (int n = 1; n <= 7; n++) {
        long total = 1;
        for (int i = 0; i < n; i++) total *= 4;
        for (long code = 0; code < total; code++) {
            long v = code;
            // Reads code as a base-4 number, lowest digit first, each digit choosing one byte.
            // With n = 2, code 9 gives digit 1, a backslash, then digit 2, a dot, so the text is
            // "/\.".
            for (int i = 1; i <= n; i++, v /= 4) text[i] = alphabet[v % 4];
            text[n + 1] = '\0';
            std::string out = cleaned(text);
            // Looks at each position that follows a separator, which is where a component starts.
            // A separator at the very end starts none, because i must stay below the size.
            for (size_t i = 1; i < out.size(); i++) {
                if (out[i - 1] != '/' && out[i - 1] != '\\') continue;
                size_t end = out.find_first_of("/\\", i);
                if (end == std::string::npos) end = out.size();
                ASSERT_NE(out.substr(i, end - i), "..") << text << " -> " << out;
                // When out[i] is a separator itself, the component above is empty and passes the
                // ".." check, so doubled separators need this check of their own. The ASSERT forms
                // end the test at the first bad target instead of reporting thousands.
                ASSERT_FALSE(out[i] == '/' || out[i] == '\\') << text << " -> " << out;
            }
        }
    }
}

// The input is a decoded path, so a literal "%" must become "%25" or the client would read it as
// an escape. "?" and "#" are escaped because they would end the path, and CR and LF because they
// would start a new header line. Bytes above ASCII are escaped one by one in upper-case hex.
TEST(EncodeLocationPath, EscapesWhatCouldBreakTheHeaderOrTheTarget) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/sub", "/sub"},
        {"/a b/", "/a%20b/"},
        {"/x\r\nSet-Cookie: a=b", "/x%0D%0ASet-Cookie:%20a=b"},
        {"/q\"'", "/q%22%27"},
        {"/\xC3\xA4\x7F", "/%C3%A4%7F"},
        {"/100%/a?b#c", "/100%25/a%3Fb%23c"},
        {"/a\\b", "/a%5Cb"},
        {"/a-b_c.d~e(1),;$&=+:@!*", "/a-b_c.d~e(1),;$&=+:@!*"},
        {"/\t\x01", "/%09%01"},
    };
    for (const Case &c : cases) {
        char out[256];
        encode_location_path(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// Output ends before the first piece that doesn't fit, and nothing after it is tried. With "/ a"
// and size 4, "/" leaves three bytes where "%20" and the terminator need four, so the result is
// "/", although "a" alone would have fitted.
TEST(EncodeLocationPath, CutsOnlyBetweenWholeEscapes) {
    struct Case {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {
        {"/abc", 3, "/a"},  {"/ a", 4, "/"},  // "%20" needs 3 bytes plus the terminator
        {"/ a", 5, "/%20"}, {"/ a", 6, "/%20a"}, {"abc", 1, ""},
    };
    for (const Case &c : cases) {
        char out[16];
        // The filler makes a stray write visible: the byte just past the stated size must still be
        // 'Z' afterwards. The sizes go up to 6, so that byte lies inside the 16-byte array.
        memset(out, 'Z', sizeof out);
        encode_location_path(c.in, out, c.size);
        EXPECT_STREQ(out, c.out) << c.in << " size " << c.size;
        EXPECT_EQ(out[c.size], 'Z') << "wrote past the buffer";
    }
}

using test_support::FakeConnection;
using test_support::PairedConnection;
using test_support::TempFolder;

// The comparison minds case and takes the whole word, so "put" and "PUTX" both fail. A request
// without a method, a null pointer, counts as neither.
TEST(IsPutOrDelete, ExactMethodNamesOnly) {
    struct Case {
        const char *method;
        int expected;
    } cases[] = {
        {"PUT", 1}, {"DELETE", 1}, {"put", 0}, {"Delete", 0}, {"GET", 0}, {"PUTX", 0}, {nullptr, 0},
    };
    FakeConnection fake;
    for (const Case &c : cases) {
        // The cast only drops const to suit the field's type. These are string literals, so the
        // function under test must not write through the pointer.
        fake.conn.request.method = (char *)c.method;
        EXPECT_EQ(is_put_or_delete(&fake.conn), c.expected) << (c.method ? c.method : "(none)");
    }
}

// Entry 2 is marked before entry 1, so the answer moving from 2 to 1 shows that the lowest index
// wins, not the latest change. -1 stands for no TLS listener.
TEST(FirstTlsListener, FindsTheFirstTlsEntry) {
    FakeConnection fake;
    socket_entry entries[3];
    memset(entries, 0, sizeof entries);
    fake.server->listeners = entries;
    fake.server->num_listeners = 3;
    EXPECT_EQ(first_tls_listener(fake.server), -1);
    entries[2].is_tls = 1;
    EXPECT_EQ(first_tls_listener(fake.server), 2);
    entries[1].is_tls = 1;
    EXPECT_EQ(first_tls_listener(fake.server), 1);
    // Two entries are still marked, so -1 here shows that the count, not the array's contents,
    // bounds the search.
    fake.server->num_listeners = 0;
    EXPECT_EQ(first_tls_listener(fake.server), -1);
    // The array was declared after fake and so is destroyed before it. Clearing the pointer keeps
    // the server from referring to a dead array during its own teardown.
    fake.server->listeners = nullptr;
}

// ".htpasswd" is hidden in every folder even with no patterns set, but only as the whole file
// name. Patterns are matched from the start of the full path, hence the leading "**" in those that
// hit. "|" separates alternatives, and "$" demands that the path end there. An empty pattern hides
// nothing.
TEST(IsHiddenPath, PasswordFilesAndPatternsOnTheFullPath) {
    struct Case {
        const char *patterns, *path;
        int hidden;
    } cases[] = {
        {nullptr, "/srv/www/.htpasswd", 1},
        {nullptr, "/srv/www/a/b/.htpasswd", 1},
        {nullptr, "/srv/www/.htpasswd.txt", 0},
        {nullptr, "/srv/www/index.html", 0},
        {"**.bak", "/srv/www/x.bak", 1},
        {"**.bak", "/srv/www/x.bak.old", 1},  // prefix match
        {"**.bak", "/srv/www/x.txt", 0},
        {"/secret", "/srv/www/secret", 0},  // patterns see the whole path
        {"**/secret$|**.tmp", "/srv/www/secret", 1},
        {"**/secret$|**.tmp", "/srv/www/a.tmp", 1},
        {"", "/srv/www/x", 0},
    };
    // A new connection for each row keeps one row's patterns from reaching the next.
    for (const Case &c : cases) {
        FakeConnection fake;
        fake.set(HIDE_FILES_PATTERNS, c.patterns);
        EXPECT_EQ(is_hidden_path(&fake.conn, c.path), c.hidden)
            << (c.patterns ? c.patterns : "(none)") << " " << c.path;
    }
}

// The port comes from the TLS listener, not from the Host header, so ":8080" turns into ":8443".
// Path and query are encoded differently: a "%" in the query stays, since the query is still in
// its escaped form, while CR, LF and spaces are escaped in both. An empty query keeps its bare
// "?", and a null one adds none.
TEST(RedirectToTlsListener, HostOnlyWhenItIsThisMachinesQueryKept307) {
    struct Case {
        const char *host_header, *uri, *query, *expected;
    } cases[] = {
        // This machine's names and addresses are kept, with their form.
        {"10.1.2.3:8080", "/path", nullptr, "https://10.1.2.3:8443/path"},
        {"localhost:8080", "/path", nullptr, "https://localhost:8443/path"},
        {"LocalHost.", "/path", nullptr, "https://localhost:8443/path"},
        {"127.0.0.1", "/path", nullptr, "https://127.0.0.1:8443/path"},
        {"[::1]:8080", "/path", nullptr, "https://[::1]:8443/path"},
        {"dev.test:8080", "/path", nullptr, "https://dev.test:8443/path"},
        // Any other host gives way to the address the client reached.
        {"[fe80::1]:8443", "/path", nullptr, "https://10.1.2.3:8443/path"},
        {"192.0.2.7:8080", "/path", nullptr, "https://10.1.2.3:8443/path"},
        {"evil.example:8080", "/a b", nullptr, "https://10.1.2.3:8443/a%20b"},
        {"", "/path", nullptr, "https://10.1.2.3:8443/path"},
        {":8080", "/path", nullptr, "https://10.1.2.3:8443/path"},
        {"[fe80::1", "/path", nullptr, "https://10.1.2.3:8443/path"},
        {nullptr, "/", nullptr, "https://10.1.2.3:8443/"},
        {"evil\r\nX-Injected: 1", "/p", nullptr, "https://10.1.2.3:8443/p"},
        {"localhost", "/x\r\nSet-Cookie: a=b", nullptr,
         "https://localhost:8443/x%0D%0ASet-Cookie:%20a=b"},
        // The query goes along, its own escapes as they came.
        {"localhost", "/p", "a=1&b=2", "https://localhost:8443/p?a=1&b=2"},
        {"localhost", "/p", "q=%41%20b?c", "https://localhost:8443/p?q=%41%20b?c"},
        {"localhost", "/p", "x\r\nY: 1", "https://localhost:8443/p?x%0D%0AY:%201"},
        {"localhost", "/p", "", "https://localhost:8443/p?"},
    };
    for (const Case &c : cases) {
        PairedConnection fake;
        // "dev.test" stands second in the list, so its row also shows that entries after the first
        // are looked at.
        fake.set(ALLOWED_HOSTS, "other.test,dev.test");
        socket_entry listeners[2];
        memset(listeners, 0, sizeof listeners);
        // Entry 0 stays a plain listener with port 0. Taking the wrong entry would therefore show
        // up in the expected URL.
        listeners[1].is_tls = 1;
        listeners[1].local_address.sin_port = htons(8443);
        fake.server->listeners = listeners;
        fake.server->num_listeners = 2;
        fake.conn.peer.local_address.sin_addr.s_addr = htonl(0x0a010203);
        if (c.host_header) fake.header("Host", c.host_header);
        fake.conn.request.uri = (char *)c.uri;
        fake.conn.request.query = (char *)c.query;
        redirect_to_tls_listener(&fake.conn, first_tls_listener(fake.server));
        // The complete response is compared, so a header line smuggled in through the host, path
        // or query would fail the row. The date is taken out first because it changes from run to
        // run.
        EXPECT_EQ(test_support::without_date(fake.sent()),
                  std::string("HTTP/1.1 307 Temporary Redirect\r\nLocation: ") + c.expected +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            << (c.host_header ? c.host_header : "(none)");
        EXPECT_EQ(fake.conn.response_status, 307);
        fake.server->listeners = nullptr;
    }
}

TEST(JudgeHost, NamesAndAddressesOfThisMachineAndGivenNames) {
    struct Case {
        const char *value, *extra, *machine;
        host_kind kind;
        const char *host;
    } cases[] = {
        {"127.0.0.1:8080", nullptr, "box", HOST_ADDRESS, "127.0.0.1"},
        {"192.168.1.50", nullptr, "box", HOST_ADDRESS, "192.168.1.50"},
        {"[fe80::1]:8443", nullptr, "box", HOST_ADDRESS, "[fe80::1]"},
        {"[::1]", nullptr, "box", HOST_ADDRESS, "[::1]"},
        {"localhost:1", nullptr, "box", HOST_OWN_NAME, "localhost"},
        {"LOCALHOST.:1", nullptr, "box", HOST_OWN_NAME, "localhost"},
        {"app.localhost:8080", nullptr, "box", HOST_OWN_NAME, "app.localhost"},
        {"box:8080", nullptr, "box", HOST_OWN_NAME, "box"},
        {"Box.local:8080", nullptr, "box", HOST_OWN_NAME, "box.local"},
        {"dev.test", "a.test,dev.test", "box", HOST_OWN_NAME, "dev.test"},
        {"a.test:9", "a.test,dev.test", "box", HOST_OWN_NAME, "a.test"},
        // A rebinding page's own name, and names that only look alike.
        {"evil.example", "a.test", "box", HOST_FOREIGN, "evil.example"},
        {"test", "a.test", "box", HOST_FOREIGN, "test"},
        {"boxer", nullptr, "box", HOST_FOREIGN, "boxer"},
        {"box.localx", nullptr, "box", HOST_FOREIGN, "box.localx"},
        {"localhost.evil.example", nullptr, "box", HOST_FOREIGN, "localhost.evil.example"},
        {"evillocalhost", nullptr, "box", HOST_FOREIGN, "evillocalhost"},
        {".localhost", nullptr, "box", HOST_FOREIGN, ".localhost"},
        {"127.0.0.1.nip.io", nullptr, "box", HOST_FOREIGN, "127.0.0.1.nip.io"},
        {"anything", nullptr, "", HOST_FOREIGN, "anything"},
        {"[fe80::zz]", nullptr, "box", HOST_FOREIGN, "[fe80::zz]"},
        // Nothing to judge.
        {nullptr, nullptr, "box", HOST_MISSING, ""},
        {"", nullptr, "box", HOST_MISSING, ""},
        {"a b", nullptr, "box", HOST_MISSING, ""},
        {"host:80x", nullptr, "box", HOST_MISSING, ""},
        {"[::1]x", nullptr, "box", HOST_MISSING, ""},
    };
    for (const Case &c : cases) {
        // Left unset on purpose of the check below: the HOST_MISSING rows expect "", so the
        // function has to write the buffer even when there is nothing to judge.
        char host[HOST_TEXT_MAX];
        EXPECT_EQ(judge_host_text(c.value, c.extra, c.machine, host), c.kind)
            << (c.value ? c.value : "(none)");
        EXPECT_STREQ(host, c.host) << (c.value ? c.value : "(none)");
    }
}

// The path goes in as a folder with no, one or several trailing slashes. On success it comes out
// as folder, one slash and the found name; on failure as the bare folder. The list's order
// decides, not the folder's: both index files exist, and swapping the entries swaps the result.
TEST(FindIndexFile, ListOrderWinsAndThePathIsRestored) {
    TempFolder dir("qv-index");
    dir.file("index.htm");
    dir.file("index.html");
    dir.file("a=b");
    // A folder bearing an index file's name, so that a search testing only for existence would
    // wrongly stop at it.
    dir.folder("home.html");
    struct Case {
        const char *list;
        const char *suffix;
        const char *found;
    } cases[] = {
        {"index.html,index.htm", "/", "index.html"},
        {"index.htm,index.html", "//", "index.htm"},
        {"missing.html,index.htm", "", "index.htm"},
        {"a=b", "/", "a=b"},                   // no value split: '=' is part of the name
        {",home.html,missing", "/", nullptr},  // neither the folder itself nor a sub-folder
        {"missing.html", "///", nullptr},
    };
    for (const Case &c : cases) {
        FakeConnection fake;
        fake.set(INDEX_FILES, c.list);
        char path[QV_PATH_MAX];
        snprintf(path, sizeof path, "%s%s", dir.path.c_str(), c.suffix);
        file_info info;
        memset(&info, 0, sizeof info);
        int found = find_index_file(&fake.conn, path, &info);
        if (c.found) {
            EXPECT_EQ(found, 1) << c.list;
            EXPECT_EQ(std::string(path), dir.path + "/" + c.found) << c.list;
            EXPECT_EQ(info.size, 1);
            EXPECT_EQ(info.is_directory, 0);
        } else {
            EXPECT_EQ(found, 0) << c.list;
            EXPECT_EQ(std::string(path), dir.path) << c.list;  // no trailing slash
        }
    }
}

// A name that doesn't fit must be skipped whole, not cut short, and must not end the search: the
// next entry is still found.
TEST(FindIndexFile, SkipsNamesThatWouldNotFit) {
    TempFolder dir("qv-index");
    dir.file("index.html");
    FakeConnection fake;
    // As long as the entire path buffer, so it can't fit even before the folder and the terminator
    // are counted.
    std::string long_name(QV_PATH_MAX, 'n');
    std::string list = long_name + ",index.html";
    fake.set(INDEX_FILES, list.c_str());
    char path[QV_PATH_MAX];
    snprintf(path, sizeof path, "%s/", dir.path.c_str());
    file_info info;
    EXPECT_EQ(find_index_file(&fake.conn, path, &info), 1);
    // Equality also shows that the attempt with the long name left nothing behind in the path.
    EXPECT_EQ(std::string(path), dir.path + "/index.html");
}

}  // namespace
