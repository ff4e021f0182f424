// Request dispatch: from a parsed request to exactly one response.
#include <stdlib.h>
#include <string.h>

#include "server/dispatch.h"
#include "http/request_body.h"
#include "serve/path_mapping.h"
#include "http/redirects.h"
#include "http/host_check.h"
#include "net/throttle.h"
#include "serve/proxy.h"
#include "reload/reload_script.h"
#include "core/internal.h"
#include "http/answer_headers.h"
#include "auth/digest.h"
#include "serve/fallback.h"
#include "core/file_access.h"
#include "serve/listing.h"
#include "reload/live_reload.h"
#include "http/output.h"
#include "serve/precompressed.h"
#include "auth/secrets.h"
#include "dav/write_gate.h"
#include "serve/static_files.h"
#include "core/context.h"
#include "core/text.h"
#include "dav/webdav.h"
#include "dav/webdav_conditions.h"
#include "dav/webdav_copy.h"
#include "dav/webdav_dead_props.h"
#include "dav/webdav_delete.h"
#include "dav/webdav_lock.h"
#include "dav/webdav_mkcol.h"
#include "dav/webdav_propfind.h"
#include "dav/webdav_proppatch.h"
#include "dav/webdav_put.h"
#include "core/methods.h"

// Seconds a browser may reuse a preflight's yes: short, as a test server's
// switches change between runs.
enum { PREFLIGHT_MAX_AGE = 600 };

int is_put_or_delete(const connection *conn) {
    const char *method = conn->request.method;
    return method != nullptr && (strcmp(method, "PUT") == 0 || strcmp(method, "DELETE") == 0);
}

static void send_not_found(connection *conn) {
    send_error_page(conn, 404, "Not Found", "%s", "File not found");
}

// Splits off the query, then decodes and cleans the path in place. The
// target as it arrived is kept first: Digest checks compare against it.
static void prepare_uri(connection *conn) {
    request_record *request = &conn->request;
    if (conn->raw_target != nullptr)
        bounded_copy(conn->raw_target, REQUEST_BUFFER_SIZE, request->uri);
    char *mark = strchr(request->uri, '?');
    request->query = nullptr;
    if (mark != nullptr) {
        *mark = '\0';
        request->query = mark + 1;
    }
    int length = (int)strlen(request->uri);
    decode_url_escapes(request->uri, length, request->uri, length + 1, 0);
    clean_uri_path(request->uri);
}

// Whether writes can happen at all: the writers' file is set and opens.
static int writes_possible(connection *conn) {
    const char *file = get_option(conn->server, PUT_DELETE_AUTH_FILE);
    if (file == nullptr) return 0;
    file_info probe;
    memset(&probe, 0, sizeof probe);
    if (!open_file_content(conn, file, "r", &probe)) return 0;
    if (probe.stream != nullptr) fclose(probe.stream);
    return 1;
}

static int put_delete_gate_passes(connection *conn) {
    return writes_possible(conn) && put_delete_authorized(conn) == 1;
}

// The methods that change the served tree, each with its handler. They all
// meet the gate of put_delete_auth_file; COPY and MOVE read their source as
// well, so the source's own password file has been asked first. What the
// method does to its own path decides which gate that path meets: a write
// (PUT, MKCOL), a removal (DELETE, and MOVE, which takes the source away)
// or only a read (COPY, PROPPATCH), which may not reach a secret file.
enum path_use { PATH_WRITTEN, PATH_REMOVED, PATH_READ };

struct write_method {
    const char *name;
    int reads_source;
    path_use use;
    lock_reach reach;  // what of the path the write changes, for the locks
    void (*handler)(connection *conn, char *path, file_info *info);
};

