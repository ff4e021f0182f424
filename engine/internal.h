// Records and operations shared by the engine's source files.
#ifndef QV_INTERNAL_H
#define QV_INTERNAL_H

#include <atomic>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "platform.h"
#include "qorvex_engine.h"

#if defined(__GNUC__)
#define QV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define QV_PRINTF(fmt_index, first_arg)
#endif

// ---------------------------------------------------------------- options
#include "option_table.h"

// ---------------------------------------------------------------- sockets
struct socket_entry {
    qv_socket sock;
    sockaddr_in local_address;
    sockaddr_in remote_address;
    unsigned is_tls : 1;
    unsigned tls_redirect : 1;
};

enum { SOCKET_QUEUE_SIZE = 20, REQUEST_BUFFER_SIZE = 16384 };

// ---------------------------------------------------------------- context
struct server_context {
    std::atomic<int> stop_flag;  // 0 running, 1 stop requested, 2 master done
    void *tls_context;
    char *options[NUM_OPTIONS];
    server_hooks hooks;
    void *user_data;
    socket_entry *listeners;
    int num_listeners;
    std::atomic<int> default_rate_limit;
    std::atomic<int> no_cache;
    std::atomic<int> no_cache_text_only;
    std::atomic<int> cors_enabled;
    int listening_port;
    int port_reuse;
    // Eight order characters packed into one word, so that a reader always
    // sees a whole order (see load_listing_order).
    std::atomic<uint64_t> listing_order;
    int num_threads;
    qv_mutex queue_lock;
    qv_cond thread_exit_cond;
    socket_entry socket_queue[SOCKET_QUEUE_SIZE];
    int queue_head;
    int queue_tail;
    qv_cond queue_not_empty;
    qv_cond queue_not_full;
};

// The option's value, or null when unset.
inline const char *get_option(const server_context *server, option_index i) {
    return server->options[i];
}
int apply_option_list(server_context *server, const option_pair *options);
void free_server_context(server_context *server);

// listing_order as a terminated 9-byte text, and its replacement.
void load_listing_order(const server_context *server, char out[9]);
void store_listing_order(server_context *server, const char *order8);
// Replace `expected` by `desired` only if nobody changed it meanwhile.
bool exchange_listing_order(server_context *server, const char *expected8, const char *desired8);

// ---------------------------------------------------------------- files
struct file_info {
    int is_directory;
    int is_hidden;
    int64_t modified;  // 0: no such file
    int64_t size;
    FILE *stream;
    const char *memory;
};

int query_file_info(connection *conn, const char *path, file_info *info);
// query_file_info for an entry that a folder scan has just yielded: `path` is
// the whole path, `name` the entry's name inside the scanned folder.
int query_entry_info(connection *conn, dir_scan *scan, const char *path, const char *name,
                     file_info *info);
int open_file_content(connection *conn, const char *path, const char *mode, file_info *info);

// ---------------------------------------------------------------- connection
struct connection {
    request_record request;  // first member: a connection is its request record
    server_context *server;
    void *tls_session;
    socket_entry peer;
    int64_t request_time;
    int64_t response_bytes;
    int64_t body_length;
    int64_t consumed_content;
    char *buffer;
    int close_after;
    int buf_size;
    int request_len;
    int data_len;
    int response_status;
    int rate_limit;
    int64_t rate_window;
    int64_t rate_window_bytes;
    // The request target as it arrived (before the query split and the
    // decoding); Digest checks compare the header's uri with it.
    char *raw_target;
    // Set when the credentials were right but their nonce had expired: the
    // challenge then says stale=true, so clients retry without asking.
    int nonce_stale;
    // Set when the client may still be sending what the last request left
    // unread (a refused body, a head that never ended): closing then must
    // read it away, or the system resets the connection.
    int input_pending;
};

// The placeholder record of the calling thread, pointing at `server`: for
// messages that belong to no client.
connection *placeholder_connection(server_context *server);

// ---------------------------------------------------------------- text
struct list_item {
    const char *ptr;
    int len;
};

