// The proxy's routes, backend URLs and header rewrites.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "serve/proxy.h"

namespace {

// The item points into text and copies nothing, so text must outlive it. The length is counted
// here because a list_item carries its own length.
list_item slice(const char *text) { return {text, (int)strlen(text)}; }

// A null pointer prints as "(none)", which keeps an item that was not set apart from an empty one
// when a comparison fails.
std::string text_of(list_item item) {
    return item.ptr ? std::string(item.ptr, item.len) : "(none)";
}

// Shorter prefixes stand before longer ones in the list, so taking the first match would fail:
// "/api/v2/x" must skip "/api" for "/api/v2". A prefix has to end at a component boundary, so
// "/api/v20" falls back to "/api" and "/apix" to "/". A prefix with its own trailing slash,
// "/ws/", does not match "/ws".
TEST(ProxyRoutes, LongestWholeComponentPrefixWins) {
    const char *routes = "/api=http://a:1,/api/v2=http://b:2,/ws/=http://c:3,/=http://d:4";
    struct {
        const char *path;
        const char *prefix;
        const char *backend;
    } cases[] = {
        {"/api", "/api", "http://a:1"},       {"/api/users", "/api", "http://a:1"},
        {"/api/v2", "/api/v2", "http://b:2"}, {"/api/v2/x", "/api/v2", "http://b:2"},
        {"/api/v20", "/api", "http://a:1"},   {"/apix", "/", "http://d:4"},
        {"/ws/live", "/ws/", "http://c:3"},   {"/ws", "/", "http://d:4"},
        {"/index.html", "/", "http://d:4"},
    };
    for (const auto &c : cases) {
        // Both items are cleared for each case, so a result left over from the previous path
        // cannot pass for a new one.
        list_item prefix = {}, backend = {};
        ASSERT_EQ(find_proxy_route(routes, c.path, &prefix, &backend), 1) << c.path;
        EXPECT_EQ(text_of(prefix), c.prefix) << c.path;
        EXPECT_EQ(text_of(backend), c.backend) << c.path;
    }
    list_item prefix, backend;
    // Without a "/" route there is no fallback, so a path that merely begins with the same letters
    // finds nothing.
    EXPECT_EQ(find_proxy_route("/api=http://a:1", "/apix", &prefix, &backend), 0);
    // An entry without "=" names no backend and is not a route, even when the path equals it.
    EXPECT_EQ(find_proxy_route("/api", "/api", &prefix, &backend), 0);
    EXPECT_EQ(find_proxy_route(nullptr, "/api", &prefix, &backend), 0);
}

// A missing port becomes 80 for http and 443 for https. Trailing slashes are cut from the base, so
// "/v1//" becomes "/v1" and "/" becomes empty. Ports outside 1 to 65535, an empty host, user
// names, blanks, queries and other schemes are refused.
TEST(ProxyRoutes, BackendUrls) {
    struct {
        const char *text;
        int ok, tls;
        const char *host;
        int port;
        const char *base;
    } cases[] = {
        {"http://127.0.0.1:3000", 1, 0, "127.0.0.1", 3000, ""},
        {"http://localhost", 1, 0, "localhost", 80, ""},
        {"https://api.test", 1, 1, "api.test", 443, ""},
        {"http://h:8080/v1", 1, 0, "h", 8080, "/v1"},
        {"http://h:8080/v1//", 1, 0, "h", 8080, "/v1"},
        {"http://h:8080/", 1, 0, "h", 8080, ""},
        {"http://h:0", 0, 0, "", 0, ""},
        {"http://h:65536", 0, 0, "", 0, ""},
        {"http://h:12x", 0, 0, "", 0, ""},
        {"http://:80", 0, 0, "", 0, ""},
        {"http://user@h", 0, 0, "", 0, ""},
        {"http://h/a b", 0, 0, "", 0, ""},
        {"http://h/a?b", 0, 0, "", 0, ""},
        {"ftp://h", 0, 0, "", 0, ""},
        {"http://", 0, 0, "", 0, ""},
    };
    for (const auto &c : cases) {
        backend_url url;
        ASSERT_EQ(parse_backend_url(slice(c.text), &url), c.ok) << c.text;
        // The fields of a refused URL are not looked at, so the zeros and empty strings in those
        // rows are filler.
        if (!c.ok) continue;
        EXPECT_EQ(url.tls, c.tls) << c.text;
        EXPECT_STREQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_STREQ(url.base, c.base) << c.text;
    }
}

// A header is dropped either because its name is on the fixed list or because the Connection
// header names it. Both comparisons ignore case and take whole names, so "X-Drop" in Connection
// does not drop "X-Dropped".
TEST(ProxyHeaders, HopByHop) {
    struct {
        const char *name;
        const char *connection;
        int hop;
    } cases[] = {
        {"Connection", nullptr, 1},
        {"keep-alive", nullptr, 1},
        {"Transfer-Encoding", nullptr, 1},
        {"TE", nullptr, 1},
        {"Upgrade", nullptr, 1},
        {"Proxy-Authorization", nullptr, 1},
        {"Content-Type", nullptr, 0},
        {"X-Drop", "close, X-Drop", 1},
        {"x-drop", "close,X-Drop", 1},
        {"X-Dropped", "X-Drop", 0},
        {"X-Keep", "close", 0},
        {"Cookie", "", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(is_hop_by_hop(c.name, c.connection), c.hop) << c.name;
    // This helper is checked on its own as well: it finds a token anywhere in a comma-separated
    // list, in any case.
    EXPECT_EQ(connection_lists("keep-alive, Upgrade", "upgrade"), 1);
    EXPECT_EQ(connection_lists("keep-alive", "upgrade"), 0);
}

TEST(ProxyHeaders, LocationBecomesTheServedOrigins) {
    // The backends differ in one respect at a time: a base path, the https scheme, and https with
    // its default port left out.
    backend_url plain, based, secure, secure_default;
    ASSERT_TRUE(parse_backend_url(slice("http://127.0.0.1:3000"), &plain));
    ASSERT_TRUE(parse_backend_url(slice("http://127.0.0.1:3000/v1"), &based));
    ASSERT_TRUE(parse_backend_url(slice("https://localhost:8443"), &secure));
    ASSERT_TRUE(parse_backend_url(slice("https://localhost"), &secure_default));
    const char *origin = "https://192.168.1.5:8443";
    struct {
        const backend_url *url;
        const char *prefix;
        const char *value;
        const char *expected;
    } cases[] = {
        {&plain, "/api", "http://127.0.0.1:3000/api/x?y=1", "https://192.168.1.5:8443/api/x?y=1"},
        {&plain, "/api", "http://localhost:3000/login", "https://192.168.1.5:8443/login"},
        {&plain, "/api", "HTTP://LOCALHOST:3000", "https://192.168.1.5:8443"},
        {&plain, "/api", "http://127.0.0.1:30000/x", "http://127.0.0.1:30000/x"},
        {&plain, "/api", "http://other.test/x", "http://other.test/x"},
        {&plain, "/api", "/relative/path", "/relative/path"},
        {&based, "/api", "http://127.0.0.1:3000/v1/items", "https://192.168.1.5:8443/api/items"},
        {&based, "/api", "/v1/items?q", "/api/items?q"},
        {&based, "/api", "/v10/items", "/v10/items"},
        {&based, "/api", "/v1", "/api"},
        // An https backend's origin has its own scheme and default port.
        {&secure, "/api", "https://localhost:8443/api/x", "https://192.168.1.5:8443/api/x"},
        {&secure, "/api", "https://127.0.0.1:8443/", "https://192.168.1.5:8443/"},
        {&secure, "/api", "http://localhost:8443/x", "http://localhost:8443/x"},
        {&secure_default, "/api", "https://localhost/x", "https://192.168.1.5:8443/x"},
        {&secure_default, "/api", "https://localhost:443/x", "https://192.168.1.5:8443/x"},
        {&secure_default, "/api", "http://localhost/x", "http://localhost/x"},
    };
    for (const auto &c : cases) {
        char out[256];
        size_t n = rewrite_location(c.value, c.url, slice(c.prefix), origin, out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.value;
        EXPECT_EQ(n, strlen(c.expected));
    }
}

// Domain is removed as an attribute, in any case and with blanks around "=". The first pair is the
// cookie's own name and value, so a cookie called "domain" survives, as do a path containing the
// word and the longer name "Domainish". Empty attributes, as in "sid=1;;", pass through unchanged.
TEST(ProxyHeaders, CookieLosesItsDomain) {
    struct {
        const char *value;
        const char *expected;
    } cases[] = {
        {"sid=1; Domain=127.0.0.1; Path=/; HttpOnly", "sid=1; Path=/; HttpOnly"},
        {"sid=1;domain=.example.test", "sid=1"},
        {"sid=1; DOMAIN = x; Secure", "sid=1; Secure"},
        {"sid=1; Path=/domain", "sid=1; Path=/domain"},
        {"domain=1; Path=/", "domain=1; Path=/"},
        {"sid=1; Domainish=x", "sid=1; Domainish=x"},
        {"sid=1", "sid=1"},
        {"sid=1;;", "sid=1;;"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[128];
        drop_cookie_domain(c.value, out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.value;
    }
}

}  // namespace

// Text that does not read as an IPv4 address gives -1, which equals neither expected answer, so a
// bad row cannot pass as "not this machine".
static int is_this_machine_text(const char *text) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1) return -1;
    return is_this_machine(&address);
}

TEST(ProxyBackends, ThisMachineIsLoopbackOrAnInterfaceAddress) {
    struct {
        const char *address;
        int expected;
    } cases[] = {
        {"127.0.0.1", 1}, {"127.200.3.4", 1}, {"128.0.0.1", 0}, {"192.0.2.10", 0}, {"0.0.0.0", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(is_this_machine_text(c.address), c.expected) << c.address;
    // Every address of an interface is this machine's.
    interface_address list[16];
    // The array and the count must agree at 16. If no address is reported, the loop does not run
    // and this part checks nothing.
    int n = platform_interface_addresses(list, 16);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(is_this_machine_text(list[i].address), 1) << list[i].address;
}
