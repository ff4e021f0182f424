// Live reload's running part: the watcher thread, which turns the system's
// change reports (or its own polling) into bursts and sends each burst to
// the open event streams (which the connection front holds), and the
// requests for the script and the stream.
#include "reload/live_reload.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "reload/change_burst.h"
#include "core/context.h"
#include "net/front.h"
#include "core/logging.h"
#include "http/output.h"
#include "reload/reload_script.h"
#include "auth/secrets.h"
#include "core/text.h"
#include "reload/watch_poll.h"

namespace {

enum {
    // The longest a polling watcher sleeps at once, so that a stop is seen
    // soon; the system's watch is woken for the stop instead.
    WATCH_WAIT_MS = 100,
    // A polled tree is looked at in steps this far apart, each looking at
    // a bounded number of entries, so that a huge tree costs a bounded share
    // of a core and a small one is seen whole several times a second.
    POLL_STEP_MS = 250,
    POLL_ENTRIES_PER_STEP = 1000,
};

const char polling_notice[] =
    "Live reload: the system's limit of folder watches is reached, so the folder is polled "
    "instead (changes show after a few seconds in a large folder).";

// The system's watch, or the poller when there is none or it gave up.
struct tree_watch {
    folder_watch *watch;
    folder_poll *poll;
    int64_t next_step_ms;
};

}  // namespace

struct live_reload {
    server_context *server;
    reload_mode mode;
    char root[QV_PATH_MAX];
    char instance[32];
    int watch_limit;  // stands in for a lower system limit when above 0
    // Held while a burst is numbered and sent, and while a new stream gets
    // its first event, so that the generation a stream is told is the one
    // its next event follows.
    qv_mutex publish_lock;
    unsigned long generation;  // bursts sent, under publish_lock
    // Held while the watch is replaced or closed, and while the stop wakes
    // it, so that the wake never reaches a closed watch.
    qv_mutex watch_lock;
    std::atomic<int> stop_requested;
    std::atomic<int> watcher_running;
    int polling_told;
    // The watcher thread's own (set up before it starts).
    tree_watch tree;
    change_burst burst;
    char event_text[EVENT_TEXT_SIZE];
};

int parse_reload_mode(const char *value, reload_mode *mode) {
    static const struct {
        const char *name;
        reload_mode mode;
    } modes[] = {{"off", RELOAD_OFF}, {"on", RELOAD_ON}, {"full", RELOAD_FULL}};
    for (const auto &m : modes) {
        if (value && ascii_casecmp(value, m.name) == 0) {
            *mode = m.mode;
            return 1;
        }
    }
    return 0;
}

int check_reload_option(server_context *server) {
    const char *value = get_option(server, LIVE_RELOAD);
    reload_mode mode;
    if (!value || parse_reload_mode(value, &mode)) return 1;
    log_error(placeholder_connection(server), "live_reload: %s: must be on, full or off", value);
    return 0;
}