int ascii_casecmp(const char *a, const char *b);
int ascii_ncasecmp(const char *a, const char *b, size_t n);
void bounded_copy(char *dst, size_t size, const char *src);
char *split_token(char **cursor, const char *delimiters, const char *separators, char escape);
const char *find_header_value(const request_record *request, const char *name);
int pattern_match_length(const char *pattern, int len, const char *subject);
int decode_url_escapes(const char *src, int src_len, char *dst, int dst_size, int plus_as_space);
void encode_url_escapes(const char *src, char *dst, size_t dst_size);
const char *next_list_item(const char *list, list_item *item, list_item *value);
int64_t parse_http_date(const char *text);
long long read_signed_decimal(const char *text);  // atoi rules, 64 bits
// Copies text with bytes below 0x20 and 0x7f written as \xNN, so that logged
// request fields cannot forge or split log lines. Always terminates dst.
void escape_control_bytes(const char *src, char *dst, size_t dst_size);
// HTML-escapes & < > " ' into dst; always terminates dst; returns length.
size_t html_escape(const char *src, char *dst, size_t dst_size);

// ---------------------------------------------------------------- logging
void log_error(connection *conn, const char *format, ...) QV_PRINTF(2, 3);
void write_access_record(connection *conn);
extern char last_error_text[8192];

// ---------------------------------------------------------------- output
int64_t send_all(connection *conn, const char *bytes, int64_t length);
int conn_write(connection *conn, const void *bytes, int64_t length);
int conn_printf(connection *conn, const char *format, ...) QV_PRINTF(2, 3);
int bounded_format(connection *conn, char *buffer, size_t size, const char *format, ...)
    QV_PRINTF(4, 5);
int bounded_vformat(connection *conn, char *buffer, size_t size, const char *format, va_list ap);
void send_error_page(connection *conn, int status, const char *reason, const char *format, ...)
    QV_PRINTF(4, 5);
int keep_alive_allowed(connection *conn);
const char *connection_header_value(connection *conn);

// One answer's head: start_response_head writes the status line, each
// add_head_line one line of this answer (given without its line end), and
// send_response_head adds what every final answer carries and the blank
// line, sends it in one write and sets response_status. Every head the
// engine sends is built this way. A head is always sent once started: a
// long one lives on the heap until then.
struct response_head {
    int status;
    int failed;  // formatting or memory failed: nothing is sent
    char *text;  // inline_text, or a heap block once a line did not fit
    size_t length;
    size_t capacity;
    char inline_text[2048];
};
void start_response_head(response_head *head, int status, const char *reason);
void add_head_line(response_head *head, const char *format, ...) QV_PRINTF(2, 3);
int send_response_head(connection *conn, response_head *head);  // bytes written, -1: not sent

// Body bytes count toward the access log's total; heads never do.
inline void count_body_bytes(connection *conn, int64_t sent) {
    if (sent > 0) conn->response_bytes += sent;
}
int send_body(connection *conn, const void *bytes, int64_t length);         // conn_write, counted
int print_body(connection *conn, const char *format, ...) QV_PRINTF(2, 3);  // conn_printf, counted

// ---------------------------------------------------------------- reading
void serve_socket(connection *conn);  // per-socket steps, then the request loop
void process_new_connection(connection *conn);
int getreq(connection *conn, char *error_text, size_t error_size);
int read_request(connection *conn, char *buf, int bufsiz, int *nread);
int request_head_length(const char *bytes, int length);
int parse_request_head(char *bytes, int length, request_record *request);
int is_known_method(const char *text);
int recv_some(connection *conn, char *destination, int room);

// ---------------------------------------------------------------- workers
void master_thread(server_context *server);
void worker_thread(server_context *server);
// Takes every connection waiting on the listener (up to a bound).
void accept_new_connection(server_context *server, const socket_entry *listener);
// Queues entries in order under one hold of the lock, waiting for room.
void enqueue_socket(server_context *server, const socket_entry *entries, int count);
bool dequeue_socket(server_context *server, socket_entry *out);
void close_connection(connection *conn);
void close_socket_gracefully(connection *conn);

// ---------------------------------------------------------------- start-up
int parse_port_spec(const char *text, int length, socket_entry *entry);
int open_listener(server_context *server);

// ---------------------------------------------------------------- dispatch
void dispatch_request(connection *conn);
void clean_uri_path(char *target);
void map_uri_to_path(connection *conn, char *path, file_info *info);
int is_hidden_path(connection *conn, const char *path);
int find_index_file(connection *conn, char *path, file_info *info);
int first_tls_listener(const server_context *server);
void redirect_to_tls_listener(connection *conn, int index);
int is_put_or_delete(const connection *conn);
// Percent-encodes control bytes, blanks, quotes and bytes from 0x80 up, so a
// path can stand in a Location header. Always terminates dst.
void encode_location_path(const char *src, char *dst, size_t dst_size);

