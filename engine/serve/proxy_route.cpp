// What the proxy routes say, and the header rewrites that stay true to
// them: pure text work, with no socket in sight.
#include "serve/proxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/context.h"
#include "core/logging.h"

// A prefix matches a path when the path continues with '/', '?' or ends.
static int prefix_matches(list_item prefix, const char *path) {
    // An empty prefix matches nothing. Once strncmp finds prefix.len equal bytes, the path is at
    // least that long, so reading path[prefix.len] stays within it or lands on its terminator.
    if (prefix.len <= 0 || strncmp(path, prefix.ptr, (size_t)prefix.len) != 0) return 0;
    char next = path[prefix.len];
    // A prefix that itself ends in '/' already stops on a component boundary: "/api/" takes
    // "/api/x" although the next byte is 'x', but it does not take "/api".
    return next == '\0' || next == '/' || next == '?' || prefix.ptr[prefix.len - 1] == '/';
}

int find_proxy_route(const char *routes, const char *path, list_item *prefix, list_item *backend) {
    int best = -1;
    list_item item, value;
    while ((routes = next_list_item(routes, &item, &value)) != nullptr) {
        // Only a strictly longer prefix replaces the one found, so the order of routes matters
        // just for equal prefixes, where the first stays. For "/api/v2/x", "/api" (4) gives way to
        // "/api/v2" (7). An item without a value is passed over.
        if (value.ptr && item.len > best && prefix_matches(item, path)) {
            best = item.len;
            *prefix = item;
            *backend = value;
        }
    }
    return best >= 0;
}

int parse_backend_url(list_item text, backend_url *out) {
    memset(out, 0, sizeof *out);
    // The slice is kept, not its bytes: the option's text must outlive *out.
    out->text = text;
    const char *at = text.ptr, *end = text.ptr + text.len;
    if (text.len > 7 && strncmp(at, "http://", 7) == 0) {
        at += 7;
    } else if (text.len > 8 && strncmp(at, "https://", 8) == 0) {
        at += 8;
        out->tls = 1;
    } else {
        return 0;
    }
    const char *slash = static_cast<const char *>(memchr(at, '/', (size_t)(end - at)));
    const char *authority_end = slash ? slash : end;
    const char *colon = static_cast<const char *>(memchr(at, ':', (size_t)(authority_end - at)));
    const char *host_end = colon ? colon : authority_end;
    if (host_end == at || host_end - at > PROXY_HOST_MAX) return 0;
    // Only letters, digits, '.' and '-' pass, which also refuses user names ("u@h") and bracketed
    // IPv6 addresses.
    for (const char *c = at; c < host_end; c++) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '.' || *c == '-'))
            return 0;
    }
    memcpy(out->host, at, (size_t)(host_end - at));
    // Without a colon the scheme decides the port, 443 or 80. A port given as 0 is refused just
    // below.
    out->port = colon ? plain_decimal(colon + 1, authority_end, 65535) : (out->tls ? 443 : 80);
    if (out->port <= 0) return 0;
    // Trailing slashes are cut so that the base can be compared and joined on whole components:
    // "/app/" becomes "/app", and a lone "/" becomes the empty base.
    const char *base_end = end;
    while (slash && base_end > slash && base_end[-1] == '/') base_end--;
    if (slash && base_end - slash > PROXY_BASE_MAX) return 0;
    if (slash) memcpy(out->base, slash, (size_t)(base_end - slash));
    // The memset above left the base terminated. Spaces, control bytes, '?' and '#' are refused,
    // so the base is a plain path and nothing else.
    for (const char *c = out->base; *c; c++) {
        if ((unsigned char)*c <= ' ' || *c == '?' || *c == '#' || *c == 127) return 0;
    }
    return 1;
}

// A name that cannot be resolved counts as elsewhere, so check_proxy_routes refuses such an https
// backend unless remote ones are allowed.
static int backend_on_this_machine(const backend_url *backend) {
    sockaddr_in address;
    return resolve_backend(backend, &address) && is_this_machine(&address);
}

int check_proxy_routes(server_context *server) {
    const char *routes = get_option(server, PROXY_ROUTES);
    list_item item, value;
    backend_url backend;
    while ((routes = next_list_item(routes, &item, &value)) != nullptr) {
        if (item.len < 1 || item.ptr[0] != '/' || !value.ptr ||
            !parse_backend_url(value, &backend)) {
            // The text logged runs from the prefix to the end of the URL as one piece, which
            // relies on both slices lying in the same string; without a value only the item is
            // shown.
            log_error(placeholder_connection(server),
                      "proxy_routes: \"%.*s\" is not /PREFIX=http://HOST[:PORT][/PATH]",
                      (int)(value.ptr ? value.ptr + value.len - item.ptr : item.len), item.ptr);
            return 0;
        }
        // The tests go from cheap to costly: the name is looked up only for an https backend while
        // remote ones are not allowed.
        if (backend.tls && !option_flag(server, PROXY_REMOTE_BACKENDS) &&
            !backend_on_this_machine(&backend)) {
            log_error(placeholder_connection(server),
                      "proxy_routes: the https backend %.*s is not on this machine; allow "
                      "backends elsewhere with proxy_remote_backends=yes (-proxy-remote=on)",
                      value.len, value.ptr);
            return 0;
        }
    }
    return 1;
}

