// Gathering changes into bursts, the events that announce them, and which
// changes do not count.
#include "reload/change_burst.h"

#include <stdio.h>
#include <string.h>

#include "auth/digest.h"
#include "core/text.h"

// Collects file changes into one burst, works out when it is over and writes it as a server-sent
// event. burst_add records paths and times, burst_is_due and burst_wait_ms read those times,
// format_change_event turns the paths into text, and burst_sent empties the burst but keeps the
// moment of sending, against which the next changes are judged. A burst that cannot name all its
// paths falls back to "everything". Nothing here locks, so threads that share a burst must guard
// it themselves. The name tests at the end stand apart and keep no state.
void burst_clear(change_burst *burst) {
    burst->first_ms = burst->last_ms = burst->sent_ms = 0;
    burst->began_quiet = burst->at_once = 0;
    burst->everything = 0;
    burst->count = 0;
}

void burst_sent(change_burst *burst, int64_t now_ms) {
    burst_clear(burst);
    // Stamped after the clearing, which would otherwise reset it to 0, the mark for "none sent
    // yet".
    burst->sent_ms = now_ms;
}

static int quiet_since_sent(const change_burst *burst, int64_t now_ms) {
    return burst->sent_ms == 0 || now_ms - burst->sent_ms >= BURST_QUIET_MS;
}

int burst_is_empty(const change_burst *burst) { return !burst->everything && burst->count == 0; }

static int has_path(const change_burst *burst, const char *path) {
    for (int i = 0; i < burst->count; i++) {
        if (strcmp(burst->paths[i], path) == 0) return 1;
    }
    return 0;
}

// The order matters: quiet and emptiness are judged before the burst changes, and last_ms moves
// before the early returns, so a repeated path or a change to an "everything" burst still prolongs
// it.
void burst_add(change_burst *burst, const char *relative_path, int64_t now_ms, int change) {
    int quiet = quiet_since_sent(burst, now_ms);
    // After a burst sent at 1000, an attribute change at 1040 is dropped, while one at 1100 opens
    // a new burst. In a burst already open it counts like any other change.
    if (change == CHANGE_ATTRIBUTES && !quiet && burst_is_empty(burst)) return;
    if (burst_is_empty(burst)) {
        burst->first_ms = now_ms;
        burst->began_quiet = quiet;
    }
    burst->last_ms = now_ms;
    // Of a build's run of writes only the burst it begins with is sent at
    // once; those that follow it are gathered in full.
    if (change == CHANGE_SETTLED && burst->began_quiet) burst->at_once = 1;
    if (burst->everything) return;
    char path[BURST_PATH_SIZE];
    // snprintf returns the length the whole path needs, so a cut path is noticed and never stored
    // under a wrong name.
    if (!relative_path || snprintf(path, sizeof path, "/%s", relative_path) >= (int)sizeof path) {
        burst->everything = 1;
        return;
    }
    if (has_path(burst, path)) return;
    // The 33rd different path lands here. The 32 stored ones stay in place but no longer matter.
    if (burst->count == BURST_MAX_PATHS) {
        burst->everything = 1;
        return;
    }
    memcpy(burst->paths[burst->count++], path, strlen(path) + 1);
}

static int quiet_needed(const change_burst *burst) {
    return burst->at_once ? BURST_SETTLED_QUIET_MS : BURST_QUIET_MS;
}

int burst_is_due(const change_burst *burst, int64_t now_ms) {
    if (burst_is_empty(burst)) return 0;
    return now_ms - burst->last_ms >= quiet_needed(burst) ||
           now_ms - burst->first_ms >= BURST_LONGEST_MS;
}

// Gives 0 for a burst that burst_is_due would report as due. With the first change at 1000 and the
// last at 1450, the quiet ends at 1550 but the longest time at 1500, so at 1460 the wait is 40 ms,
// or idle if that is shorter.
int burst_wait_ms(const change_burst *burst, int64_t now_ms, int idle) {
    if (burst_is_empty(burst)) return idle;
    int64_t quiet_end = burst->last_ms + quiet_needed(burst);
    int64_t longest_end = burst->first_ms + BURST_LONGEST_MS;
    int64_t due = quiet_end < longest_end ? quiet_end : longest_end;
    if (due <= now_ms) return 0;
    return idle < 0 || due - now_ms < idle ? (int)(due - now_ms) : idle;
}

static int is_stylesheet(const char *path) {
    size_t n = strlen(path);
    return n > 4 && ascii_casecmp(path + n - 4, ".css") == 0;
}

int burst_is_stylesheets_only(const change_burst *burst) {
    // An empty burst must not pass as "all stylesheets", and an "everything" burst may hold other
    // files.
    if (burst->everything || burst->count == 0) return 0;
    for (int i = 0; i < burst->count; i++) {
        if (!is_stylesheet(burst->paths[i])) return 0;
    }
    return 1;
}

