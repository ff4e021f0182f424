// Public interface of the qorvex HTTP engine: start, stop, tune a running
// server, and the records handed to hooks. An embedder includes only this.
#ifndef QORVEX_ENGINE_H
#define QORVEX_ENGINE_H

#include <stddef.h>
#include <stdint.h>

struct server_context;
struct connection;

struct header_field {
    char *name;
    char *value;
};

enum { MAX_REQUEST_HEADERS = 64 };

// The public view of the request being served. Every text points into the
// connection's request buffer, except auth_user, which is owned; all are
// valid while the hook that reads them runs. query is null without one,
// auth_user null unless a password check let the request through; peer_ip
// is in host order; app_data is the server's user_data.
struct request_record {
    char *method;
    char *uri;
    char *version;
    char *query;
    char *auth_user;
    uint32_t peer_ip;
    int32_t peer_port;
    int32_t over_tls;
    void *app_data;
    int header_count;
    header_field headers[MAX_REQUEST_HEADERS];
};

// What the hooks that may take a piece of work over return. The values are
// the ones embedders have always returned, so two senses live here: the
// first three hooks say "handled" with any non-zero value, while
// error_page_hook says "I sent the page" with 0.
enum qv_hook_result {
    // request_start_hook, error_message_hook, tls_setup_hook
    QV_HOOK_DECLINED = 0,  // not handled: the engine does its own work
    QV_HOOK_HANDLED = 1,   // handled (any non-zero value): the engine does nothing more
    // error_page_hook
    QV_ERROR_PAGE_SENT = 0,    // the hook sent the whole answer itself
    QV_ERROR_PAGE_ENGINE = 1,  // any non-zero value: the engine sends its own page
};

// Optional callbacks, in their fixed slot order (embedders fill them by
// position; reserved slots stay null). Empty slots are never called. A
// `connection` is only valid during the call that hands it over; read it
// through qv_get_request_record.
//
// The request hooks run on worker threads and, for the small files that
// the fronts answer themselves (front_answer_bytes), on front threads,
// which serve nothing else meanwhile: a host whose hooks wait sets
// front_answer_bytes to 0. Several requests run at once, so every hook
// must be safe to call from several threads together.
struct server_hooks {
    // Called for every request once its head is read, its path mapped and
    // its password checked, before the engine answers it. QV_HOOK_HANDLED:
    // the hook has sent the whole answer; QV_HOOK_DECLINED: the engine serves
    // the request.
    int (*request_start_hook)(connection *conn);
    // Called after every request whose head was read has been answered
    // (also when a hook sent the answer), on the thread that served it,
    // with the status sent.
    void (*request_done_hook)(connection *conn, int status);
    // Called with every error line the engine logs, on the thread that
    // meets the error (also the one in qv_start_server). QV_HOOK_HANDLED:
    // the line is not written to error_log_file.
    int (*error_message_hook)(connection *conn, const char *message);
    // Called once in qv_start_server, on its thread, with the TLS library's
    // SSL_CTX when ssl_certificate is set. QV_HOOK_HANDLED: the hook has put
    // the certificate and key in; QV_HOOK_DECLINED: the engine loads them
    // from the ssl_certificate file.
    int (*tls_setup_hook)(void *tls_context, void *user_data);
    // Called once when the server is set up and listening, before it accepts
    // its first connection, on the thread of qv_start_server: settings made
    // here (the policy setters) are in force for every request.
    void (*server_start_hook)(server_context *server, void *user_data);
    // A line for the person running the server, about something that is
    // not an error (live reload falling back to polling); the engine itself
    // writes nothing to the console. May be called from any thread.
    void (*notice_hook)(const char *text, void *user_data);
    void *reserved7;
    // The content of a file that is to be served from memory, with its
    // length in *out_length, or null for the disk's. Called for every file
    // the engine is about to open; the memory must stay valid until the
    // answer has been sent. While a big folder is listed it is called from several
    // threads at once for the same connection, so it must only read it.
    const char *(*file_content_hook)(connection *conn, const char *path, size_t *out_length);
    void *reserved9;
    void *reserved10;
    // Called before the engine sends one of its own short pages (the error
    // pages, and a few bodiless answers such as a 304), on the serving
    // thread. QV_ERROR_PAGE_SENT: the hook sent the whole answer;
    // QV_ERROR_PAGE_ENGINE: the engine sends its page.
    int (*error_page_hook)(connection *conn, int status);
};

// One (name, value) pair of an option list; a list ends with a null name.
struct option_pair {
    const char *name;
    const char *value;
};

// Starts a server with the options given (see the README's engine options;
// every value is checked against its type) and returns it once it listens
// and its threads run; the hooks are copied, user_data is handed to the
// hooks that take it. Null when it cannot start: *error_text_out (when not
// null) then points to the reason, a text of the calling thread that stays
// until its next start. Any thread may call it, for several servers at once.
server_context *qv_start_server(const server_hooks *hooks, void *user_data,
                                const option_pair *options, const char **error_text_out);
