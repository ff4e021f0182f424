// The engine's one error channel, its copy of the last message, and the
// access log. No log file stays open: each record opens, writes one line
// and closes, so a moved log file is simply created again.
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/logging.h"
#include "core/internal.h"
#include "core/text.h"

char last_error_text[8192];

namespace {
std::mutex last_error_lock;
// Keeps a record whole: one thread's line never interleaves with another's.
struct record_lock {
    FILE *stream;
    explicit record_lock(FILE *f) : stream(f) { platform_lock_stream(stream); }
    ~record_lock() { platform_unlock_stream(stream); }
};

// A request field as it may stand in a log line: control bytes escaped.
struct log_field {
    char text[8192];
    explicit log_field(const char *raw) { escape_control_bytes(raw ? raw : "", text, sizeof text); }
};
}  // namespace

connection *placeholder_connection(server_context *server) {
    // One record per thread, so that servers logging from different threads
    // never race on its back-pointer.
    static thread_local connection placeholder;
    placeholder.server = server;
    return &placeholder;
}

void log_error(connection *conn, const char *format, ...) {
    char message[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);

    {
        std::lock_guard<std::mutex> guard(last_error_lock);
        memcpy(last_error_text, message, strlen(message) + 1);
    }

    server_context *server = conn ? conn->server : nullptr;
    if (!server) return;
    {
        std::lock_guard<std::mutex> guard(server->error_lock);
        memcpy(server->error_text, message, strlen(message) + 1);
    }
    if (server->hooks.error_message_hook && server->hooks.error_message_hook(conn, message)) return;
    const char *path = get_option(server, ERROR_LOG_FILE);
    if (!path) return;
    FILE *f = fopen(path, "a+");
    if (!f) return;

    char address[64];
    platform_address_text(&conn->peer.remote_address, address, sizeof address);
    log_field text(message);
    {
        record_lock lock(f);
        fprintf(f, "[%010lu] [error] [client %s] ", (unsigned long)time(nullptr), address);
        if (conn->request.method) {
            log_field method(conn->request.method);
            log_field uri(conn->request.uri);
            fprintf(f, "%s %s: ", method.text, uri.text);
        }
        fprintf(f, "%s\n", text.text);
        fflush(f);
    }
    fclose(f);
}

size_t qv_get_error_text(const server_context *server, char *buffer, size_t size) {
    std::lock_guard<std::mutex> guard(server->error_lock);
    size_t length = strlen(server->error_text);
    if (size > 0) bounded_copy(buffer, size, server->error_text);
    return length;
}

static void write_optional_header(FILE *f, const request_record *request, const char *name) {
    const char *value = find_header_value(request, name);
    if (value) {
        log_field field(value);
        fprintf(f, " \"%s\"", field.text);
    } else {
        fputs(" -", f);
    }
}

void write_access_record(connection *conn) {
    const char *path = get_option(conn->server, ACCESS_LOG_FILE);
    if (!path) return;
    FILE *f = fopen(path, "a+");
    if (!f) return;

    char when[64];
    struct tm local;
    platform_local_time(conn->request_time, &local);
    strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);

    const request_record *r = &conn->request;
    log_field user(r->auth_user ? r->auth_user : "-");
    log_field method(r->method ? r->method : "-");
    log_field uri(r->uri ? r->uri : "-");
    log_field version(conn->http2 ? "2.0" : r->version);
    {
        record_lock lock(f);
        char address[20];
        platform_address_text(&conn->peer.remote_address, address, sizeof address);
        fprintf(f, "%s - %s [%s] \"%s %s HTTP/%s\" %d %lld", address, user.text, when, method.text,
                uri.text, version.text, conn->response_status, (long long)conn->response_bytes);
        write_optional_header(f, r, "Referer");
        write_optional_header(f, r, "User-Agent");
        fputc('\n', f);
        fflush(f);
    }
    fclose(f);
}