// One path as a JSON string; 0 when it does not fit in the room left.
static int append_json_string(char *out, size_t size, size_t *at, const char *text) {
    static const char hex[] = "0123456789abcdef";
    // Works on a copy of the offset, so a failure leaves the caller's position unchanged.
    size_t j = *at;
    if (j + 1 >= size) return 0;
    out[j++] = '"';
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        // Reserves the longest step, six bytes for an escape, plus the closing quote.
        if (j + 7 >= size) return 0;
        if (*p == '"' || *p == '\\') {
            out[j++] = '\\';
            out[j++] = (char)*p;
        } else if (*p < 0x20 || *p == 0x7f) {
            memcpy(out + j, "\\u00", 4);
            out[j + 4] = hex[*p >> 4];
            out[j + 5] = hex[*p & 15];
            j += 6;
        } else {
            // Bytes from 0x80 up pass unchanged, so UTF-8 names stay UTF-8.
            out[j++] = (char)*p;
        }
    }
    if (j + 1 >= size) return 0;
    out[j++] = '"';
    *at = j;
    return 1;
}

// The list of paths, or 0 when the whole list does not fit.
static int append_paths(const change_burst *burst, char *out, size_t size, size_t *at) {
    for (int i = 0; i < burst->count; i++) {
        if (i > 0) {
            if (*at + 1 >= size) return 0;
            out[(*at)++] = ',';
        }
        if (!append_json_string(out, size, at, burst->paths[i])) return 0;
    }
    return 1;
}

size_t format_change_event(const change_burst *burst, unsigned long generation, int swap_sheets,
                           char *out, size_t size) {
    static const char tail[] = "]}\n\n";
    int everything = burst->everything;
    for (;;) {
        // Worked out anew in each round, because falling back to "everything" must also turn css
        // off.
        int css = swap_sheets && !everything && burst_is_stylesheets_only(burst);
        int n = snprintf(
            out, size, "event: change\ndata: {\"generation\":%lu,\"css\":%s,\"all\":%s,\"paths\":[",
            generation, css ? "true" : "false", everything ? "true" : "false");
        if (n < 0 || (size_t)n >= size) return 0;
        size_t at = (size_t)n;
        // The list gets four bytes less than the buffer, the length of the tail, so a list that
        // fits leaves room for the tail and its terminator.
        if (everything || append_paths(burst, out, size - (sizeof tail - 1), &at)) {
            memcpy(out + at, tail, sizeof tail);
            return at + sizeof tail - 1;
        }
        // The next round rewrites the text from the start and skips the paths, so the loop runs at
        // most twice.
        everything = 1;  // the paths did not fit: the event says "everything"
    }
}

// The instance text goes in as it is, so it must need no JSON escaping. A text that would be cut
// gives 0.
size_t format_hello_event(const char *instance, unsigned long generation, char *out, size_t size) {
    // A second between reconnections: a restarted server is found again soon.
    int n = snprintf(
        out, size, "retry: 1000\nevent: hello\ndata: {\"instance\":\"%s\",\"generation\":%lu}\n\n",
        instance, generation);
    return n >= 0 && (size_t)n < size ? (size_t)n : 0;
}

static int ends_with(const char *name, size_t n, const char *tail) {
    size_t k = strlen(tail);
    return n >= k && strcmp(name + n - k, tail) == 0;
}

// vim probes whether it may write a folder with 4913, or 4913 + 123 * k
// when that name is taken.
static int is_vim_probe(const char *name) {
    long number = 0;
    for (const char *p = name; *p; p++) {
        // The bound is tested before multiplying, so number stays at or below 1000000009 and fits
        // a 32-bit long.
        if (*p < '0' || *p > '9' || number > 100000000) return 0;
        number = number * 10 + (*p - '0');
    }
    // 5036 passes, being 4913 + 123; 5000 does not, as 87 is left over. An empty name stays at 0
    // and fails.
    return name[0] != '0' && number >= 4913 && (number - 4913) % 123 == 0;
}

int is_editor_scratch_name(const char *name) {
    static const char *const tails[] = {"~",        ".swp",    ".swx",         ".swo",
                                        ".tmp",     ".crswap", "___jb_tmp___", "___jb_old___",
                                        ".kate-swp"};
    size_t n = strlen(name);
    for (const char *tail : tails) {
        if (ends_with(name, n, tail)) return 1;
    }
    // Emacs keeps its auto-save copy as #name#.
    if (n >= 2 && name[0] == '#' && name[n - 1] == '#') return 1;
    return is_vim_probe(name);
}

int name_is_ignored(server_context *server, const char *name) {
    if (name[0] == '.' || is_password_file(name, 1)) return 1;
    const char *hide = get_option(server, HIDE_FILES_PATTERNS);
    if (hide && pattern_match_length(hide, (int)strlen(hide), name) > 0) return 1;
    return platform_name_is_hidden(name);
}

int change_is_ignored(server_context *server, const char *relative_path) {
    // Null means that anything may have changed, so it must get through.
    if (!relative_path) return 0;
    char name[BURST_PATH_SIZE];
    const char *p = relative_path;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > 0) {
            // A name too long for the buffer cannot be tested, so the change is reported rather
            // than lost.
            if (n >= sizeof name) return 0;
            memcpy(name, p, n);
            name[n] = 0;
            if (name_is_ignored(server, name)) return 1;
            // Only the last name is tested for editor scratch: "build.tmp/a.html" still counts,
            // "a.html.tmp" does not. The test above covers every folder on the way, so
            // ".git/index" is ignored at its first name.
            if (!end && is_editor_scratch_name(name)) return 1;
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}
