// The records that the engine's source files share: the option indexes, the
// server context, one connection, one socket and what is known about a file.
// What each file offers the others is declared in that file's own header.
#ifndef QV_INTERNAL_H
#define QV_INTERNAL_H

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/option_table.h"
#include "core/digest_guard_state.h"
#include "platform.h"
#include "qorvex_engine.h"

#if defined(__GNUC__)
#define QV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define QV_PRINTF(fmt_index, first_arg)
#endif

struct socket_entry {
    qv_socket sock;
    sockaddr_in local_address;
    sockaddr_in remote_address;
    unsigned is_tls : 1;
    unsigned tls_redirect : 1;
    int front;  // of a listener: the one front that accepts from it; -1: every front
};

enum { REQUEST_BUFFER_SIZE = 16384 };

struct front_thread;
struct front_slot;
struct memory_peer;
struct connection;

// Folder password files (.htpasswd) met so far, by path: any other name of
// one (a link, a hard link) is told by its identity (secrets.cpp).
enum { KNOWN_PASSWORD_FILES = 64 };
struct known_password_files {
    std::shared_mutex lock;
    int count;
    char paths[KNOWN_PASSWORD_FILES][QV_PATH_MAX];
};

// What a feature adds to the pages and files the engine serves (live
// reload's script), registered when the feature starts: files, listings and
// precompressed copies ask this record, so that they need not know the
// feature. All null when nothing is registered.
struct page_addition {
    // The tag that goes into every HTML answer, before its last "</body".
    const char *tag;
    size_t tag_length;
    // A file the feature serves from memory for this request, or null.
    const char *(*own_content)(connection *conn, const char *path, size_t *length);
};

// HTTP/2's entry points, set at start when it is offered (null otherwise):
// the transport reaches it through them without naming it.
struct http2_entry_points {
    void (*serve)(connection *conn);  // a TLS connection whose client chose h2
    // The bytes every event stream gets (stream_broadcast's).
    void (*broadcast)(server_context *server, const char *bytes, int length);
    void (*wake)(server_context *server);  // the server is stopping
    // Its event streams count in the server's bound with the fronts': how
    // many it holds, the order number of its oldest (INT64_MAX when none),
    // and the end of that oldest one.
    int (*event_streams)(server_context *server);
    int64_t (*oldest_event_stream)(server_context *server);
    void (*drop_oldest)(server_context *server);
};

// What the fronts reach of a feature that holds event streams (live
// reload), registered at start: the fronts name no feature.
struct stream_sink {
    // Before a front takes in new streams and pending broadcasts: 1 when
    // the sink took the lock its events are sent under, 0 when it has none
    // to take (it does not run).
    int (*lock_events)(server_context *server);
    void (*unlock_events)(server_context *server);
    // A new stream's first event, with the lock held: its length, 0 when
    // it does not fit.
    size_t (*first_event)(server_context *server, char *out, size_t size);
};

// What serving a connection made of it, for the front that holds it.
enum serve_outcome {
    SERVED_CLOSE,      // end the connection
    SERVED_KEEP,       // wait for the next request in the front
    SERVED_FILE_REST,  // the front sends the rest of the file, then goes on
    SERVED_STREAM,     // the front holds it as an event stream
};

