// Digest authentication: the response computation, the header parser, and
// the gates run against real password files, with challenges captured
// through a socket pair so that the nonces are the server's own.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <deque>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/internal.h"
#include "auth/digest.h"
#include "core/logging.h"
#include "core/md5.h"
#include "test_support.h"

namespace {

// RFC 2617's worked example, with the values checked beforehand with an
// independent MD5 (md5sum).
const char *const kHa1 =
    "939e7578ed9e3c518a452acee763bce9";  // Mufasa:testrealm@host.com:Circle Of Life
// Has no dot between a time and a hash, unlike the nonces the server issues, so it also serves
// below as a nonce that is not the server's own.
const char *const kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char *const kResponse = "6629fae49393a05397450978507c4ef1";

// A null pointer stands for a field that is missing from the request or header.
struct response_case {
    const char *method, *uri, *nonce, *nc, *cnonce, *qop, *response;
    int expected;
};

// The response is the MD5 of the user hash, nonce, nc, cnonce, qop and the MD5 of "method:uri",
// joined by colons. Most rows change or remove one input of the matching case. Hex digits match in
// either case, but a response of 31 or 33 digits fails, and a missing field other than the uri is
// refused.
TEST(DigestResponse, MatchesOnlyTheRightResponse) {
    const response_case cases[] = {
        {"GET", "/dir/index.html", kNonce, "00000001", "0a4f113b", "auth", kResponse, 1},
        {"GET", "/dir/index.html", kNonce, "00000001", "0a4f113b", "auth",
         "6629FAE49393A05397450978507C4EF1", 1},
        {"GET", "/dir/index.html", kNonce, "00000001", "0a4f113b", "auth",
         "6629fae49393a05397450978507c4ef0", 0},
        {"HEAD", "/dir/index.html", kNonce, "00000001", "0a4f113b", "auth", kResponse, 0},
        {"GET", "/dir/index.htm", kNonce, "00000001", "0a4f113b", "auth", kResponse, 0},
        {"GET", "/dir/index.html", kNonce, "00000002", "0a4f113b", "auth", kResponse, 0},
        {"GET", "/dir/index.html", kNonce, "00000001", "0a4f113b", "auth",
         "6629fae49393a05397450978507c4ef", 0},
        {"GET", "/dir/index.html", kNonce, "00000001", "0a4f113b", "auth",
         "6629fae49393a05397450978507c4ef11", 0},
        {nullptr, "/dir/index.html", kNonce, "00000001", "0a4f113b", "auth", kResponse, 0},
        {"GET", "/dir/index.html", nullptr, "00000001", "0a4f113b", "auth", kResponse, 0},
        {"GET", "/dir/index.html", kNonce, nullptr, "0a4f113b", "auth", kResponse, 0},
        {"GET", "/dir/index.html", kNonce, "00000001", nullptr, "auth", kResponse, 0},
        {"GET", "/dir/index.html", kNonce, "00000001", "0a4f113b", nullptr, kResponse, 0},
        {"GET", "/dir/index.html", kNonce, "00000001", "0a4f113b", "auth", nullptr, 0},
        // Without a uri the second hash covers "GET:" alone.
        {"GET", nullptr, "n", "1", "c", "auth", "8b2b3c3f9eb5edee5cf065054a824851", 1},
    };
    for (const response_case &c : cases) {
        EXPECT_EQ(digest_response_matches(c.method, kHa1, c.uri, c.nonce, c.nc, c.cnonce, c.qop,
                                          c.response),
                  c.expected)
            << (c.method ? c.method : "-") << " " << (c.uri ? c.uri : "-") << " "
            << (c.response ? c.response : "-");
    }
}

// A connection whose request carries the given headers.
class RequestFixture : public ::testing::Test {
  protected:
    server_context server{};
    connection conn{};
    std::deque<std::string> texts;  // storage the request points into; never moves