int proxy_routes_use_tls(const server_context *server) {
    const char *routes = get_option(server, PROXY_ROUTES);
    list_item item, value;
    backend_url backend;
    while ((routes = next_list_item(routes, &item, &value)) != nullptr) {
        if (value.ptr && parse_backend_url(value, &backend) && backend.tls) return 1;
    }
    return 0;
}

int is_proxied_path(const server_context *server, const char *path) {
    const char *routes = get_option(server, PROXY_ROUTES);
    list_item prefix, backend;
    return routes && path && find_proxy_route(routes, path, &prefix, &backend);
}

int connection_lists(const char *list, const char *name) {
    size_t n = strlen(name);
    for (const char *at = list; at && *at;) {
        while (*at == ' ' || *at == '\t' || *at == ',') at++;
        const char *end = at;
        while (*end && *end != ',' && *end != ' ' && *end != '\t') end++;
        // Whole names are compared, so "close" is not found in "closed". After trailing separators
        // the piece is empty and equals no real name.
        if ((size_t)(end - at) == n && ascii_ncasecmp(at, name, n) == 0) return 1;
        at = end;
    }
    return 0;
}

int is_hop_by_hop(const char *name, const char *connection_value) {
    static const char *const fixed[] = {"Connection",
                                        "Keep-Alive",
                                        "Proxy-Connection",
                                        "TE",
                                        "Trailer",
                                        "Transfer-Encoding",
                                        "Upgrade",
                                        "Proxy-Authenticate",
                                        "Proxy-Authorization"};
    for (const char *f : fixed) {
        if (ascii_casecmp(name, f) == 0) return 1;
    }
    return connection_value && connection_lists(connection_value, name);
}

// How many bytes of value are the backend's origin ("http://host:port"),
// also in its other loopback spellings; 0 when it does not start with it.
static size_t backend_origin_length(const char *value, const backend_url *backend) {
    static const char *const loopback[] = {"127.0.0.1", "localhost"};
    const char *hosts[3] = {backend->host, nullptr, nullptr};
    // A backend on loopback may name itself either way in a redirect, so both spellings are tried
    // besides the configured host.
    int loop =
        strcmp(backend->host, "127.0.0.1") == 0 || ascii_casecmp(backend->host, "localhost") == 0;
    if (loop) hosts[1] = loopback[0], hosts[2] = loopback[1];
    for (const char *host : hosts) {
        if (!host) continue;
        char origin[PROXY_HOST_MAX + 32];
        const char *scheme = backend->tls ? "https" : "http";
        for (int with_port = 1; with_port >= 0; with_port--) {
            if (with_port)
                snprintf(origin, sizeof origin, "%s://%s:%d", scheme, host, backend->port);
            else if (backend->port == (backend->tls ? 443 : 80))
                snprintf(origin, sizeof origin, "%s://%s", scheme, host);
            else
                continue;
            size_t n = strlen(origin);
            if (ascii_ncasecmp(value, origin, n) == 0 &&
                (value[n] == '\0' || value[n] == '/' || value[n] == '?' || value[n] == '#'))
                return n;
        }
    }
    return 0;
}

size_t rewrite_location(const char *value, const backend_url *backend, list_item prefix,
                        const char *origin, char *out, size_t size) {
    append_buffer b;
    append_start(&b, out, size);
    size_t skip = backend_origin_length(value, backend);
    if (skip) append_text(&b, origin);
    const char *path = value + skip;
    size_t base = strlen(backend->base);
    if ((skip || path[0] == '/') && base > 0 && strncmp(path, backend->base, base) == 0 &&
        (path[base] == '\0' || path[base] == '/' || path[base] == '?' || path[base] == '#')) {
        append_bytes(&b, prefix.ptr, (size_t)prefix.len);
        path += base;
    }
    append_text(&b, path);
    return b.length;
}

size_t drop_cookie_domain(const char *value, char *out, size_t size) {
    append_buffer b;
    append_start(&b, out, size);
    const char *at = value;
    while (*at) {
        // Each piece after the first starts with its ';'.
        const char *semi = strchr(at == value ? at : at + 1, ';');
        const char *end = semi ? semi : at + strlen(at);
        const char *name = at == value ? at : at + 1;
        while (name < end && (*name == ' ' || *name == '\t')) name++;
        // The first piece is the cookie's own name and value, so a cookie called "domain" is kept.
        // The byte after the six letters must end the name: "domainx=1" is no Domain attribute.
        int domain = at != value && end - name >= 6 && ascii_ncasecmp(name, "domain", 6) == 0 &&
                     (name + 6 == end || name[6] == '=' || name[6] == ' ');
        // A dropped piece takes its leading ';' along, so the rest joins cleanly: "a=1; Domain=h;
        // Path=/" gives "a=1; Path=/".
        if (!domain) append_bytes(&b, at, (size_t)(end - at));
        at = end;
    }
    return b.length;
}
