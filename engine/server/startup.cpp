// Turning an option list into a running server, and stopping it again.
#include <new>
#include <string>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "server/startup.h"
#include "core/internal.h"
#include "net/access_list.h"
#include "http/answer_headers.h"
#include "http/connection.h"
#include "core/context.h"
#include "auth/digest.h"
#include "server/dispatch.h"
#include "serve/fallback.h"
#include "core/file_access.h"
#include "net/front.h"
#include "http2/http2.h"
#include "reload/live_reload.h"
#include "core/logging.h"
#include "auth/secrets.h"
#include "net/throttle.h"
#include "serve/proxy.h"
#include "net/tls.h"
#include "dav/webdav_dead_props.h"
#include "dav/webdav_leftovers.h"
#include "dav/webdav_lock.h"
#include "net/workers.h"

enum {
    BIND_ATTEMPTS_RANDOM = 10,
    RANDOM_PORT_BASE = 49152,
    RANDOM_PORT_SPAN = 16383,
    // Fewer fronts than this share one listener: each is then busy enough
    // that a connection the system gives to one of them waits while another
    // is free (measured with a front per core, the server on 2 and 4 cores:
    // a listener each lost up to a sixth; on 6, 8 and 15 it gained a tenth
    // or more).
    FRONTS_FOR_OWN_LISTENERS = 6,
    // Entries of the served tree looked at for folder password files at
    // the start: a few milliseconds for a site, a bound for a whole disk.
    PASSWORD_FILE_SEARCH_ENTRIES = 20000,
};

// Of the calling thread, as the start's error text is.
static thread_local start_failure latest_failure;

start_failure qv_start_failure(void) { return latest_failure; }

int parse_port_spec(const char *text, int length, socket_entry *entry) {
    memset(entry, 0, sizeof *entry);
    entry->sock = QV_INVALID_SOCKET;
    entry->front = -1;
    int a, b, c, d, port, end = 0;
    uint32_t address = INADDR_ANY;
    if (sscanf(text, "%d.%d.%d.%d:%d%n", &a, &b, &c, &d, &port, &end) == 5) {
        address = ((uint32_t)(a & 255) << 24) | ((uint32_t)(b & 255) << 16) |
                  ((uint32_t)(c & 255) << 8) | (uint32_t)(d & 255);
    } else {
        end = 0;
        if (sscanf(text, "%d%n", &port, &end) != 1 || end < 1 || end > length) return 0;
        char after = text[end];
        if (after != 0 && after != ',' && after != 'r' && after != 's') return 0;
    }
    entry->is_tls = text[end] == 's';
    entry->tls_redirect = text[end] == 'r';
    entry->local_address.sin_family = AF_INET;
    entry->local_address.sin_addr.s_addr = htonl(address);
    entry->local_address.sin_port = htons((uint16_t)(port & 0xffff));
    return 1;
}

static void close_listeners(server_context *server) {
    for (int i = 0; i < server->num_listeners; i++)
        platform_close_socket(server->listeners[i].sock);
    free(server->listeners);
    server->listeners = nullptr;
    server->num_listeners = 0;
}

enum bind_step { BOUND, NO_SOCKET, NO_OPTIONS, NOT_BOUND };

// Read before the socket is closed, which may set the error anew.
static void note_bind_refusal(void) {
    bind_refusal why = platform_bind_refusal();
    latest_failure = why == BIND_PORT_IN_USE       ? START_PORT_IN_USE
                     : why == BIND_PORT_PRIVILEGED ? START_PORT_PRIVILEGED
                                                   : START_FAILED;
}

// A socket bound to entry->local_address, in entry->sock; closed again on
// failure. `share`: sharing the port is asked for before the bind.
static bind_step bind_socket(server_context *server, socket_entry *entry, int share) {
    entry->sock = socket(AF_INET, SOCK_STREAM, 6);
    if (entry->sock == QV_INVALID_SOCKET) return NO_SOCKET;
    int reuse = server->port_reuse;
    bind_step step = BOUND;
    if (setsockopt(entry->sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&reuse),
                   sizeof reuse) != 0 ||
        (share && !platform_share_port(entry->sock)))
        step = NO_OPTIONS;
    else if (bind(entry->sock, reinterpret_cast<const sockaddr *>(&entry->local_address),
                  sizeof entry->local_address) != 0)
        step = NOT_BOUND;
    if (step == NOT_BOUND) note_bind_refusal();
    if (step != BOUND) {
        platform_close_socket(entry->sock);
        entry->sock = QV_INVALID_SOCKET;
    }
    return step;
}