// ---------------------------------------------------------------- file types
struct file_type_row {
    const char *suffix;
    size_t suffix_length;
    const char *content_type;
    const char *category;
};
extern const file_type_row file_type_table[];  // ends with a null suffix

struct entry_type {
    char type_label[64];
    const char *icon_class;
    int highlight;
};

int find_file_type(const char *name);
list_item mime_type_for_path(const server_context *server, const char *path);
void describe_entry_type(const char *name, int is_directory, entry_type *out);

// ---------------------------------------------------------------- static files
void format_http_date(int64_t time, char out[64]);
void format_etag(const file_info *info, char out[64]);
int check_not_modified(connection *conn, const char *path, const file_info *info);
void serve_static_file(connection *conn, const char *path, file_info *info);
void send_file_range(connection *conn, file_info *info, int64_t offset, int64_t length);
// Reads "bytes=%lld-%lld"; the count of numbers read (0, 1 or 2).
int parse_range_header(const char *value, long long *start, long long *end);

// ---------------------------------------------------------------- folders
struct dir_entry {
    connection *conn;
    char *name;
    file_info info;
    // What the type column sorts by, worked out once when the entry is
    // collected rather than at every comparison; null until then.
    const char *type_label;
    const char *type_extension;
};

struct entry_list {
    dir_entry *entries;
    int count;
    int capacity;
};

typedef void (*scan_callback)(dir_entry *entry, void *data);
int scan_folder(connection *conn, const char *folder, void *data, scan_callback callback);
void collect_listing_entry(dir_entry *entry, entry_list *list);
// `order` is one snapshot of listing_order taken for the whole sort, so a
// sort never sees the order change half way.
int compare_listing_entries(const dir_entry *a, const dir_entry *b, const char *order);
// Applies a "sort=" request to the server's order and writes the order that
// this request is to use into order_out (9 bytes, terminated).
void apply_sort_request(server_context *server, const char *query, char order_out[9]);

void send_folder_listing(connection *conn, const char *folder);
void print_listing_row(const dir_entry *entry);
void build_location_trail(const char *uri, char *out, size_t out_size);
void format_size_text(const file_info *info, char out[64]);

// ---------------------------------------------------------------- WebDAV
void handle_put_request(connection *conn, const char *path);
int put_dir(connection *conn, const char *path);
int forward_body_data(connection *conn, FILE *file);
void handle_delete_request(connection *conn, const char *path);
void handle_propfind_request(connection *conn, const file_info *info, const char *path);
void print_propfind_entry(connection *conn, const char *href, const file_info *info);

// ---------------------------------------------------------------- access list
int parse_subnet(const char *text, uint32_t *network, uint32_t *mask);
int check_access_list(server_context *server, uint32_t client);

// ---------------------------------------------------------------- Digest
struct digest_credentials {
    char *username;
    char *cnonce;
    char *response;
    char *uri;
    char *qop;
    char *nc;
    char *nonce;
};

struct password_file {
    FILE *stream;
    const char *memory;
    size_t size;
    size_t position;
};

void md5_hex_of_strings(char out[33], ...);  // strings ended by a null
int request_is_authorized(connection *conn, const char *path);
int put_delete_authorized(connection *conn);
int open_password_file(connection *conn, const char *path, password_file *file);
int match_password_file(connection *conn, password_file *file);
int parse_digest_credentials(connection *conn, char *buffer, size_t size,
                             digest_credentials *credentials);
char *read_password_line(password_file *file, char line[256]);
int digest_response_matches(const char *method, const char *ha1, const char *uri, const char *nonce,
                            const char *nc, const char *cnonce, const char *qop,
                            const char *response);
void send_digest_challenge(connection *conn);
void close_password_file(password_file *file);
void digest_start(void);  // draws the nonce key once per process

// ---------------------------------------------------------------- TLS
int setup_tls(server_context *server);
void *tls_new_session(void *tls_context, qv_socket sock);  // null on failure
int tls_accept(void *session);                             // 1 on success
int tls_read(void *session, char *buffer, int room);
int tls_write(void *session, const char *bytes, int length);
void tls_free_session(void *session);
void tls_teardown_locks(void);
void tls_free_context(server_context *server);
// The certificate and key files named by an ssl_certificate value (heap
// copies); 0 when out of memory.
int tls_file_names(const char *name, int (*openable)(const char *path), char **certificate_file,
                   char **private_key_file);

#endif
