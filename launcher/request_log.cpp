// The console's request log: a line per answer, in the order answers end.
#include "request_log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "launcher.h"
#include "notices.h"
#include "platform.h"
#include "stylesheet.h"

int request_is_logged(log_choice choice, int status, const char *path, int became_stream) {
    if (choice == LOG_OFF || became_stream) return 0;
    // The path must match whole and with its case: the stylesheet's own URI is dropped even when
    // its answer was an error.
    if (path && (strcmp(path, reload_script_uri) == 0 || strcmp(path, reload_events_uri) == 0 ||
                 strcmp(path, stylesheet_uri) == 0))
        return 0;
    // LOG_ERRORS is the choice left here: it logs a 404 but not a 304, while LOG_ON logs both.
    return choice == LOG_ON || status >= 400;
}

// Green for success, cyan for redirects and 304s, yellow for the client's
// errors, red for the server's.
static const char *status_colour(int status) {
    // Tested from the top down, so 503 stops at the first test; whatever lies under 300 is green.
    if (status >= 500) return "\x1b[31m";
    if (status >= 400) return "\x1b[33m";
    if (status >= 300) return "\x1b[36m";
    return "\x1b[32m";
}

size_t format_request_line(const request_line *line, int colour, char *out, size_t size) {
    if (size == 0) return 0;
    char status[16] = "-";
    if (line->status > 0) snprintf(status, sizeof status, "%d", line->status);
    // The mark is "!" or a blank, so both kinds of line keep the same width; a coloured 404 reads
    // ESC[33m404!ESC[0m.
    int n = snprintf(out, size, "%s  %s  %s%s%s%s  %s %s  %lld B  %lld ms", line->when,
                     line->client, colour ? status_colour(line->status) : "", status,
                     line->status >= 400 ? "!" : " ", colour ? "\x1b[0m" : "", line->method,
                     line->target, (long long)line->bytes, (long long)line->milliseconds);
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    // snprintf returns the length the whole line would need, so a cut line reports the size - 1
    // bytes that are really in out.
    return (size_t)n < size ? (size_t)n : size - 1;
}

void log_request_done(connection *conn, int status) {
    const request_record *request = qv_get_request_record(conn);
    const launcher_settings *s = static_cast<const launcher_settings *>(request->app_data);
    answer_summary answer;
    qv_get_answer_summary(conn, &answer);
    if (!request_is_logged(s->log, status, request->uri, answer.became_stream)) return;
    char when[16];
    struct tm local;
    time_t now = time(nullptr);
    if (!platform_local_time((int64_t)now, &local) ||
        strftime(when, sizeof when, "%H:%M:%S", &local) == 0)
        snprintf(when, sizeof when, "--:--:--");
    char method[64], target[2048];
    // Raw control bytes from a request could move the console's cursor or change its colours.
    escape_control_bytes(request->method ? request->method : "-", method, sizeof method);
    const char *raw = answer.raw_target ? answer.raw_target : request->uri;
    escape_control_bytes(raw ? raw : "-", target, sizeof target);
    request_line line = {
        when, answer.client, method, target, status, answer.bytes_sent, answer.milliseconds};
    // Where standard output goes does not change while the server runs.
    static const int colour = platform_stdout_is_terminal();
    // Method and target take at most 63 + 2047 bytes, which leaves 290 for the other fields.
    char text[2400];
    format_request_line(&line, colour, text, sizeof text);
    print_after_report(text);
}