static int bind_one(server_context *server, socket_entry *entry, const char *spec, int spec_len) {
    connection *log_conn = placeholder_connection(server);
    switch (bind_socket(server, entry, 0)) {
        case BOUND:
            latest_failure = START_FAILED;  // a random port tried before may have been taken
            return 1;
        case NO_SOCKET:
            log_error(log_conn, "Can't create socket!");
            return -1;
        case NO_OPTIONS:
            log_error(log_conn, "Setting socket options failed!");
            return -1;
        case NOT_BOUND:
            break;
    }
    log_error(log_conn, "Can't bind to port %.*s! Try finding another free port!", spec_len, spec);
    return 0;
}

static void prepare_listener(qv_socket s) {
    platform_set_cloexec(s);
    // Accepted sockets inherit both, which saves two calls for each of them.
    platform_set_keepalive(s);
    platform_set_no_delay(s);
    // A front takes every waiting connection after one wake-up, and must
    // find out without blocking when there are no more.
    platform_set_nonblocking(s);
}

// 0 (with the socket closed) when there is no memory for it.
static int add_listener(server_context *server, const socket_entry *entry) {
    socket_entry *grown = static_cast<socket_entry *>(
        realloc(server->listeners, (server->num_listeners + 1) * sizeof(socket_entry)));
    if (!grown) {
        platform_close_socket(entry->sock);
        return 0;
    }
    server->listeners = grown;
    server->listeners[server->num_listeners++] = *entry;
    return 1;
}

static int open_listener(server_context *server) {
    connection *log_conn = placeholder_connection(server);
    srand((unsigned)time(nullptr));
    const char *ports = get_option(server, LISTENING_PORTS);
    if (!ports || !ports[0]) return 0;
    const char *comma = strchr(ports, ',');
    int spec_len = comma ? (int)(comma - ports) : (int)strlen(ports);

    socket_entry entry;
    if (!parse_port_spec(ports, spec_len, &entry)) {
        log_error(log_conn, "%.*s: invalid port format!", spec_len, ports);
        return 0;
    }
    if (entry.is_tls && !server->tls_context) {
        log_error(log_conn, "Can't add SSL socket, is -ssl_certificate option set?");
        return 0;
    }
    int attempts = entry.local_address.sin_port == 0 ? BIND_ATTEMPTS_RANDOM : 1;
    int bound = 0;
    for (int attempt = 1; attempt <= attempts && bound == 0; attempt++) {
        bound = bind_one(server, &entry, ports, spec_len);
        if (bound < 0) return 0;
        if (bound == 0 && attempt < attempts) {
            entry.local_address.sin_port =
                htons((uint16_t)(rand() % RANDOM_PORT_SPAN + RANDOM_PORT_BASE));
        }
    }
    if (!bound) return 0;

    socklen_t length = sizeof entry.local_address;
    getsockname(entry.sock, reinterpret_cast<sockaddr *>(&entry.local_address), &length);
    // Bound without sharing, so a port that anyone holds was refused above;
    // shared from here on, for the fronts' own listeners.
    server->port_shared = option_flag(server, LISTENER_PER_FRONT) &&
                          planned_front_count(1) >= FRONTS_FOR_OWN_LISTENERS &&
                          platform_share_port(entry.sock);
    if (listen(entry.sock, QV_LISTEN_BACKLOG) != 0) {
        platform_close_socket(entry.sock);
        log_error(log_conn, "Can't listen to port %.*s!", spec_len, ports);
        return 0;
    }
    server->listening_port = ntohs(entry.local_address.sin_port);
    prepare_listener(entry.sock);
    return add_listener(server, &entry);
}

// One more listener on the first one's port for each front but the first,
// so that the fronts do not all take their connections off one socket.
// All or none: without them every front shares the one listener.
static void open_front_listeners(server_context *server, int fronts) {
    if (!server->port_shared || server->num_listeners != 1) return;
    socket_entry first = server->listeners[0];
    for (int k = 1; k < fronts; k++) {
        socket_entry copy = first;
        copy.front = k;
        int made = bind_socket(server, &copy, 1) == BOUND;
        if (made && listen(copy.sock, QV_LISTEN_BACKLOG) != 0) {
            platform_close_socket(copy.sock);
            made = 0;
        }
        if (made) {
            prepare_listener(copy.sock);
            made = add_listener(server, &copy);
        }
        if (!made) {
            while (server->num_listeners > 1)
                platform_close_socket(server->listeners[--server->num_listeners].sock);
            return;
        }
    }
    server->listeners[0].front = 0;
}