    void SetUp() override {
        conn.server = &server;
        conn.response_status = -1;
    }
    // The recorded user is heap memory owned by the connection, and the fixture is what releases
    // it here.
    void TearDown() override {
        free(conn.request.auth_user);
        conn.request.auth_user = nullptr;
    }
    // Stores a copy and returns a writable pointer to it, valid until the fixture is destroyed. A
    // deque does not move its elements on push_back; a vector could, which would leave earlier
    // request pointers dangling.
    char *keep(const std::string &text) {
        texts.push_back(text);
        return &texts.back()[0];
    }
    // The uri is the path alone, while the raw target also carries the query as sent, such as
    // "/dir/a.html?x=1".
    void set_request(const char *method, const char *uri, const char *raw_target) {
        conn.request.method = keep(method);
        conn.request.uri = keep(uri);
        conn.raw_target = keep(raw_target);
    }
    // Drops the user recorded for the previous header first, so whatever is found afterwards comes
    // from this one and nothing leaks. The header stands second and in lower case, so the lookup
    // must search the list and ignore case.
    void set_authorization(const std::string &value) {
        free(conn.request.auth_user);
        conn.request.auth_user = nullptr;
        conn.request.header_count = 2;
        conn.request.headers[0] = {keep("Host"), keep("localhost")};
        conn.request.headers[1] = {keep("authorization"), keep(value)};
    }
    void clear_authorization() {
        free(conn.request.auth_user);
        conn.request.auth_user = nullptr;
        conn.request.header_count = 0;
    }
};

// A null text field means the parser must report that field as missing.
struct parse_case {
    const char *header;  // null: no Authorization header
    int result;
    const char *username, *uri, *nonce, *qop, *nc;
};

class DigestParse : public RequestFixture {};

// The scheme name matches in any case, but field names do not: "Nonce=N" is passed over and
// "Username" does not count as a user. Of repeated fields the last wins, so username=a followed by
// username=b gives "b". Quoted values may hold commas and escaped quotes, and a header without a
// username is refused.
TEST_F(DigestParse, ReadsTheHeaderFields) {
    const parse_case cases[] = {
        {"Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"n1\", "
         "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"r\"",
         1, "Mufasa", "/dir/index.html", "n1", "auth", "00000001"},
        {"Digest username=\"Bob, the \\\"Builder\\\"\", uri=\"/a b,c\"", 1, "Bob, the \"Builder\"",
         "/a b,c", nullptr, nullptr, nullptr},
        {"digest username=x,qop=auth", 1, "x", nullptr, nullptr, "auth", nullptr},
        {"DIGEST   username=\"y\"", 1, "y", nullptr, nullptr, nullptr, nullptr},
        {"Digest username=a, username=b, foo=\"bar\", Nonce=N, nonce=m", 1, "b", nullptr, "m",
         nullptr, nullptr},
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"Digest realm=\"x\", nonce=\"n\"", 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"Digest Username=x", 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"Digest", 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"DigestXusername=x", 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const parse_case &c : cases) {
        if (c.header) {
            set_authorization(c.header);
        } else {
            clear_authorization();
        }
        char buffer[8192];
        digest_credentials credentials;
        const char *label = c.header ? c.header : "(none)";
        // Stops at a wrong result, since the fields below would then be compared against values
        // that do not apply.
        ASSERT_EQ(parse_digest_credentials(&conn, buffer, sizeof buffer, &credentials), c.result)
            << label;
        auto same = [&](const char *got, const char *want, const char *field) {
            if (want == nullptr) {
                EXPECT_EQ(got, nullptr) << field << " in " << label;
            } else {
                ASSERT_NE(got, nullptr) << field << " in " << label;
                EXPECT_STREQ(got, want) << field << " in " << label;
            }
        };
        // The user is checked for refused headers as well: neither the credentials nor the
        // connection may name one.
        same(credentials.username, c.username, "username");
        same(conn.request.auth_user, c.username, "auth_user");
        // After a refusal the remaining fields are not compared, so the parser need not clear
        // them.
        if (c.result) {
            same(credentials.uri, c.uri, "uri");
            same(credentials.nonce, c.nonce, "nonce");
            same(credentials.qop, c.qop, "qop");
            same(credentials.nc, c.nc, "nc");
        }
    }
}

// The second argument selects whether case is ignored. The ending includes the dot and must be the
// very last characters, so "htpasswd", ".htpasswd.old" and a trailing slash do not count.
TEST(PasswordFiles, RecognisedByTheirNameEnding) {
    struct Case {
        const char *path;
        int exact, ignoring_case;
    } cases[] = {
        {"/site/.htpasswd", 1, 1},     {".htpasswd", 1, 1},        {"/site/users.htpasswd", 1, 1},
        {"/site/.htpasswd.old", 0, 0}, {"/site/.htpasswd/", 0, 0}, {"/site/.HTPASSWD", 0, 1},
        {"/site/.HtPasswd", 0, 1},     {"htpasswd", 0, 0},         {"", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_password_file(c.path, 0), c.exact) << c.path;
        EXPECT_EQ(is_password_file(c.path, 1), c.ignoring_case) << c.path;
    }
}

TEST(PasswordLines, MemoryContentIsReadLineByLine) {
    // This line has 305 bytes: 4 for "u:r:", 300 for the hash and 1 for the newline, more than the
    // 256-byte buffer used below.
    std::string long_line = "u:r:" + std::string(300, 'h') + "\n";
    std::string content = "a:b:c\n" + long_line + "last:line:x";
    password_file file = {};
    // The reader works directly on these bytes, so content must stay alive and unchanged until the
    // file is closed.
    file.memory = content.data();
    file.size = content.size();
    char line[256];
    ASSERT_NE(read_password_line(&file, line), nullptr);
    EXPECT_STREQ(line, "a:b:c\n");
    ASSERT_NE(read_password_line(&file, line), nullptr);
    EXPECT_EQ(strlen(line), 255u);  // a long line is cut to the buffer
    // The 50 bytes that did not fit are skipped. Left in place, they would come back as a line of
    // their own.
    ASSERT_NE(read_password_line(&file, line), nullptr);
    EXPECT_STREQ(line, "last:line:x");
    // A last line without a newline still counts as a line; null is returned only once nothing is
    // left.
    EXPECT_EQ(read_password_line(&file, line), nullptr);
    close_password_file(&file);
}

#ifndef _WIN32

// The buffer takes 32 hex digits and a terminator. The null argument ends the list of strings to
// hash, so it must stay last.
std::string md5_hex(const std::string &text) {
    char out[33];
    md5_hex_of_strings(out, text.c_str(), nullptr);
    return out;
}

const char *const kRealm = "example.test";

// Builds a line "user:realm:hash", where the hash is the MD5 of "user:realm:password". The realm
// is part of the hash, so a line cannot be moved to another realm by editing its second field.
std::string password_line(const std::string &user, const std::string &realm,
                          const std::string &password) {
    return user + ":" + realm + ":" + md5_hex(user + ":" + realm + ":" + password) + "\n";
}

// The gates against files in a scratch folder; challenges are read back from
// the other end of a socket pair.
class DigestGate : public RequestFixture {
  protected:
    test_support::TempFolder dir{"qv-digest"};
    std::string root;
    // The engine writes to one end and the test reads the other, so no network port is needed.
    test_support::SocketPair pair;

