// Live reload: with the live_reload option on, the served tree is watched,
// every HTML answer pulls in a small script, and the script learns of each
// burst of changes through an event stream and reloads its page (or swaps
// its stylesheets).
#ifndef QV_LIVE_RELOAD_H
#define QV_LIVE_RELOAD_H

#include <stddef.h>

#include "core/internal.h"
#include "core/text.h"

enum reload_mode { RELOAD_OFF, RELOAD_ON, RELOAD_FULL };

// The live_reload option's value ("on", "full" or "off", in any case); 0
// for another text.
int parse_reload_mode(const char *value, reload_mode *mode);
// 1 when the option is usable; otherwise 0 with the reason logged.
int check_reload_option(server_context *server);
// Starts the watcher and the holder of event streams when the option asks
// for them; 1, or 0 with the reason logged.
int start_live_reload(server_context *server);
// Ends both threads and closes every stream; what is handed over later is
// closed at once.
void stop_live_reload(server_context *server);
// Stops (when still running) and frees, once no worker can reach it.
void free_live_reload(server_context *server);

// 1 while live reload is on.
int live_reload_active(const server_context *server);
// The script, when the request is for its reserved path; null otherwise.
const char *live_reload_content(connection *conn, const char *path, size_t *length);
// Answers a request for the event stream with its head and hands its
// socket to the holder, which sends it its first event; 0 (nothing sent)
// when the request is not for it.
int answer_event_stream(connection *conn);
// The holder of the streams gives a new stream its first event, and the
// streams it holds the bursts sent so far, under the lock a burst is
// numbered and sent under: a stream gets every burst after its first
// event, each once.
void lock_reload_events(server_context *server);
void unlock_reload_events(server_context *server);
// A new stream's first event, with the lock held; its length, 0 when it
// does not fit.
size_t format_stream_hello(server_context *server, char *out, size_t size);

#endif