// Drops to the named user after the port is bound.
static int switch_user(server_context *server, const char *user) {
    connection *log_conn = placeholder_connection(server);
    switch (platform_drop_privileges(user)) {
        case PRIVILEGES_DROPPED:
            return 1;
        case NO_SUCH_USER:
            log_error(log_conn, "unknown user [%s]", user);
            return 0;
        case SETGID_FAILED:
            log_error(log_conn, "setgid(%s): %s", user, platform_error_text());
            return 0;
        case SETUID_FAILED:
            log_error(log_conn, "setuid(%s): %s", user, platform_error_text());
            return 0;
    }
    return 0;
}

static int global_auth_file_exists(server_context *server) {
    const char *path = get_option(server, GLOBAL_AUTH_FILE);
    if (!path) return 1;
    file_info info;
    if (query_file_info(placeholder_connection(server), path, &info)) return 1;
    log_error(placeholder_connection(server), "Cannot open %s: %s", path, platform_error_text());
    return 0;
}

static void destroy_sync_objects(server_context *server, int created) {
    if (created > 2) qv_cond_destroy(&server->queue_not_empty);
    if (created > 1) qv_cond_destroy(&server->thread_exit_cond);
    if (created > 0) qv_mutex_destroy(&server->queue_lock);
}

// All three or none: what was made before a failure is destroyed again.
static int create_sync_objects(server_context *server) {
    if (qv_mutex_create(&server->queue_lock) != 0) return 0;
    qv_cond *conditions[] = {&server->thread_exit_cond, &server->queue_not_empty};
    for (int i = 0; i < 2; i++) {
        if (qv_cond_create(conditions[i]) != 0) {
            destroy_sync_objects(server, 1 + i);
            return 0;
        }
    }
    return 1;
}

static void run_master(void *arg) { master_thread(static_cast<server_context *>(arg)); }
static void run_worker(void *arg) { worker_thread(static_cast<server_context *>(arg)); }

static void start_workers(server_context *server) {
    int wanted = (int)option_number(server, NUM_THREADS);
    for (int i = 0; i < wanted; i++) {
        // Counted before the thread runs, so that a stop that comes at once
        // still waits for every worker that was started.
        qv_mutex_lock(&server->queue_lock);
        server->num_threads++;
        qv_mutex_unlock(&server->queue_lock);
        long rc = qv_start_thread(run_worker, server);
        if (rc != 0) {
            qv_mutex_lock(&server->queue_lock);
            server->num_threads--;
            qv_mutex_unlock(&server->queue_lock);
            log_error(placeholder_connection(server), "Can't start worker thread: %ld", rc);
        }
    }
}

// The features first, then the record they hang on.
static void release_server(server_context *server) {
    if (!server) return;
    free_live_reload(server);
    free_http2(server);
    tls_free_context(server);
    free_server_context(server);
}

// A kept connection's idle time is its own when given, else the time a
// request may take. The launcher passes no engine option through, so its
// tests shorten the time by the environment; the option comes first.
static int kept_connection_timeout(server_context *server) {
    if (get_option(server, KEEP_ALIVE_TIMEOUT_MS))
        return (int)option_number(server, KEEP_ALIVE_TIMEOUT_MS);
    const char *text = getenv("QV_KEEP_ALIVE_TIMEOUT_MS");
    int64_t value = 0;
    if (text && parse_option_text(option_table[KEEP_ALIVE_TIMEOUT_MS], text, &value))
        return (int)value;
    return server->request_timeout_ms;
}

static int lock_reload_streams(server_context *server) {
    if (!live_reload_active(server)) return 0;
    lock_reload_events(server);
    return 1;
}

// Live reload's streams get their first event and the bursts in order.
static const stream_sink reload_streams = {lock_reload_streams, unlock_reload_events,
                                           format_stream_hello};

// The features the connection layer serves through.
static void register_features(server_context *server) {
    server->request_handler = dispatch_request;
    server->serve_connection = serve_socket;
    server->quick_request = is_quick_request;
    server->streams = &reload_streams;
}

static server_context *fail_start(server_context *server, const char **error_text_out) {
    // The server is freed here, so its reason lives on in the caller's
    // thread: two servers that fail at once each get their own. A text, not
    // a buffer of its own, since every thread of the process would pay for
    // the buffer.
    static thread_local std::string reason;
    char text[sizeof server->error_text];
    qv_get_error_text(server, text, sizeof text);
    reason = text;
    if (error_text_out) *error_text_out = reason.c_str();
    close_listeners(server);
    release_server(server);
    return nullptr;
}