// Why the latest qv_start_server that gave no server failed, for a caller
// that words a busy or a privileged port in its own terms.
enum start_failure { START_FAILED, START_PORT_IN_USE, START_PORT_PRIVILEGED };
start_failure qv_start_failure(void);
// Stops the server: new connections are refused, open ones closed, and the
// call returns when every thread of the server has ended and its memory is
// freed. Not from a hook, which would wait for itself. Null: nothing.
void qv_stop_server(server_context *server);
// The port the first listener is bound to (the one the system picked for 0).
int qv_get_listening_port(const server_context *server);

// The cache policy's two switches, as qv_set_cache_policy takes them.
enum qv_cache_switch {
    QV_CACHE_ALLOWED = 0,  // answers carry their validators; a match gets 304
    QV_NO_CACHE = 1,       // no-cache headers and no 304
};
enum qv_cache_scope {
    QV_CACHE_SCOPE_ALL = 0,        // QV_NO_CACHE applies to every file
    QV_CACHE_SCOPE_TEXT_ONLY = 1,  // only to textual ones; others are revalidated
};
// Sets the cache policy for the answers that follow: `no_cache` is a
// qv_cache_switch, `text_only` a qv_cache_scope. Any thread, at any time.
void qv_set_cache_policy(server_context *server, int no_cache, int text_only);
// 1: every answer carries Access-Control-Allow-Origin: * and CORS preflights
// are answered; 0: neither. Any thread, at any time.
void qv_set_cors(server_context *server, int on);

// A folder listing's order: four pairs of a key and a direction, the first
// pair deciding first (folders always come before files). A listing's
// "?sort=" link changes the server's order for the listings that follow.
enum qv_listing_key {
    QV_SORT_NAME = 'n',
    QV_SORT_TYPE = 't',
    QV_SORT_DATE = 'd',
    QV_SORT_SIZE = 's',
    QV_SORT_ASCENDING = 'd',   // as the key orders, shown as a down arrow
    QV_SORT_DESCENDING = 'u',  // reversed
};
#define QV_LISTING_BY_NAME "ndtdddsd"  // the engine's order until one is set
#define QV_LISTING_BY_TYPE "tdndddsd"  // type first, then name (the launcher's)
// Sets the listing order from up to eight characters of `order` (a shorter
// text keeps the rest of the old order). Any thread, at any time.
void qv_set_listing_order(server_context *server, const char *order);

// The option's value as the server runs with it: "" for an option that is
// not set, null for a name that is no option. Any thread.
const char *qv_get_option(const server_context *server, const char *name);
// Copies the last error line this server logged (from any thread) into
// buffer, cut to size - 1 bytes and terminated; "" when there was none.
// Returns the length of the whole line. Any thread.
size_t qv_get_error_text(const server_context *server, char *buffer, size_t size);
// The request that `conn` is serving, for the hooks; valid during the hook.
request_record *qv_get_request_record(connection *conn);
// What a request log shows of an answer that ended, read in the
// request_done_hook: the client's address, the target as it arrived (before
// its decoding; null when none was read), the body bytes sent, the
// milliseconds since the request's head was whole, and whether the answer
// made the connection an event stream (whose end comes much later).
struct answer_summary {
    char client[64];
    const char *raw_target;
    int64_t bytes_sent;
    int64_t milliseconds;
    int became_stream;
};
void qv_get_answer_summary(connection *conn, answer_summary *out);

// The request paths the engine answers itself while live reload is on: the
// script that every HTML page pulls in, and the event stream it reads. A
// request log may leave them out.
extern const char reload_script_uri[];
extern const char reload_events_uri[];

// Percent-encoding, for a caller that writes addresses of its own (a QR
// code's). Which bytes the encoder keeps: ASCII letters and digits always, and
// the punctuation in `kept`; every other byte is written as "%" and two hex
// digits, capitals when upper_hex is set.
struct percent_rule {
    const char *kept;
    int upper_hex;
};
// Encodes src_len bytes into dst, always terminated, and stops before the
// first byte whose form no longer fits, so no escape is ever cut. Returns the
// length written; *taken (when not null) gets the source bytes encoded.
size_t percent_encode(const char *src, size_t src_len, const percent_rule *rule, char *dst,
                      size_t dst_size, size_t *taken);
// The digits from text up to end as a number from 0 to limit (at most
// 999,999,999); -1 for no digits, another byte or a larger number.
int plain_decimal(const char *text, const char *end, int limit);
// Copies text with bytes below 0x20 and 0x7f written as \xNN, so that logged
// request fields cannot forge or split log lines. Always terminates dst.
void escape_control_bytes(const char *src, char *dst, size_t dst_size);

#define QV_VERSION_TEXT "1.20.3"

#endif
