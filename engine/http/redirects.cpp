// The redirects the engine makes of its own: to the TLS port, and a
// folder's uri to the same with its slash.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http/redirects.h"
#include "core/context.h"
#include "http/host_check.h"
#include "http/output.h"
#include "core/text.h"

int first_tls_listener(const server_context *server) {
    for (int i = 0; i < server->num_listeners; i++) {
        if (server->listeners[i].is_tls) return i;
    }
    return -1;
}

// Every printable byte but the blank, quotes and what a client would read as
// syntax (%, ?, #, backslash), so the header line holds and the target names
// this path.
static const percent_rule location_rule = {"!$&()*+,-./:;<=>@[]^_`{|}~", 1};

void encode_location_path(const char *src, char *dst, size_t dst_size) {
    percent_encode(src, strlen(src), &location_rule, dst, dst_size, nullptr);
}

// A query is passed on as it came, its own escapes kept; only bytes that
// the URI grammar does not allow in a query (a '#' would start a fragment)
// are escaped.
static const percent_rule query_rule = {"!$%&'()*+,-./:;=?@_~", 1};

// What both redirects send: the request's path made fit for a Location
// header, then `after_path`, then its query when it had one. On the heap;
// null when out of memory.
static char *location_of(const request_record *request, const char *after_path) {
    const char *query = request->query;
    size_t path_size = strlen(request->uri) * 3 + 1;
    size_t after_length = strlen(after_path);
    size_t query_size = query != nullptr ? strlen(query) * 3 + 1 : 0;
    char *location = (char *)malloc(path_size + after_length + 1 + query_size);
    if (location == nullptr) return nullptr;
    encode_location_path(request->uri, location, path_size);
    size_t used = strlen(location);
    memcpy(location + used, after_path, after_length + 1);
    used += after_length;
    if (query != nullptr) {
        location[used++] = '?';
        percent_encode(query, strlen(query), &query_rule, location + used, query_size, nullptr);
    }
    return location;
}

// A plain request on a TLS port for one of these paths is answered in plain
// rather than sent to https: what a client must fetch before it can trust
// the port's certificate.
int is_plain_on_tls_port(const connection *conn) {
    const char *uri = conn->request.uri;
    size_t length = uri ? strlen(uri) : 0;
    const char *list = get_option(conn->server, TLS_PLAIN_URIS);
    list_item item, value;
    while ((list = next_list_item(list, &item, &value)) != nullptr) {
        if ((size_t)item.len == length && memcmp(item.ptr, uri, length) == 0) return 1;
    }
    return 0;
}

// A bodiless redirect to `origin` (empty: this one) and the request's own
// path with `after_path`, its query kept.
static void send_redirect(connection *conn, int status, const char *reason, const char *origin,
                          const char *after_path) {
    char *location = location_of(&conn->request, after_path);
    if (location == nullptr) {
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
        return;
    }
    response_head head;
    start_response_head(&head, status, reason);
    add_head_line(&head, "Location: %s%s", origin, location);
    add_length_line(&head, 0);
    send_response_head(conn, &head);
    free(location);
}

// The host a redirect may name: the request's only when it is this
// machine's (a Host of any other name would send the browser elsewhere);
// otherwise the address the client reached.
static void redirect_host(connection *conn, char host[HOST_TEXT_MAX]) {
    host_kind kind = judge_host(conn, 1, host);
    if (kind == HOST_OWN_NAME || kind == HOST_OWN_ADDRESS) return;
    learn_local_address(conn);
    inet_ntop(AF_INET, &conn->peer.local_address.sin_addr, host, HOST_TEXT_MAX);
}

// 307 keeps the method and the body: a form posted to http:// is posted
// again to https://, not turned into a GET.
void redirect_to_tls_listener(connection *conn, int index) {
    char host[HOST_TEXT_MAX];
    redirect_host(conn, host);
    int port = ntohs(conn->server->listeners[index].local_address.sin_port);
    char origin[HOST_TEXT_MAX + 16];
    snprintf(origin, sizeof origin, "https://%s:%d", host, port);
    send_redirect(conn, 307, "Temporary Redirect", origin, "");
}

// The folder's own URI keeps the query: a form's or a link's parameters are
// meant for the folder's page as much as for the name without its slash.
void redirect_to_folder(connection *conn) {
    send_redirect(conn, 301, "Moved Permanently", "", "/");
}