server_context *qv_start_server(const server_hooks *hooks, void *user_data,
                                const option_pair *options, const char **error_text_out) {
    platform_socket_startup();
    latest_failure = START_FAILED;
    server_context *server = new (std::nothrow) server_context();
    if (!server) return nullptr;
    store_listing_order(server, QV_LISTING_BY_NAME);
    if (hooks) server->hooks = *hooks;
    server->user_data = user_data;
    register_features(server);
    digest_start();

    if (!apply_option_list(server, options)) return fail_start(server, error_text_out);
    if (!check_reload_option(server) || !apply_network_throttle(server) ||
        !check_proxy_routes(server))
        return fail_start(server, error_text_out);
    server->port_reuse = (int)option_number(server, ALLOW_PORT_REUSE);
    server->request_timeout_ms = (int)option_number(server, REQUEST_TIMEOUT_MS);
    server->keep_alive_linger_ms = (int)option_number(server, KEEP_ALIVE_LINGER_MS);
    server->keep_alive_timeout_ms = kept_connection_timeout(server);
    server->front_answer_bytes = option_number(server, FRONT_ANSWER_BYTES);
    if (!global_auth_file_exists(server)) return fail_start(server, error_text_out);
    if (!check_fallback_file(server) || !check_extra_headers(server))
        return fail_start(server, error_text_out);
    if (!setup_tls(server)) return fail_start(server, error_text_out);
    if (!setup_http2(server)) return fail_start(server, error_text_out);
    if (proxy_routes_use_tls(server) &&
        !setup_backend_tls(server, get_option(server, PROXY_CA_FILE)))
        return fail_start(server, error_text_out);
    find_password_files_below(placeholder_connection(server), get_option(server, DOCUMENT_ROOT),
                              PASSWORD_FILE_SEARCH_ENTRIES);
    if (!open_listener(server)) return fail_start(server, error_text_out);
    // Before the switch of user: the system lets only the listener's own
    // user share its port.
    int fronts = planned_front_count(server->port_shared);
    open_front_listeners(server, fronts);
    if (server->num_listeners == 1) fronts = planned_front_count(0);
    const char *user = get_option(server, RUN_AS_USER);
    if (user && !switch_user(server, user)) return fail_start(server, error_text_out);
    if (check_access_list(server, 0x7f000001u) == -1) return fail_start(server, error_text_out);
    // As the user that serves: what it may write, it may clean up.
    remove_upload_leftovers(server);
    platform_ignore_sigpipe();
    platform_fix_allocator_thresholds();
    if (!create_sync_objects(server)) return fail_start(server, error_text_out);
    if (!create_fronts(server, fronts)) {
        destroy_sync_objects(server, 3);
        return fail_start(server, error_text_out);
    }
    // After the switch of user: the watcher reads the tree as the server
    // does. After the fronts: they hold the streams its events go to.
    if (!start_live_reload(server)) {
        free_fronts(server);
        destroy_sync_objects(server, 3);
        return fail_start(server, error_text_out);
    }
    // The listener already queues connections, but only the master takes
    // them, so nothing is served before the hook has run.
    if (server->hooks.server_start_hook) server->hooks.server_start_hook(server, user_data);

    long rc = qv_start_thread(run_master, server);
    if (rc != 0) {
        log_error(placeholder_connection(server), "Can't start worker thread: %ld", rc);
        free_fronts(server);
        destroy_sync_objects(server, 3);
        return fail_start(server, error_text_out);
    }
    start_workers(server);
    return server;
}

void qv_stop_server(server_context *server) {
    if (!server) return;
    // The watcher ends first: its events go to the fronts, which the master
    // frees once it has stopped. The fronts close the open streams.
    stop_live_reload(server);
    // The flag is raised under the queue lock, so that no waiter can test it
    // just before and then sleep through the wake-up. The fronts are woken
    // under it too: the master frees them only after taking the lock.
    qv_mutex_lock(&server->queue_lock);
    server->stop_flag.store(1);
    qv_cond_broadcast(&server->queue_not_empty);
    for (int i = 0; i < server->num_fronts; i++) wake_front(front_at(server, i));
    qv_mutex_unlock(&server->queue_lock);
    if (server->http2.wake) server->http2.wake(server);
    while (server->stop_flag.load() != 2) platform_sleep_ms(10);
    // Locks are kept in memory only; another server may get this address.
    forget_server_locks(server);
    forget_server_dead_props(server);
    release_server(server);
}