namespace {

void tell_polling(live_reload *r) {
    if (r->polling_told) return;
    r->polling_told = 1;
    server_context *server = r->server;
    if (server->hooks.notice_hook) server->hooks.notice_hook(polling_notice, server->user_data);
}

int skip_folder(void *data, const char *name) {
    return name_is_ignored(static_cast<live_reload *>(data)->server, name);
}

// Two paths that differ only in runs of separators.
int same_path_text(const char *a, const char *b) {
    for (;;) {
        if (platform_is_separator(*a) && platform_is_separator(*b)) {
            while (platform_is_separator(*a)) a++;
            while (platform_is_separator(*b)) b++;
            continue;
        }
        if (*a != *b) return 0;
        if (*a == 0) return 1;
        a++;
        b++;
    }
}

struct secret_probe {
    const char *path;
    file_identity id;
    int has_id;
};

int is_probed_secret(const char *name, void *data) {
    const secret_probe *probe = static_cast<const secret_probe *>(data);
    if (same_path_text(name, probe->path)) return 1;
    file_identity id;
    return probe->has_id && platform_file_identity(name, &id) && id.volume == probe->id.volume &&
           id.index == probe->id.index;
}

// The password files the options name and the TLS key may lie in the tree
// under any name; not even their names go out. They are told by their
// configured name or by being the same file, not by their size, which a
// write that is under way changes.
int names_secret_file(live_reload *r, const char *relative_path) {
    char path[QV_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", r->root, relative_path);
    if (n < 0 || (size_t)n >= sizeof path) return 0;
    secret_probe probe;
    probe.path = path;
    probe.has_id = platform_file_identity(path, &probe.id);
    return for_each_secret_name(placeholder_connection(r->server), is_probed_secret, &probe);
}

// Anyone may open the event stream, also a client that could not read what
// changed: a change under a password (a folder's .htpasswd at or above it,
// a protect_uri prefix) is told as "something changed", without its name.
// (global_auth_file guards the stream itself.)
int change_is_protected(live_reload *r, const char *relative_path) {
    char uri[QV_PATH_MAX];
    int n = snprintf(uri, sizeof uri, "/%s", relative_path);
    if (n < 0 || (size_t)n >= sizeof uri) return 1;
    list_item prefix, file_name;
    const char *rest = get_option(r->server, PROTECT_URI);
    while ((rest = next_list_item(rest, &prefix, &file_name)) != nullptr) {
        if (path_has_prefix(uri, prefix.ptr, (size_t)prefix.len)) return 1;
    }
    char path[QV_PATH_MAX];
    size_t root_length = strlen(r->root);
    n = snprintf(path, sizeof path, "%s%s", r->root, uri);
    if (n < 0 || (size_t)n >= sizeof path) return 1;
    // The path itself (a folder) first, then each folder above it.
    for (size_t end = (size_t)n;;) {
        char probe[QV_PATH_MAX + 16];
        file_info info = {};
        snprintf(probe, sizeof probe, "%.*s/.htpasswd", (int)end, path);
        if (platform_file_status(probe, &info)) return 1;
        while (end > root_length && path[end - 1] != '/') end--;
        if (end <= root_length) return 0;
        end--;
    }
}

void note_change(void *data, const char *relative_path, int change) {
    live_reload *r = static_cast<live_reload *>(data);
    if (change_is_ignored(r->server, relative_path)) return;
    if (relative_path && names_secret_file(r, relative_path)) return;
    if (relative_path && change_is_protected(r, relative_path)) relative_path = nullptr;
    burst_add(&r->burst, relative_path, platform_monotonic_ms(), change);
}

void publish_burst(live_reload *r) {
    qv_mutex_lock(&r->publish_lock);
    r->generation++;
    size_t n = format_change_event(&r->burst, r->generation, r->mode == RELOAD_ON, r->event_text,
                                   sizeof r->event_text);
    if (n > 0) stream_broadcast(r->server, r->event_text, (int)n);
    qv_mutex_unlock(&r->publish_lock);
    burst_sent(&r->burst, platform_monotonic_ms());
}

void switch_to_polling(live_reload *r, tree_watch *t, int why) {
    qv_mutex_lock(&r->watch_lock);
    if (t->watch) platform_watch_close(t->watch);
    t->watch = nullptr;
    qv_mutex_unlock(&r->watch_lock);
    if (why == WATCH_LIMIT) tell_polling(r);
    t->poll = folder_poll_open(r->root, skip_folder, r);
    t->next_step_ms = 0;
}

void watch_for(live_reload *r, tree_watch *t, int wait_ms) {
    if (t->watch) {
        int result = platform_watch_wait(t->watch, wait_ms, note_change, r);
        if (result < 0) switch_to_polling(r, t, result);
        return;
    }
    int64_t now = platform_monotonic_ms();
    if (t->poll && now >= t->next_step_ms) {
        folder_poll_step(t->poll, POLL_ENTRIES_PER_STEP, note_change, r);
        t->next_step_ms = now + POLL_STEP_MS;
        return;
    }
    int64_t until_step = t->next_step_ms - now;
    platform_sleep_ms(until_step < wait_ms ? (int)until_step : wait_ms);
}

// Done before the server serves, so that a change made as soon as the
// start returns is seen: the system's watch is set on the whole tree, or
// the poller has taken its first look.
void open_tree_watch(live_reload *r) {
    tree_watch *t = &r->tree;
    int opened;
    t->watch = platform_watch_open(r->root, skip_folder, r, r->watch_limit, &opened);
    if (t->watch) return;
    switch_to_polling(r, t, opened);
    if (t->poll) folder_poll_step(t->poll, POLL_ENTRIES_PER_STEP, note_change, r);
    t->next_step_ms = platform_monotonic_ms() + POLL_STEP_MS;
}

void close_tree_watch(live_reload *r) {
    qv_mutex_lock(&r->watch_lock);
    if (r->tree.watch) platform_watch_close(r->tree.watch);
    folder_poll_close(r->tree.poll);
    r->tree = tree_watch{nullptr, nullptr, 0};
    qv_mutex_unlock(&r->watch_lock);
}

void watcher_thread(void *arg) {
    live_reload *r = static_cast<live_reload *>(arg);
    while (!r->stop_requested.load()) {
        // With the system's watch nothing is due until a change or the stop,
        // both of which end the wait: an idle server sleeps.
        int idle = r->tree.watch ? -1 : WATCH_WAIT_MS;
        watch_for(r, &r->tree, burst_wait_ms(&r->burst, platform_monotonic_ms(), idle));
        if (burst_is_due(&r->burst, platform_monotonic_ms())) publish_burst(r);
    }
    close_tree_watch(r);
    r->watcher_running.store(0);
}

// The launcher passes no engine option through, so its own tests of the
// fallback reach the limit by the environment; the option comes first.
int watch_limit(const server_context *server) {
    int limit = (int)option_number(server, RELOAD_WATCH_LIMIT);
    const char *text = getenv("QV_RELOAD_WATCH_LIMIT");
    return limit == 0 && text ? atoi(text) : limit;
}

void make_instance_name(live_reload *r) {
    snprintf(r->instance, sizeof r->instance, "%lx-%lx-%llx", platform_process_id(),
             (unsigned long)time(nullptr), (unsigned long long)platform_monotonic_ms());
}

void release(live_reload *r) {
    qv_mutex_destroy(&r->publish_lock);
    qv_mutex_destroy(&r->watch_lock);
    delete r;
}

}  // namespace

int start_live_reload(server_context *server) {
    reload_mode mode = RELOAD_OFF;
    const char *value = get_option(server, LIVE_RELOAD);
    if (!value || !parse_reload_mode(value, &mode) || mode == RELOAD_OFF) return 1;
    connection *log_conn = placeholder_connection(server);
    live_reload *r = new (std::nothrow) live_reload();
    if (!r || qv_mutex_create(&r->publish_lock) != 0) {
        delete r;
        log_error(log_conn, "%s", "live_reload: out of memory");
        return 0;
    }
    if (qv_mutex_create(&r->watch_lock) != 0) {
        qv_mutex_destroy(&r->publish_lock);
        delete r;
        log_error(log_conn, "%s", "live_reload: out of memory");
        return 0;
    }
    r->server = server;
    r->mode = mode;
    const char *root = get_option(server, DOCUMENT_ROOT);
    bounded_copy(r->root, sizeof r->root, root ? root : ".");
    r->watch_limit = watch_limit(server);
    make_instance_name(r);
    burst_clear(&r->burst);
    open_tree_watch(r);
    r->watcher_running.store(1);
    long rc = qv_start_thread(watcher_thread, r);
    if (rc != 0) {
        close_tree_watch(r);
        release(r);
        log_error(log_conn, "live_reload: cannot start the watcher: %ld", rc);
        return 0;
    }
    server->reload = r;
    server->page_tag = {reload_script_tag, reload_script_tag_length, live_reload_content};
    return 1;
}

void stop_live_reload(server_context *server) {
    live_reload *r = server->reload;
    if (!r) return;
    r->stop_requested.store(1);
    qv_mutex_lock(&r->watch_lock);
    if (r->tree.watch) platform_watch_wake(r->tree.watch);
    qv_mutex_unlock(&r->watch_lock);
    while (r->watcher_running.load()) platform_sleep_ms(5);
}

void free_live_reload(server_context *server) {
    if (!server->reload) return;
    stop_live_reload(server);
    release(server->reload);
    server->reload = nullptr;
    server->page_tag = {};
}

int live_reload_active(const server_context *server) { return server->reload != nullptr; }

const char *live_reload_content(connection *conn, const char *path, size_t *length) {
    if (!conn->server || !conn->server->reload) return nullptr;
    const char *uri = conn->request.uri;
    if (!uri || strcmp(uri, reload_script_uri) != 0) return nullptr;
    // The file name is the reserved path without its leading '/'.
    const char *name = reload_script_uri + 1;
    size_t n = strlen(path), name_length = strlen(name);
    if (n < name_length || strcmp(path + n - name_length, name) != 0) return nullptr;
    *length = reload_script_length;
    return reload_script_text;
}

int answer_event_stream(connection *conn) {
    live_reload *r = conn->server->reload;
    const char *method = conn->request.method;
    if (!r || !conn->request.uri || strcmp(conn->request.uri, reload_events_uri) != 0 || !method)
        return 0;
    int head_only = strcmp(method, "HEAD") == 0;
    if (!head_only && strcmp(method, "GET") != 0) return 0;
    conn->close_after = 1;
    response_head head;
    start_response_head(&head, 200, "OK");
    add_head_line(&head, "Content-Type: text/event-stream");
    add_head_line(&head, "Cache-Control: no-cache");
    add_head_line(&head, "Connection: close");
    if (send_response_head(conn, &head) < 0 || head_only) return 1;

    // The front holds the connection from here on and writes it every
    // event, the first one too; the worker is free again.
    keep_as_reload_stream(conn);
    return 1;
}

void lock_reload_events(server_context *server) { qv_mutex_lock(&server->reload->publish_lock); }

void unlock_reload_events(server_context *server) {
    qv_mutex_unlock(&server->reload->publish_lock);
}

size_t format_stream_hello(server_context *server, char *out, size_t size) {
    live_reload *r = server->reload;
    return format_hello_event(r->instance, r->generation, out, size);
}
