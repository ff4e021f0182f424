// The proxy_routes option: requests under a path prefix are passed to a
// backend server, so that a page and its API share one origin.
#ifndef QV_PROXY_H
#define QV_PROXY_H

#include <stddef.h>

#include "core/internal.h"
#include "core/text.h"

enum { PROXY_HOST_MAX = 255, PROXY_BASE_MAX = 1023 };

// A backend as "http://HOST[:PORT][/BASE]".
struct backend_url {
    int tls;  // https
    char host[PROXY_HOST_MAX + 1];
    int port;
    char base[PROXY_BASE_MAX + 1];  // without a trailing slash; empty: none
    list_item text;                 // the URL as the option gives it
};

// The route whose prefix is the longest one to match `path` on whole
// components ("/api" matches "/api", "/api/x", not "/apix"); 1 with *prefix
// and *backend set, 0 when none does.
int find_proxy_route(const char *routes, const char *path, list_item *prefix, list_item *backend);
// 1 with *out filled when the slice is an http or https backend URL.
int parse_backend_url(list_item text, backend_url *out);
// At start: every route is "/PREFIX=URL", and an https backend is on this
// machine unless proxy_remote_backends allows others; 1, or 0 with the
// fault logged.
int check_proxy_routes(server_context *server);
// 1 when a route names an https backend.
int proxy_routes_use_tls(const server_context *server);
// The backend's address; 0 when its name is not known.
int resolve_backend(const backend_url *url, sockaddr_in *to);
// 1 for a loopback address or one of an interface of this machine.
int is_this_machine(const sockaddr_in *address);
// 1 when the request's path lies under a route: a front must not answer it
// from the folder.
int is_proxied_path(const server_context *server, const char *path);

// 1 when the comma-separated list (a Connection header) names `name`.
int connection_lists(const char *list, const char *name);
// A header that belongs to one connection and is not passed on: the fixed
// hop-by-hop names and those that `connection_value` (the Connection
// header, or null) lists.
int is_hop_by_hop(const char *name, const char *connection_value);
// A backend's Location as the client must see it: the backend's origin
// becomes `origin` (the served one) and its base path the route's prefix.
// The length written, always terminated.
size_t rewrite_location(const char *value, const backend_url *backend, list_item prefix,
                        const char *origin, char *out, size_t size);
// A Set-Cookie value without its Domain attribute, so that the cookie
// belongs to the served host. The length written, always terminated.
size_t drop_cookie_domain(const char *value, char *out, size_t size);

// Passes the request to its backend and its answer back; 1 when the
// request was under a route (answered, or refused with 400, 502 or 504).
int answer_by_proxy(connection *conn);

#endif