struct server_context {
    std::atomic<int> stop_flag;  // 0 running, 1 stop requested, 2 master done
    void *tls_context;
    void *ticket_keys;          // the session tickets' keys (tls_tickets.cpp), or null
    void *backend_tls_context;  // the client side, for https proxy backends
    // The file the TLS private key was loaded from (owned), or null: it
    // must never be served, whatever name reaches it.
    char *tls_key_file;
    char *options[NUM_OPTIONS];
    // The last error line logged for this server (qv_get_error_text).
    mutable std::mutex error_lock;
    char error_text[8192];
    // Each option's text as its type reads it, parsed once at start (see
    // parse_option_text): a flag's 1 or 0, a number, a duration in ms.
    int64_t option_values[NUM_OPTIONS];
    server_hooks hooks;
    void *user_data;
    socket_entry *listeners;
    int num_listeners;
    std::atomic<int> default_rate_limit;
    // network_throttle's upload rate (bytes a second, 0: none) and the
    // latency before every answer, read once at start.
    int upload_bytes_per_second;
    int added_latency_ms;
    std::atomic<int> no_cache;
    std::atomic<int> no_cache_text_only;
    std::atomic<int> cors_enabled;
    int listening_port;
    int port_reuse;
    int port_shared;  // the listener lets the fronts' own listeners share its port
    // Eight order characters packed into one word, so that a reader always
    // sees a whole order (see load_listing_order).
    std::atomic<uint64_t> listing_order;
    int num_threads;
    // request_timeout_ms as a number, read once at start.
    int request_timeout_ms;
    // keep_alive_linger_ms and front_answer_bytes as numbers, read once at
    // start.
    int keep_alive_linger_ms;
    // How long a kept connection waits idle for its next request.
    int keep_alive_timeout_ms;
    int64_t front_answer_bytes;
    // Workers waiting for a connection in take_ready_slot.
    std::atomic<int> idle_workers;
    // Which front the next connection a worker accepts belongs to.
    std::atomic<unsigned> next_front;
    std::atomic<int> worker_accepting;  // a worker is taking a connection
    qv_mutex queue_lock;
    qv_cond thread_exit_cond;
    // Connections whose request head has arrived, in order of arrival,
    // waiting for a worker (front.cpp); guarded by queue_lock.
    front_slot *ready_first;
    front_slot *ready_last;
    qv_cond queue_not_empty;
    digest_guard_state digest_guard;
    known_password_files password_files;
    // The connection front: threads that accept and hold connections until
    // a request head has arrived (front.cpp). fronts_running counts those
    // threads, guarded by queue_lock.
    front_thread *fronts;
    int num_fronts;
    int fronts_running;
    std::atomic<int> open_connections;
    std::atomic<int> descriptor_shortage;  // logged once until accepting works again
    // A descriptor held in reserve, so that running out of them can be
    // logged (-1: none). Fronts accept under the gate shared; the one that
    // gives the spare back to log holds it alone, so that no other front's
    // accept takes the freed descriptor before the log file is opened.
    std::atomic<int> spare_descriptor;
    std::shared_mutex accept_gate;
    int connection_bound;               // held connections beyond it close the oldest idle
    int event_stream_bound;             // live-reload and other event streams held at most
    std::atomic<int64_t> streams_held;  // streams taken so far: numbers them by age
    // What the fronts, the workers and the request loop serve through,
    // registered at start (startup.cpp), so that they name no feature above
    // them: the answer to a request whose head passed its checks, the test
    // for a small file a front answers itself (null: none is), and the
    // holder of live reload's streams (null: none).
    void (*request_handler)(connection *conn);
    // The request loop that serves a connection a worker took.
    serve_outcome (*serve_connection)(connection *conn);
    int (*quick_request)(connection *conn, int64_t limit);
    const stream_sink *streams;
    // The watcher while live_reload is on (its event streams are held by
    // the fronts); null when it is off (live_reload.cpp).
    struct live_reload *reload;
    page_addition page_tag;
    http2_entry_points http2;
    struct http2_state *http2_state;  // the HTTP/2 connections (http2.h)
};

// The option's value, or null when unset.
inline const char *get_option(const server_context *server, option_index i) {
    return server->options[i];
}

// ---------------------------------------------------------------- connection
// How far the body of the current request has been taken from the
// connection (request_body.cpp); all zero for a new request.
struct body_reader {
    int chunked;         // the body comes in chunked framing
    int state;           // where the chunked decoder stands
    int offset;          // bytes after the head taken from the buffer
    int framing_bytes;   // length of the chunk-size line or trailers so far
    int failed;          // the body cannot be read any further
    int continue_sent;   // the client was invited to send its body
    int64_t chunk_left;  // data bytes left in the current chunk
    int64_t started_ms;  // the first read of the body from the socket
    int64_t received;    // body bytes read from the socket so far (framing too)
};

// A request's mapping made just before its dispatch (see is_quick_request),
// which the dispatch then takes instead of asking the system again.
struct premapped_request {
    int valid;
    int fits;
    const char *folder;
    int folder_length;
    file_info info;
    char path[QV_PATH_MAX];
};

// What an answer made of its connection (front_slot::stream_kind): an event
// stream that the front writes to from now on, or live reload's, which the
// front begins with its first event.
enum { STREAM_NONE = 0, STREAM_HELD = 1, STREAM_RELOAD = 2 };

// What a client may still send after an answer that left its input unread
// is read away, up to this much, before the close.
enum { DRAIN_BYTES = 1 << 20 };

// Where a connection stands in its life. Whoever owns the record in that
// state is the only thread that touches it; ownership passes with the
// pointer (into the ready queue, out of it, into a front's inbox), never
// by copying fields into another record.
enum slot_state {
    CONN_ACCEPTING,     // just taken off a listener, in no list yet: its taker's
    CONN_HANDSHAKING,   // the TLS handshake is under way: its front's
    CONN_READING_HEAD,  // waiting for (the rest of) a request head: its front's
    CONN_QUEUED,        // its head is whole, in the ready queue: the queue lock's
    CONN_WITH_WORKER,   // a worker (or its front's own record) serves it: that thread's
    CONN_SENDING_REST,  // the front sends the rest of a file answer: its front's
    CONN_KEPT_IDLE,     // answered, no byte of the next request yet: its front's
    CONN_STREAMING,     // an event stream, written to now and then: its front's
    CONN_CLOSING,       // the answer is out; the client's input is read away: its front's
    CONN_CLOSED,        // closed while events of the same wait may name it: its front's
};

struct slot_list {
    front_slot *first;
    front_slot *last;
};