    // The base set-up comes first because it attaches the server to the connection. A failed
    // folder or socket pair ends the set-up, as the tests could not tell such a failure from a
    // refusal.
    void SetUp() override {
        RequestFixture::SetUp();
        ASSERT_FALSE(dir.path.empty());
        root = dir.path;
        dir.folder("dir");
        dir.folder("dir/sub");
        dir.write("dir/a.html", "a");
        dir.write("dir/sub/b.html", "b");
        // The order of lines matters to the tests: alice first appears under a foreign realm, then
        // after a malformed line with "old" and only then with "secret". Reordering them changes
        // which password is accepted.
        dir.write("dir/.htpasswd", password_line("alice", "other.realm", "secret") +
                                       "not a password line\n" +
                                       password_line("alice", kRealm, "old") +
                                       password_line("alice", kRealm, "secret") +
                                       password_line("carol", kRealm, "pw"));
        // Must be the realm used by password_line and authorization, or no stored hash would
        // match.
        server.options[AUTHENTICATION_DOMAIN] = const_cast<char *>(kRealm);
        ASSERT_TRUE(pair.ok());
        conn.peer.sock = pair.engine_end;
    }

    // Sends a challenge and returns its head.
    std::string challenge() {
        send_digest_challenge(&conn);
        return pair.read_head();
    }
    // Sends a real challenge and cuts out the text between the quotes after nonce=, skipping the 7
    // characters of the search text. Returns an empty string if the head has no nonce.
    std::string fresh_nonce() {
        std::string head = challenge();
        size_t at = head.find("nonce=\"");
        if (at == std::string::npos) return "";
        at += 7;
        return head.substr(at, head.find('"', at) - at);
    }
    // Computes the header as a client would, with a fixed count and client nonce. Method and uri
    // go into the hash as given here, so a test can make them differ from the request on purpose.
    // The realm is a parameter so that a foreign one can be hashed correctly.
    static std::string authorization(const std::string &user, const std::string &password,
                                     const std::string &method, const std::string &uri,
                                     const std::string &nonce, const char *realm = kRealm) {
        std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
        std::string ha2 = md5_hex(method + ":" + uri);
        std::string response = md5_hex(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
        return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
               response + "\"";
    }
    // Takes the path on disk; the uri and raw target come from the last set_request, so the two
    // can be made to disagree. 1 lets the request through and 0 refuses it.
    int authorized(const std::string &path) {
        return request_is_authorized(&conn, path.c_str(), -1);
    }
};

TEST_F(DigestGate, ChallengeCarriesRealmAndAVerifiableNonce) {
    std::string head = challenge();
    EXPECT_EQ(conn.response_status, 401);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(test_support::without_date(head).rfind(
                  "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
                  "WWW-Authenticate: Digest qop=\"auth\", realm=\"example.test\", nonce=\"",
                  0),
              0u)
        << head;
    // The connection ends after a challenge, and the answer says so.
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    // Nothing was presented before this challenge, so it must not speak of a stale nonce.
    EXPECT_EQ(head.find("stale"), std::string::npos) << head;
    std::string nonce = fresh_nonce();
    size_t dot = nonce.find('.');
    ASSERT_NE(dot, std::string::npos) << nonce;
    // The nonce starts with its time of issue in seconds, and atoll stops reading at the dot. Five
    // seconds of difference leave room for a slow run.
    EXPECT_LE(llabs(atoll(nonce.c_str()) - (long long)time(nullptr)), 5) << nonce;
    // What follows the dot has the length of an MD5 in hex.
    EXPECT_EQ(nonce.size() - dot - 1, 32u) << nonce;
}

// Only the first line with the same user and realm counts. For alice that is the "old" line, so
// "secret" fails although a later line would accept it. Passwords are compared exactly, so "PW" is
// refused for carol.
TEST_F(DigestGate, FolderFileDecidesWithItsFirstMatchingLine) {
    std::string nonce = fresh_nonce();
    set_request("GET", "/dir/a.html", "/dir/a.html?x=1");
    const struct {
        const char *user, *password;
        int expected;
    } cases[] = {
        {"alice", "old", 1},  // the first line for this user and realm
        {"alice", "secret", 0}, {"carol", "pw", 1}, {"carol", "PW", 0}, {"mallory", "secret", 0},
    };
    for (const auto &c : cases) {
        set_authorization(authorization(c.user, c.password, "GET", "/dir/a.html?x=1", nonce));
        EXPECT_EQ(authorized(root + "/dir/a.html"), c.expected) << c.user << " " << c.password;
        // The user is recorded on refusal too, including a name that is in no line, such as
        // mallory.
        ASSERT_NE(conn.request.auth_user, nullptr);
        EXPECT_STREQ(conn.request.auth_user, c.user);
    }
    // A line of another realm never matches, whatever its hash.
    set_authorization(
        authorization("alice", "secret", "GET", "/dir/a.html?x=1", nonce, "other.realm"));
    EXPECT_EQ(authorized(root + "/dir/a.html"), 0);
}

// The nonce goes to the second server first and to its issuer afterwards, so the refusal cannot
// come from the header having been used already.
TEST_F(DigestGate, ANonceIsGoodOnlyAtTheServerThatIssuedIt) {
    std::string nonce = fresh_nonce();
    set_request("GET", "/dir/a.html", "/dir/a.html?x=1");
    set_authorization(authorization("carol", "pw", "GET", "/dir/a.html?x=1", nonce));
    // A second server of the same process keeps counts of its own: a header
    // that one server took would be new to it.
    server_context other{};
    // Realm and document root are the same as on the first server, so neither can be the cause of
    // the refusal.
    other.options[AUTHENTICATION_DOMAIN] = const_cast<char *>(kRealm);
    other.options[DOCUMENT_ROOT] = server.options[DOCUMENT_ROOT];
    conn.server = &other;
    EXPECT_EQ(authorized(root + "/dir/a.html"), 0);
    conn.server = &server;
    // Cleared so that nothing the refusal left in this flag carries over to the second check.
    conn.nonce_stale = 0;
    EXPECT_EQ(authorized(root + "/dir/a.html"), 1);
}

// The nearest password file from the request's folder up to the document
// root decides; the uri says how many folders that is.
TEST_F(DigestGate, NearestFolderFileProtectsEverythingBelowIt) {
    // Marks where the climb from folder to folder ends.
    server.options[DOCUMENT_ROOT] = keep(root);
    dir.folder("dir/sub/deeper");
    dir.folder("other");
    dir.folder("other/inner");
    dir.write("dir/sub/deeper/c.html", "c");
    dir.write("other/inner/d.html", "d");
    // No credentials are sent in these rows, so 0 means that a password file was found on the way
    // up and 1 that none applies. Missing files and folders are covered too: protection does not
    // depend on the target existing.
    const struct {
        const char *uri, *path;
        int expected;
    } cases[] = {
        {"/dir/", "/dir/", 0},
        {"/dir", "/dir", 0},
        {"/dir/a.html", "/dir/a.html", 0},
        {"/dir/missing.html", "/dir/missing.html", 0},
        {"/dir/sub/b.html", "/dir/sub/b.html", 0},
        {"/dir/sub/", "/dir/sub/", 0},
        {"/dir/sub", "/dir/sub", 0},
        {"/dir/sub/deeper/c.html", "/dir/sub/deeper/c.html", 0},
        {"/dir/sub/missing/x.html", "/dir/sub/missing/x.html", 0},
        {"/a.html", "/a.html", 1},
        {"/", "/", 1},
        {"/other/inner/d.html", "/other/inner/d.html", 1},
        // A path served from elsewhere (a script prefix, a rewrite) climbs
        // only as many folders as the uri has.
        {"/d.html", "/other/inner/d.html", 1},
    };
    for (const auto &c : cases) {
        set_request("GET", c.uri, c.uri);
        clear_authorization();
        EXPECT_EQ(authorized(root + c.path), c.expected) << c.uri << " " << c.path;
        EXPECT_EQ(conn.request.auth_user, nullptr);  // no header, no user
    }
    // Never above the document root: a file there protects nothing below.
    server.options[DOCUMENT_ROOT] = keep(root + "/other");
    // Lies one level above the new document root, so the climb from other/inner must end before
    // reaching it.
    dir.write(".htpasswd", password_line("carol", kRealm, "pw"));
    set_request("GET", "/inner/d.html", "/inner/d.html");
    EXPECT_EQ(authorized(root + "/other/inner/d.html"), 1);
    // Here the document root ends in a slash, and the path on disk gets a double slash. The
    // password file in the root must still be found.
    server.options[DOCUMENT_ROOT] = keep(root + "/");
    EXPECT_EQ(authorized(root + "//inner/d.html"), 0);  // the root's own file applies
    // Taken away so that it cannot decide any of the checks that follow.
    EXPECT_EQ(remove((root + "/.htpasswd").c_str()), 0);
    // A deeper file decides for its own subtree.
    server.options[DOCUMENT_ROOT] = keep(root);
    // Sits nearer to deeper/c.html than dir/.htpasswd does, so it replaces that file rather than
    // adding to it.
    dir.write("dir/sub/.htpasswd", password_line("erin", kRealm, "epw"));
    std::string nonce = fresh_nonce();
    set_request("GET", "/dir/sub/deeper/c.html", "/dir/sub/deeper/c.html");
    set_authorization(authorization("erin", "epw", "GET", "/dir/sub/deeper/c.html", nonce));
    EXPECT_EQ(authorized(root + "/dir/sub/deeper/c.html"), 1);
    // The upper file would accept carol, but it is not consulted once the nearer one has been
    // found.
    set_authorization(authorization("carol", "pw", "GET", "/dir/sub/deeper/c.html", nonce));
    EXPECT_EQ(authorized(root + "/dir/sub/deeper/c.html"), 0);
    // Outside dir/sub the upper file still decides, so carol gets in again with the same nonce.
    set_request("GET", "/dir/a.html", "/dir/a.html");
    set_authorization(authorization("carol", "pw", "GET", "/dir/a.html", nonce));
    EXPECT_EQ(authorized(root + "/dir/a.html"), 1);
}

// Turns each group of three bytes into four digits and pads a short last group. "carol:pw" has 8
// bytes, so its last group holds two and the result, "Y2Fyb2w6cHc=", ends in one equals sign.
std::string base64(const std::string &text) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        // The casts stop a byte of 0x80 or more from being sign-extended, which would set the bits
        // of its neighbours.
        unsigned bits = (unsigned char)text[i] << 16;
        if (i + 1 < text.size()) bits |= (unsigned char)text[i + 1] << 8;
        if (i + 2 < text.size()) bits |= (unsigned char)text[i + 2];
        out += digits[(bits >> 18) & 63];
        out += digits[(bits >> 12) & 63];
        // The third digit needs a second byte and the fourth a third one; where the byte is
        // missing, padding takes the digit's place.
        out += i + 1 < text.size() ? digits[(bits >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[bits & 63] : '=';
    }
    return out;
}

// Basic credentials are checked against the same lines, and only over TLS.
TEST_F(DigestGate, BasicCredentialsOnlyOverTls) {
    set_request("GET", "/dir/a.html", "/dir/a.html");
    // The row with a zero byte passes the length 9 explicitly, since the string would otherwise
    // end after "carol". Such a name is refused and not recorded, while the empty name before
    // ":pw" is recorded as an empty text.
    const struct {
        std::string header;
        int over_tls, expected;
        const char *user;  // recorded for the access log, null: none
    } cases[] = {
        {"Basic " + base64("alice:old"), 1, 1, "alice"},  // the first line for alice
        {"basic   " + base64("alice:old"), 1, 1, "alice"},
        {"Basic " + base64("alice:old"), 0, 0, "alice"},  // never over a plain connection
        {"Basic " + base64("alice:secret"), 1, 0, "alice"},
        {"Basic " + base64("carol:pw"), 1, 1, "carol"},
        {"Basic " + base64("carol:pw:"), 1, 0, "carol"},  // the password is all after the colon
        {"Basic " + base64("carol:PW"), 1, 0, "carol"},
        {"Basic " + base64("mallory:pw"), 1, 0, "mallory"},
        {"Basic " + base64(":pw"), 1, 0, ""},
        {"Basic " + base64("carolpw"), 1, 0, nullptr},
        {"Basic " + base64(std::string("carol\0:pw", 9)), 1, 0, nullptr},
        {"Basic Y2Fyb2w6cHc", 1, 1, "carol"},  // padding left out
        {"Basic Y2Fyb2w6c*Hc=", 1, 0, nullptr},
        {"Basic", 1, 0, nullptr},
    };
    for (const auto &c : cases) {
        // The gate goes by this flag alone, so no TLS session has to be set up.
        conn.peer.is_tls = c.over_tls;
        set_authorization(c.header);
        EXPECT_EQ(authorized(root + "/dir/a.html"), c.expected) << c.header << " " << c.over_tls;
        // A header that cannot be decoded or has no colon names no user at all, which differs from
        // naming an unknown one.
        if (c.user == nullptr) {
            EXPECT_EQ(conn.request.auth_user, nullptr) << c.header;
        } else {
            ASSERT_NE(conn.request.auth_user, nullptr) << c.header;
            EXPECT_STREQ(conn.request.auth_user, c.user);
        }
    }
    // The gate of writes takes them too.
    std::string writers = dir.path + "/writers";
    dir.write("writers", password_line("wanda", kRealm, "wpw"));
    // Names the one file that decides on writes; wanda is not in the folder file, so the pass
    // below can only come from here.
    server.options[PUT_DELETE_AUTH_FILE] = keep(writers);
    conn.peer.is_tls = 1;
    set_authorization("Basic " + base64("wanda:wpw"));
    EXPECT_EQ(put_delete_authorized(&conn), 1);
    // The header stays the same and only the flag changes, so the refusal is due to the plain
    // connection.
    conn.peer.is_tls = 0;
    EXPECT_EQ(put_delete_authorized(&conn), 0);
}

// Both schemes are offered over TLS, with Digest first. Basic sends the password in readable form,
// so a plain connection gets the Digest line only.
TEST_F(DigestGate, ChallengeOverTlsOffersBothSchemes) {
    conn.peer.is_tls = 1;
    std::string head = challenge();
    size_t digest = head.find("\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"example.test\"");
    size_t basic =
        head.find("\r\nWWW-Authenticate: Basic realm=\"example.test\", charset=\"UTF-8\"\r\n");
    EXPECT_NE(digest, std::string::npos) << head;
    EXPECT_NE(basic, std::string::npos) << head;
    EXPECT_LT(digest, basic) << head;
    conn.peer.is_tls = 0;
    EXPECT_EQ(challenge().find("Basic"), std::string::npos);
}

// The uri in the header must equal the raw target, query included, and the nonce must be one the
// server issued, unchanged. Each condition is broken on its own.
TEST_F(DigestGate, HeaderMustNameThisRequestWithANonceOfOurs) {
    std::string nonce = fresh_nonce();
    set_request("GET", "/dir/a.html", "/dir/a.html?x=1");
    std::string path = root + "/dir/a.html";
    // Moves the time one second on and keeps the hash, as in "1000.ab" becoming "1001.ab". The
    // hash covers the time, so the two no longer belong together.
    std::string forged_time =
        std::to_string(atoll(nonce.c_str()) + 1) + nonce.substr(nonce.find('.'));
    // Replaces the last digit by 0, or by 1 if it was 0 already, so the result differs from the
    // real nonce in every run.
    std::string forged_mac = nonce.substr(0, nonce.size() - 1) + (nonce.back() == '0' ? "1" : "0");
    const struct {
        std::string uri, nonce;
        const char *why;
    } refused[] = {
        {"/dir/a.html", nonce, "query left out"},
        {"/dir/other.html", nonce, "another path"},
        {"/dir/a.html?x=2", nonce, "another query"},
        {"/dir/a.html?x=1", kNonce, "nonce not ours"},
        {"/dir/a.html?x=1", forged_time, "time stamp changed"},
        {"/dir/a.html?x=1", forged_mac, "mac changed"},
        {"/dir/a.html?x=1", "", "empty nonce"},
    };
    for (const auto &c : refused) {
        // Each response is computed correctly for the uri and nonce it names. The refusal
        // therefore comes from the mismatch with the request and not from a wrong hash.
        set_authorization(authorization("carol", "pw", "GET", c.uri, c.nonce));
        EXPECT_EQ(authorized(path), 0) << c.why;
    }
    // The matching header passes, which shows that user, password and file were not what failed
    // above.
    set_authorization(authorization("carol", "pw", "GET", "/dir/a.html?x=1", nonce));
    EXPECT_EQ(authorized(path), 1);
    // The same nonce keeps working for later requests.
    set_request("HEAD", "/dir/", "/dir/");
    set_authorization(authorization("carol", "pw", "HEAD", "/dir/", nonce));
    EXPECT_EQ(authorized(root + "/dir/"), 1);
    // The request is still a HEAD, while this response was hashed for GET.
    set_authorization(authorization("carol", "pw", "GET", "/dir/", nonce));
    EXPECT_EQ(authorized(root + "/dir/"), 0);  // method is covered too
}

TEST_F(DigestGate, ProtectedPrefixesAndTheGlobalFile) {
    std::string nonce = fresh_nonce();
    std::string private_file = root + "/private.pw", global_file = root + "/global.pw";
    dir.write("private.pw", password_line("bob", kRealm, "b"));
    dir.write("global.pw", password_line("dave", kRealm, "d"));
    // Entries are separated by commas, each a uri prefix and its password file. The file of the
    // first entry does not exist.
    std::string protect = "/nothing=" + root + "/none.pw,/private=" + private_file;
    server.options[PROTECT_URI] = keep(protect);

    // The prefix is compared as plain text and need not end at a slash, so "/private" also covers
    // "/private2/x.html".
    set_request("GET", "/private2/x.html", "/private2/x.html");
    clear_authorization();
    EXPECT_EQ(authorized(root + "/private2/x.html"), 0);
    set_authorization(authorization("bob", "b", "GET", "/private2/x.html", nonce));
    EXPECT_EQ(authorized(root + "/private2/x.html"), 1);

    // An unreadable prefix file is logged and falls back to the folder file.
    set_request("GET", "/nothing/../dir/a.html", "/nothing/../dir/a.html");
    set_authorization(authorization("carol", "pw", "GET", "/nothing/../dir/a.html", nonce));
    last_error_text[0] = '\0';
    // The uri starts with "/nothing" but the path on disk lies in dir. With the prefix file
    // unreadable, the password file there decides and accepts carol.
    EXPECT_EQ(authorized(root + "/dir/a.html"), 1);
    // Compares "Can't open ", 11 characters, the root and "/none.pw: ", 10 more. The system's own
    // reason comes after that and may vary.
    EXPECT_EQ(strncmp(last_error_text, ("Can't open " + root + "/none.pw: ").c_str(),
                      11 + root.size() + 10),
              0)
        << last_error_text;
    // ... and without a folder file the request is refused.
    set_request("GET", "/nothing/a.html", "/nothing/a.html");
    clear_authorization();
    // An unreadable prefix file does not leave the uri open: with no folder file to fall back on,
    // the request is refused.
    EXPECT_EQ(authorized(root + "/nothing/a.html"), 0);

    // An entry without "=" names the empty file.
    server.options[PROTECT_URI] = keep("/p");
    set_request("GET", "/p/a.html", "/p/a.html");
    last_error_text[0] = '\0';
    EXPECT_EQ(authorized(root + "/p/a.html"), 0);
    EXPECT_EQ(strncmp(last_error_text, "Can't open : ", 13), 0) << last_error_text;

    // The global file replaces every folder file.
    server.options[PROTECT_URI] = nullptr;
    // From here on the folder file, which would accept carol, is no longer consulted.
    server.options[GLOBAL_AUTH_FILE] = keep(global_file);
    set_request("GET", "/dir/a.html", "/dir/a.html");
    set_authorization(authorization("carol", "pw", "GET", "/dir/a.html", nonce));
    EXPECT_EQ(authorized(root + "/dir/a.html"), 0);
    set_authorization(authorization("dave", "d", "GET", "/dir/a.html", nonce));
    EXPECT_EQ(authorized(root + "/dir/a.html"), 1);
    set_request("GET", "/dir/sub/b.html", "/dir/sub/b.html");
    clear_authorization();
    EXPECT_EQ(authorized(root + "/dir/sub/b.html"), 0);

    server.options[GLOBAL_AUTH_FILE] = keep(root + "/gone.pw");
    last_error_text[0] = '\0';
    // A global file that cannot be opened refuses the request and is logged under a different
    // wording from that of a prefix file.
    EXPECT_EQ(authorized(root + "/dir/sub/b.html"), 0);
    EXPECT_EQ(
        strncmp(last_error_text, ("fopen(" + root + "/gone.pw): ").c_str(), 6 + root.size() + 10),
        0)
        << last_error_text;
}

// Writes are judged by the file in their own option alone. With the option unset, or its file
// missing, they are refused even with a correct header.
TEST_F(DigestGate, PutAndDeleteOnlyHonourTheirOwnFile) {
    std::string nonce = fresh_nonce();
    set_request("PUT", "/dir/new.txt", "/dir/new.txt");
    set_authorization(authorization("carol", "pw", "PUT", "/dir/new.txt", nonce));
    EXPECT_EQ(put_delete_authorized(&conn), 0);  // option unset
    std::string put_file = root + "/put.pw";
    dir.write("put.pw", password_line("erin", kRealm, "e"));
    server.options[PUT_DELETE_AUTH_FILE] = keep(put_file);
    EXPECT_EQ(put_delete_authorized(&conn), 0);  // folder credentials do not count
    // Hashed for PUT, the method of the request; a response made for GET would not match.
    set_authorization(authorization("erin", "e", "PUT", "/dir/new.txt", nonce));
    EXPECT_EQ(put_delete_authorized(&conn), 1);
    server.options[PUT_DELETE_AUTH_FILE] = keep(root + "/gone.pw");
    // The header is the one just accepted, so the refusal comes from the missing file.
    EXPECT_EQ(put_delete_authorized(&conn), 0);
}

#endif  // _WIN32

}  // namespace
