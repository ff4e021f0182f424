// -log: one console line per answered request, after the start report.
#ifndef QV_REQUEST_LOG_H
#define QV_REQUEST_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "launcher.h"
#include "qorvex_engine.h"

// What a line says of one request.
struct request_line {
    const char *when;    // local time, "HH:MM:SS"
    const char *client;  // the client's address
    const char *method;
    const char *target;  // as it arrived, control bytes escaped
    int status;
    int64_t bytes;
    int64_t milliseconds;
};

// 1 when the request gets a line: the server's own script and stylesheet
// and the event streams would drown the author's requests in every page
// load (and a stream's line would only come when it ends).
int request_is_logged(log_choice choice, int status, const char *path, int became_stream);
// The line without its line end, the status coloured when `colour`; 4xx
// and 5xx are marked in the text too, since a pipe or a file shows no
// colour. Its length (cut to fit `size`).
size_t format_request_line(const request_line *line, int colour, char *out, size_t size);
// The engine's request_done_hook; the launcher_settings are the server's
// user data.
void log_request_done(connection *conn, int status);

#endif