// One connection from accept to close, with everything that outlives a
// request: the socket and its TLS session, what was read ahead of the next
// request, the rest of a file, input left to read away, a stream's kind and
// pending bytes. It belongs to one front thread, and at any time either that
// thread or one worker owns it (see slot_state); the worker's `connection`
// record points at it (connection::link) while it serves a request, and
// the answer writes what it leaves for the front straight into it.
struct front_slot {
    socket_entry entry;
    void *tls_session;
    front_thread *front;
    slot_state state;
    // On its way back to the front: what the front is to make of it.
    slot_state resume;
    slot_list *list;  // the front's list it is in, or null
    int known_to_poller;
    int peeked;  // the first byte on a TLS port was looked at
    int served;  // requests answered on it so far
    // What the front read before a worker took the connection: 1 when the
    // bytes read ahead came from reads that succeeded, -1 when the last read
    // failed (the peer closed, or the head's time ran out), 0 when they are
    // only what the previous request left.
    int read_ahead;
    int keep_after;   // after the file's rest: wait for the next request
    int stream_kind;  // STREAM_HELD, or STREAM_RELOAD for live reload's (see below)
    // Start of the current state, in monotonic ms; in the ready queue, when
    // its request came; with a worker, when its last answer was done (a
    // kept connection has been idle since then, however long the worker
    // waited for a next request before handing it back).
    int64_t since;
    // Of a kept connection: what its socket still had to send when its idle
    // time last ran out (0: it has not run out since the answer; -1: all
    // was taken, and its idle time started again then).
    int64_t unsent_at_idle;
    char *bytes;  // read ahead of the worker (heap), length bytes
    int length;
    int scanned;  // bytes of `bytes` already scanned for the head's end
    int whole;    // once the head has ended: its length with its small body's
    // Bytes still to read away before the close: set when the client may
    // still be sending what the last request left unread (a refused body, a
    // head that never ended), or the system would reset the connection.
    long drain_left;
    int64_t drain_until;
    // The rest of a file answer that the front sends on, when the client is
    // too slow to take it while the worker waits: from offset, left bytes.
    qv_file *file;
    int64_t offset;
    int64_t left;
    char *out;  // stream bytes not yet written, out_length of them
    int out_length;
    int64_t last_write;
    int64_t stream_order;     // of a stream: how many streams the server held before it
    front_slot *prev, *next;  // in one of the front's lists or the ready queue
    front_slot *queue_next;   // in a hand-back or closed list
};

struct connection {
    request_record request;  // first member: a connection is its request record
    server_context *server;
    // The connection this record serves a request of, which holds what
    // outlives the request; null between requests.
    front_slot *link;
    void *tls_session;
    socket_entry peer;
    // Set: the connection's bytes come from and go to memory instead of
    // the socket (memory_peer.h).
    memory_peer *memory;
    int64_t request_time;
    // When the request's head was whole (monotonic ms): how long an answer
    // took is counted from here.
    int64_t request_started_ms;
    int64_t response_bytes;
    int64_t body_length;       // declared length, -1 when none is declared
    int64_t consumed_content;  // body bytes taken (decoded, when chunked)
    body_reader body;
    // 0, or the status (400, 501) that refuses the request's framing, with
    // its message.
    int framing_status;
    const char *framing_message;
    // Where the request is parsed: the buffer of the connection served (its
    // slot's), or the record's own (own_buffer), if it was made with one.
    char *buffer;
    char *own_buffer;
    int close_after;
    int buf_size;
    int request_len;
    int data_len;
    int response_status;
    int rate_limit;
    int64_t rate_window;  // the rate limit's window began then (monotonic ms)
    int64_t rate_window_bytes;
    // The part of a millisecond that the upload rate still owes (throttle.cpp).
    int64_t upload_owed_us;
    // The request target as it arrived (before the query split and the
    // decoding); Digest checks compare the header's uri with it.
    char *raw_target;
    // Set when the credentials were right but their nonce had expired: the
    // challenge then says stale=true, so clients retry without asking.
    int nonce_stale;
    // Set once this request's nonce count has been taken: a second check of
    // the same header within the request (another password file) must not
    // count as its replay.
    int nonce_count_taken;
    // The rest of a generated answer that the client did not take at once,
    // kept on disk for the front to send as a file's rest (output.cpp).
    qv_file *spool;
    int64_t spool_length;
    int chunked_answer;  // the answer's body is being sent in chunks (output.cpp)
    // A worker's writes that wait must move at least the minimum rate
    // within each window (socket_io.cpp): start (0: none yet) and bytes.
    int64_t write_window_start;
    int64_t write_window_bytes;
    // Set on the record a front serves quick requests with (front.cpp):
    // nothing there may wait long for the client.
    int on_front;
    premapped_request *premapped;  // the front's record only
    // The folder the request's path was mapped under (the document root,
    // or a rewrite item's folder): a write's walk starts after it. Null
    // until the dispatch of a write has mapped the path.
    const char *write_folder;
    int write_folder_length;
    // Set on the records that serve an HTTP/2 stream's request: the access
    // log names the protocol the client spoke.
    int http2;
};

#endif
