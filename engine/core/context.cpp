// Applying the caller's option list, the server context and the small setters
// and getters through which a host tunes a running server.
#include <stdlib.h>
#include <string.h>

#include "core/context.h"
#include "core/internal.h"
#include "core/logging.h"
#include "core/text.h"

// Holds the settings of a server and hands them to its requests. Option texts are copied into the
// context, gaps are filled from the defaults, and each text is then parsed once into
// option_values, which option_flag and option_number read without parsing again. Settings that
// change while the server runs are atomics instead, with the listing order packed into one word.
// The connection records made at the end carry a pointer to the context, so it must outlive them.
static int find_option_index(const char *name) {
    for (int i = 0; i < NUM_OPTIONS; i++) {
        if (strcmp(option_table[i].name, name) == 0) return i;
    }
    return -1;
}

// The phrase completes the log line's "is not ...", so it has to read on from there, and for
// numbers and durations be followed by the range.
static const char *type_wanted(const option_row &row) {
    switch (row.type) {
        case OPTION_FLAG:
            return "yes or no";
        case OPTION_DURATION:
            return "a whole number of milliseconds";
        default:
            return "a whole number";
    }
}

// Every value is read here once, so that code that uses an option never
// meets a text it cannot read.
static int parse_option_values(server_context *server) {
    for (int i = 0; i < NUM_OPTIONS; i++) {
        const option_row &row = option_table[i];
        const char *text = server->options[i];
        if (!text || parse_option_text(row, text, &server->option_values[i])) continue;
        if (row.type == OPTION_FLAG) {
            log_error(placeholder_connection(server), "%s: \"%s\" is not %s", row.name, text,
                      type_wanted(row));
        } else {
            log_error(placeholder_connection(server), "%s: \"%s\" is not %s from %lld to %lld",
                      row.name, text, type_wanted(row), (long long)row.low, (long long)row.high);
        }
        return 0;
    }
    return 1;
}

// A null name ends the list, and a null list means defaults only. A repeated option is only warned
// about and its last value wins. After a failure the values copied so far stay in the context
// until free_server_context releases them.
int apply_option_list(server_context *server, const option_pair *options) {
    connection *log_conn = placeholder_connection(server);
    for (const option_pair *p = options; p && p->name; p++) {
        int i = find_option_index(p->name);
        if (i < 0) {
            log_error(log_conn, "Invalid option: %s", p->name);
            return 0;
        }
        if (!p->value) {
            log_error(log_conn, "%s: option value cannot be NULL", p->name);
            return 0;
        }
        if (server->options[i]) {
            log_error(log_conn, "warning: %s: duplicate option", p->name);
            free(server->options[i]);
        }
        server->options[i] = strdup(p->value);
    }
    for (int i = 0; i < NUM_OPTIONS; i++) {
        // Defaults fill only the slots still null, so an empty text given by the caller counts as
        // set and is kept.
        if (!server->options[i] && option_table[i].default_value) {
            server->options[i] = strdup(option_table[i].default_value);
        }
    }
    return parse_option_values(server);
}

void free_server_context(server_context *server) {
    if (!server) return;
    for (int i = 0; i < NUM_OPTIONS; i++) free(server->options[i]);
    free(server->listeners);
    delete server;
}

// Copying bytes keeps their order in memory, so load_listing_order gets the same text back on any
// byte order. Exactly eight bytes are read and no terminator is needed.
static uint64_t pack_order(const char *order8) {
    uint64_t word = 0;
    memcpy(&word, order8, 8);
    return word;
}

void load_listing_order(const server_context *server, char out[9]) {
    uint64_t word = server->listing_order.load(std::memory_order_acquire);
    memcpy(out, &word, 8);
    out[8] = 0;
}

void store_listing_order(server_context *server, const char *order8) {
    server->listing_order.store(pack_order(order8), std::memory_order_release);
}

// The value found on failure lands in the local copy only, so a caller that wants to try again
// must load the order anew.
bool exchange_listing_order(server_context *server, const char *expected8, const char *desired8) {
    uint64_t expected = pack_order(expected8);
    return server->listing_order.compare_exchange_strong(expected, pack_order(desired8),
                                                         std::memory_order_acq_rel);
}

// Null means that no such option exists; a known option without a value gives an empty text.
const char *qv_get_option(const server_context *server, const char *name) {
    int i = find_option_index(name);
    if (i < 0) return nullptr;
    return server->options[i] ? server->options[i] : "";
}

int qv_get_listening_port(const server_context *server) { return server->listening_port; }

void qv_set_cache_policy(server_context *server, int no_cache, int text_only) {
    server->no_cache.store(no_cache, std::memory_order_relaxed);
    server->no_cache_text_only.store(text_only, std::memory_order_relaxed);
}

void qv_set_cors(server_context *server, int on) {
    server->cors_enabled.store(on, std::memory_order_relaxed);
}

void qv_set_listing_order(server_context *server, const char *order) {
    char order8[8];
    // Exactly the first eight characters; a shorter text keeps the old tail.
    char old[9];
    load_listing_order(server, old);
    memcpy(order8, old, 8);
    // With "abcdefgh" stored, "XY" gives "XYcdefgh"; characters after the eighth are ignored.
    for (int i = 0; i < 8 && order[i]; i++) order8[i] = order[i];
    store_listing_order(server, order8);
}

request_record *qv_get_request_record(connection *conn) { return &conn->request; }

void qv_get_answer_summary(connection *conn, answer_summary *out) {
    platform_address_text(&conn->peer.remote_address, out->client, sizeof out->client);
    // The target is not copied: the summary points into the connection's record and must be used
    // before that is freed or reused.
    out->raw_target = conn->raw_target && conn->raw_target[0] ? conn->raw_target : nullptr;
    out->bytes_sent = conn->response_bytes;
    out->milliseconds = platform_monotonic_ms() - conn->request_started_ms;
    out->became_stream = conn->link && conn->link->stream_kind != STREAM_NONE;
}

int option_flag(const server_context *server, option_index option) {
    return server->option_values[option] != 0;
}

int64_t option_number(const server_context *server, option_index option) {
    return server->option_values[option];
}

// For a record made without its own buffer this sets null, so a buffer must be assigned before
// anything is parsed.
void use_own_buffer(connection *conn) {
    conn->buffer = conn->own_buffer;
    conn->data_len = 0;
}

connection *create_connection(server_context *server, int own_buffer) {
    // The record, the copy of the raw target and its own request buffer live
    // in one allocation for the whole life of the thread that uses it.
    size_t size = sizeof(connection) + (own_buffer ? 2 : 1) * REQUEST_BUFFER_SIZE;
    connection *conn = static_cast<connection *>(calloc(1, size));
    if (!conn) return nullptr;
    conn->buf_size = REQUEST_BUFFER_SIZE;
    // The target's 16384 bytes start right after the record and the optional request buffer
    // follows them, so one free() releases all three.
    conn->raw_target = reinterpret_cast<char *>(conn + 1);
    if (own_buffer) conn->own_buffer = conn->raw_target + REQUEST_BUFFER_SIZE;
    use_own_buffer(conn);
    conn->server = server;
    conn->request.app_data = server->user_data;
    // The zeroed memory would leave 0 here, which can be a real descriptor on POSIX systems.
    conn->peer.sock = QV_INVALID_SOCKET;
    return conn;
}