static void put_handler(connection *conn, char *path, file_info *) {
    handle_put_request(conn, path);
}
static void delete_handler(connection *conn, char *path, file_info *) {
    handle_delete_request(conn, path);
}
static void mkcol_handler(connection *conn, char *path, file_info *) {
    handle_mkcol_request(conn, path);
}
static void proppatch_handler(connection *conn, char *path, file_info *info) {
    handle_proppatch_request(conn, path, info);
}
static void copy_handler(connection *conn, char *path, file_info *info) {
    handle_copy_move_request(conn, path, info, 0);
}
static void move_handler(connection *conn, char *path, file_info *info) {
    handle_copy_move_request(conn, path, info, 1);
}

static void lock_handler(connection *conn, char *path, file_info *info) {
    handle_lock_request(conn, path, info);
}
static void unlock_handler(connection *conn, char *, file_info *) { handle_unlock_request(conn); }

static const write_method write_methods[] = {
    {"PUT", 0, PATH_WRITTEN, LOCK_REACH_SELF, put_handler},
    {"DELETE", 0, PATH_REMOVED, LOCK_REACH_TREE, delete_handler},
    {"MKCOL", 0, PATH_WRITTEN, LOCK_REACH_SELF, mkcol_handler},
    {"PROPPATCH", 0, PATH_READ, LOCK_REACH_SELF, proppatch_handler},
    {"COPY", 1, PATH_READ, LOCK_REACH_NONE, copy_handler},
    {"MOVE", 1, PATH_REMOVED, LOCK_REACH_TREE, move_handler},
    {"LOCK", 0, PATH_WRITTEN, LOCK_REACH_NONE, lock_handler},
    {"UNLOCK", 0, PATH_READ, LOCK_REACH_NONE, unlock_handler},
};

static const write_method *write_method_of(const connection *conn) {
    const char *method = conn->request.method;
    if (method == nullptr) return nullptr;
    for (const write_method &m : write_methods) {
        if (strcmp(method, m.name) == 0) return &m;
    }
    return nullptr;
}

static void judge_write(connection *conn, const write_method *method, char *path, file_info *info,
                        int path_fits, list_item folder) {
    int exists = info->memory != nullptr || info->modified != 0;
    if (!put_delete_gate_passes(conn)) {
        send_digest_challenge(conn);
    } else if (!path_fits || path_has_denied_component(conn, conn->request.uri) ||
               (method->use == PATH_READ && exists && is_secret_file(conn, path, info))) {
        close_if_body_unread(conn);
        send_not_found(conn);
    } else if (method->use != PATH_READ &&
               refuse_write_target(conn, path, folder, method->use == PATH_REMOVED)) {
        return;
    } else if (refuse_failed_conditions(conn, info) ||
               refuse_by_locks(conn, conn->request.uri, info, method->reach)) {
        return;
    } else {
        conn->write_folder = folder.ptr;
        conn->write_folder_length = folder.len;
        method->handler(conn, path, info);
    }
}

static void serve_write(connection *conn, const write_method *method, char *path, file_info *info,
                        int path_fits, list_item folder) {
    judge_write(conn, method, path, info, path_fits, folder);
    int status = conn->response_status;
    if (status == 401 || status == 403) read_away_refused_body(conn);
    if (method->use == PATH_REMOVED && status >= 200 && status < 300) {
        forget_locks_below(conn, conn->request.uri);
        // A MOVE has taken its properties along already.
        forget_dead_props_below(conn, conn->request.uri);
    }
}

static int ends_with_slash(const char *text) {
    size_t length = strlen(text);
    return length > 0 && text[length - 1] == '/';
}

static int listing_enabled(connection *conn) {
    return option_flag(conn->server, ENABLE_DIRECTORY_LISTING);
}

static void serve_file(connection *conn, char *path, file_info *info) {
    choose_precompressed(conn, path, info);
    if (check_not_modified(conn, path, info)) {
        send_not_modified(conn, path, info);
    } else {
        serve_static_file(conn, path, info);
    }
}

// GET, HEAD, POST and PROPFIND on what the path names. POST is answered as
// GET: a file server has nothing to post to, and a page that posts to
// itself still loads.
// A deep link into a single-page application's routes: the application's
// page, as if it had been asked for, behind its own folder's password.
static void serve_fallback_file(connection *conn, char *path, file_info *info) {
    if (!map_fallback_file(conn, path, info)) {
        send_not_found(conn);
    } else if (!request_is_authorized(conn, path, info->is_directory)) {
        send_digest_challenge(conn);
    } else {
        serve_file(conn, path, info);
    }
}

