// A page on any web site can point a name of its own at 127.0.0.1 and then
// read this server through the visitor's browser, as the same origin. The
// browser still sends that name as the Host, so a server that answers only
// its own names and addresses is out of the page's reach. An address given
// as Host cannot come from such a page: its origin would be the address.
#include "http/host_check.h"

#include <stdio.h>
#include <string.h>

#include "core/internal.h"
#include "http/output.h"
#include "core/text.h"

static int is_digits(const char *p, const char *end) {
    if (p == end) return 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return 0;
    }
    return 1;
}

// The host part of "host[:port]" or "[v6][:port]", in lower case; 0 when
// the value is no such thing.
static int split_host(const char *value, char host[HOST_TEXT_MAX]) {
    const char *end = value + strlen(value);
    const char *cut = end;
    if (value[0] == '[') {
        const char *close = strchr(value, ']');
        if (!close) return 0;
        cut = close + 1;
        if (cut != end && (*cut != ':' || !is_digits(cut + 1, end))) return 0;
    } else {
        const char *colon = strchr(value, ':');
        if (colon && !is_digits(colon + 1, end)) return 0;
        if (colon) cut = colon;
    }
    size_t length = (size_t)(cut - value);
    if (length == 0 || length >= HOST_TEXT_MAX) return 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)value[i];
        if (c <= 0x20 || c >= 0x7f) return 0;
        host[i] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    // "localhost." is localhost: a name with the root's dot is the same name.
    if (length > 1 && host[length - 1] == '.' && host[0] != '[') length--;
    host[length] = 0;
    return 1;
}

static int is_address(const char *host) {
    unsigned char bytes[16];
    if (host[0] != '[') return inet_pton(AF_INET, host, bytes) == 1;
    char inner[HOST_TEXT_MAX];
    size_t length = strlen(host);
    if (length < 3 || host[length - 1] != ']') return 0;
    snprintf(inner, sizeof inner, "%.*s", (int)(length - 2), host + 1);
    return inet_pton(AF_INET6, inner, bytes) == 1;
}

static int in_name_list(const char *host, const char *names) {
    size_t length = strlen(host);
    for (const char *p = names; p && *p;) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        if (n == length && ascii_ncasecmp(p, host, n) == 0) return 1;
        p = comma ? comma + 1 : nullptr;
    }
    return 0;
}

static int is_machine_name(const char *host, const char *machine) {
    size_t n = machine ? strlen(machine) : 0;
    if (n == 0 || ascii_ncasecmp(host, machine, n) != 0) return 0;
    return host[n] == 0 || ascii_casecmp(host + n, ".local") == 0;
}

// Browsers resolve localhost and every name under it to this machine
// themselves, so no other site can stand behind such a name.
static int is_localhost_name(const char *host) {
    size_t n = strlen(host);
    return strcmp(host, "localhost") == 0 || (n > 10 && strcmp(host + n - 10, ".localhost") == 0);
}

host_kind judge_host_text(const char *value, const char *extra_names, const char *machine_name,
                          char host[HOST_TEXT_MAX]) {
    host[0] = 0;
    if (!value || !split_host(value, host)) {
        host[0] = 0;
        return HOST_MISSING;
    }
    if (is_address(host)) return HOST_ADDRESS;
    if (is_localhost_name(host) || is_machine_name(host, machine_name) ||
        in_name_list(host, extra_names))
        return HOST_OWN_NAME;
    return HOST_FOREIGN;
}

static int is_loopback_text(const char *host) {
    return strncmp(host, "127.", 4) == 0 || strcmp(host, "[::1]") == 0;
}

int is_interface_address(const char *text) {
    enum { MAX_INTERFACE_ADDRESSES = 64 };
    interface_address list[MAX_INTERFACE_ADDRESSES];
    int n = platform_interface_addresses(list, MAX_INTERFACE_ADDRESSES);
    for (int i = 0; i < n; i++) {
        if (strcmp(list[i].address, text) == 0) return 1;
    }
    return 0;
}

// The address the client reached, and every address of an interface.
static int is_own_address(connection *conn, const char *host) {
    if (is_loopback_text(host)) return 1;
    char reached[INET_ADDRSTRLEN] = "";
    learn_local_address(conn);
    inet_ntop(AF_INET, &conn->peer.local_address.sin_addr, reached, sizeof reached);
    return strcmp(reached, host) == 0 || is_interface_address(host);
}

host_kind judge_host(connection *conn, int ask_owner, char host[HOST_TEXT_MAX]) {
    const char *value = find_header_value(&conn->request, "Host");
    const char *extra = get_option(conn->server, ALLOWED_HOSTS);
    // Most requests name an address or localhost; the machine's name (a
    // system call, and it may change while the server runs) is asked only
    // for a name that is none of those.
    host_kind kind = judge_host_text(value, extra, "", host);
    if (kind == HOST_FOREIGN) {
        char machine[HOST_TEXT_MAX] = "";
        if (gethostname(machine, sizeof machine - 1) != 0) machine[0] = 0;
        if (is_machine_name(host, machine)) kind = HOST_OWN_NAME;
    }
    if (kind == HOST_ADDRESS && ask_owner && is_own_address(conn, host)) return HOST_OWN_ADDRESS;
    return kind;
}

int refuse_foreign_host(connection *conn) {
    if (get_option(conn->server, ALLOWED_HOSTS) == nullptr) return 0;
    char host[HOST_TEXT_MAX];
    if (judge_host(conn, 0, host) != HOST_FOREIGN) return 0;
    send_error_page(conn, 421, "Misdirected Request", "%s",
                    "This server answers only requests for its own names and addresses.");
    return 1;
}

// Asked only by the answers that need it (a redirect without a usable Host,
// a Destination naming this server), not for every connection.
void learn_local_address(connection *conn) {
    socklen_t length = sizeof conn->peer.local_address;
    getsockname(conn->peer.sock, reinterpret_cast<sockaddr *>(&conn->peer.local_address), &length);
}
