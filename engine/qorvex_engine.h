// Public interface of the qorvex HTTP engine: start, stop, tune a running
// server, and the records handed to hooks.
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
// connection's request buffer, except auth_user, which is owned.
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

// Optional callbacks, in their fixed slot order. Empty slots are never called.
// The request hooks run on worker threads and, for the small files that
// the fronts answer themselves (front_answer_bytes), on front threads,
// which serve nothing else meanwhile: a host whose hooks wait sets
// front_answer_bytes to 0.
struct server_hooks {
    int (*request_start_hook)(connection *conn);
    void (*request_done_hook)(connection *conn, int status);
    int (*error_message_hook)(connection *conn, const char *message);
    int (*tls_setup_hook)(void *tls_context, void *user_data);
    // Called once when the server is set up and listening, before it accepts
    // its first connection: settings made here (the policy setters) are in
    // force for every request.
    void (*server_start_hook)(server_context *server, void *user_data);
    // A line for the person running the server, about something that is
    // not an error (live reload falling back to polling); the engine itself
    // writes nothing to the console. May be called from any thread.
    void (*notice_hook)(const char *text, void *user_data);
    void *reserved7;
    // The content of a file that is to be served from memory, or null for
    // the disk's. While a big folder is listed it is called from several
    // threads at once for the same connection, so it must only read it.
    const char *(*file_content_hook)(connection *conn, const char *path, size_t *out_length);
    void *reserved9;
    void *reserved10;
    int (*error_page_hook)(connection *conn, int status);
};

// One (name, value) pair of an option list; a list ends with a null name.
struct option_pair {
    const char *name;
    const char *value;
};

server_context *qv_start_server(const server_hooks *hooks, void *user_data,
                                const option_pair *options, const char **error_text_out);
// Why the latest qv_start_server that gave none failed, for a caller that
// words a busy or a privileged port in its own terms.
enum start_failure { START_FAILED, START_PORT_IN_USE, START_PORT_PRIVILEGED };
start_failure qv_start_failure(void);
void qv_stop_server(server_context *server);
int qv_get_listening_port(const server_context *server);
void qv_set_cache_policy(server_context *server, int no_cache, int text_only);
void qv_set_cors(server_context *server, int on);
void qv_set_listing_order(server_context *server, const char *order);
const char *qv_get_option(const server_context *server, const char *name);
request_record *qv_get_request_record(connection *conn);

#define QV_VERSION_TEXT "1.20.3"

#endif