static void serve_existing_path(connection *conn, char *path, file_info *info) {
    int exists = info->memory != nullptr || info->modified != 0;
    if (is_hidden_path(conn, path) || path_has_denied_component(conn, conn->request.uri) ||
        (exists && is_secret_file(conn, path, info))) {
        send_not_found(conn);
    } else if (!exists) {
        if (fallback_applies(conn))
            serve_fallback_file(conn, path, info);
        else
            send_not_found(conn);
    } else if (conn->request.method != nullptr && strcmp(conn->request.method, "PROPFIND") == 0) {
        // Answered where it was asked: file managers strip the slash and
        // do not follow a redirect of a PROPFIND.
        handle_propfind_request(conn, info, path);
    } else if (info->is_directory && !ends_with_slash(conn->request.uri)) {
        redirect_to_folder(conn);
    } else if (!info->is_directory) {
        serve_file(conn, path, info);
    } else if (find_index_file(conn, path, info)) {
        if (is_hidden_path(conn, path) || is_secret_file(conn, path, info)) {
            send_not_found(conn);
        } else {
            serve_file(conn, path, info);
        }
    } else if (!listing_enabled(conn)) {
        send_error_page(conn, 403, "Directory Listing Denied", "Directory listing denied");
    } else {
        send_folder_listing(conn, path);
        // A large folder's entries took much memory that the allocator
        // would otherwise keep in this thread's arena after they are freed.
        platform_release_free_memory();
    }
}

// The same answer for every path, existing or not; "DAV: 1, 2" says that
// locks are offered too.
static void send_options_answer(connection *conn) {
    response_head head;
    start_response_head(&head, 200, "OK");
    add_head_line(&head, "Allow: %s", allowed_methods(conn->server));
    add_head_line(&head, "DAV: 1, 2");
    add_length_line(&head, 0);
    send_response_head(conn, &head);
}

// A browser asks this before a cross-origin request that a plain form could
// not send (a JSON body, a header of the page's own); without a yes, the
// page never gets to send it.
static int is_cors_preflight(connection *conn) {
    const request_record *request = &conn->request;
    return conn->server->cors_enabled.load(std::memory_order_relaxed) &&
           find_header_value(request, "Origin") != nullptr &&
           find_header_value(request, "Access-Control-Request-Method") != nullptr;
}

// Only a list of header names is given back: anything else in it could
// put bytes of the client's choosing into the answer.
static int is_header_name_list(const char *text) {
    for (const char *p = text; *p != '\0'; p++) {
        if (*p != ',' && *p != ' ' && *p != '\t' && !is_token(p, 1)) return 0;
    }
    return 1;
}

// The methods this server answers, and a yes to every header asked for.
// Its Origin line is the one every answer carries; no body, so the length
// is stated.
static void send_preflight_answer(connection *conn) {
    const char *asked = find_header_value(&conn->request, "Access-Control-Request-Headers");
    response_head head;
    start_response_head(&head, 204, "No Content");
    add_head_line(&head, "Access-Control-Allow-Methods: %s", allowed_methods(conn->server));
    if (asked != nullptr && asked[0] != '\0' && is_header_name_list(asked))
        add_head_line(&head, "Access-Control-Allow-Headers: %s", asked);
    add_head_line(&head, "Access-Control-Max-Age: %d", PREFLIGHT_MAX_AGE);
    send_response_head(conn, &head);
}

int is_quick_request(connection *conn, int64_t limit) {
    premapped_request *ahead = conn->premapped;
    if (!ahead) return 0;
    ahead->valid = 0;
    request_record *r = &conn->request;
    if (!r->method || (strcmp(r->method, "GET") != 0 && strcmp(r->method, "HEAD") != 0)) return 0;
    if (!r->uri || r->uri[0] != '/' || !r->version) return 0;
    if (strcmp(r->version, "1.0") != 0 && strcmp(r->version, "1.1") != 0) return 0;
    const char *length = find_header_value(r, "Content-Length");
    if ((length && strcmp(length, "0") != 0) || find_header_value(r, "Transfer-Encoding") ||
        find_header_value(r, "Expect"))
        return 0;
    // The parts of a multipart answer go out one after the other, which a
    // front cannot leave to itself to finish: a worker sends them.
    const char *range = find_header_value(r, "Range");
    if (range && strchr(range, ',')) return 0;
    prepare_uri(conn);
    if (strcmp(r->uri, reload_events_uri) == 0 || is_proxied_path(conn->server, r->uri)) return 0;
    list_item folder;
    if (!map_uri_checked(conn, ahead->path, &ahead->info, &folder)) return 0;
    const file_info *info = &ahead->info;
    if (info->modified == 0 || info->is_directory || info->memory != nullptr || info->size > limit)
        return 0;
    ahead->valid = 1;
    ahead->fits = 1;
    ahead->folder = folder.ptr;
    ahead->folder_length = folder.len;
    return 1;
}

// The mapping is_quick_request made of this very request, once.
static int take_premapped(connection *conn, char *path, file_info *info, list_item *folder) {
    premapped_request *ahead = conn->premapped;
    if (!ahead || !ahead->valid) return -1;
    ahead->valid = 0;
    memcpy(path, ahead->path, sizeof ahead->path);
    *info = ahead->info;
    folder->ptr = ahead->folder;
    folder->len = ahead->folder_length;
    return ahead->fits;
}

void dispatch_request(connection *conn) {
    server_context *server = conn->server;
    char path[QV_PATH_MAX];
    file_info info;

    prepare_uri(conn);
    list_item folder;
    int path_fits = take_premapped(conn, path, &info, &folder);
    if (path_fits < 0) path_fits = map_uri_checked(conn, path, &info, &folder);
    conn->rate_limit = server->default_rate_limit;
    throttle_answer_start(conn);

    if (refuse_foreign_host(conn)) return;
    int tls_index;
    if (!conn->peer.is_tls && conn->peer.tls_redirect && !is_plain_on_tls_port(conn) &&
        (tls_index = first_tls_listener(server)) >= 0) {
        redirect_to_tls_listener(conn, tls_index);
        return;
    }
    const write_method *writer = write_method_of(conn);
    // A proxied request is read from its backend whatever its method: the
    // password of its path is asked as for a file.
    int proxied = is_proxied_path(server, conn->request.uri);
    if ((writer == nullptr || writer->reads_source || proxied) &&
        !request_is_authorized(conn, path, path_fits ? info.is_directory : -1)) {
        send_digest_challenge(conn);
        return;
    }
    if (server->hooks.request_start_hook != nullptr &&
        server->hooks.request_start_hook(conn) != QV_HOOK_DECLINED)
        return;

    if (answer_event_stream(conn)) return;
    if (proxied && answer_by_proxy(conn)) return;

    const char *method = conn->request.method != nullptr ? conn->request.method : "";
    if (strcmp(method, "OPTIONS") == 0 && is_cors_preflight(conn)) {
        send_preflight_answer(conn);
    } else if (strcmp(method, "OPTIONS") == 0 && writes_possible(conn) &&
               put_delete_authorized(conn) != 1) {
        // A WebDAV client asks OPTIONS as it mounts; challenged there, it
        // asks for the password before its first write rather than mount
        // without one and see every write fail (gio, Finder, Explorer).
        send_digest_challenge(conn);
    } else if (strcmp(method, "OPTIONS") == 0) {
        send_options_answer(conn);
    } else if (get_option(server, DOCUMENT_ROOT) == nullptr) {
        send_error_page(conn, 404, "Not Found", "Not Found");
    } else if (writer != nullptr) {
        serve_write(conn, writer, path, &info, path_fits, folder);
    } else {
        serve_existing_path(conn, path, &info);
    }
}
