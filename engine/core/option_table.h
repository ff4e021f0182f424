// The options the engine knows, written once: each row gives the option's
// enumerator, its name, its default (nullptr: none), its type and one line
// of help. The row's position is the option's index into the server
// context. A new option is one row.
#ifndef QV_OPTION_TABLE_H
#define QV_OPTION_TABLE_H

#include <stdint.h>

#include "core/table_check.h"

// What an option's text must be; every value is checked once at start.
enum option_type {
    // parse_option_text accepts every string of this type. For a row such as dotfiles, whose help
    // names particular words, passing the check says nothing about the word.
    OPTION_TEXT,      // any text
    // Handled exactly like text by parse_option_text, so a malformed entry is not caught there.
    OPTION_LIST,      // comma-separated entries, each checked where it is used
    OPTION_FLAG,      // yes or no, in any case
    // Both ends of the range are allowed values.
    OPTION_NUMBER,    // a whole decimal number within the row's range
    // Parsed by the same digits-and-range code as a number; a unit suffix is refused.
    OPTION_DURATION,  // a whole number of milliseconds
};

// Each of these macros fills three fields of option_row at once: type, low and high. A row passes
// it as a single macro argument, and the commas appear only once that argument is expanded, so the
// X macros below can take five parameters while the struct has six fields.
#define QV_TEXT OPTION_TEXT, 0, 0
#define QV_LIST OPTION_LIST, 0, 0
// The 0 and 1 describe the parsed result; the flag branch of parse_option_text returns without
// consulting them.
#define QV_FLAG OPTION_FLAG, 0, 1
#define QV_NUMBER(low, high) OPTION_NUMBER, low, high
// The upper bound keeps every accepted duration within a signed 32-bit integer: "2147483647"
// passes, "2147483648" is refused.
#define QV_DURATION OPTION_DURATION, 0, INT32_MAX
// For durations where zero must be refused: with a low bound of 1, stream_comment_ms rejects "0".
#define QV_DURATION_AT_LEAST(low) OPTION_DURATION, low, INT32_MAX

// This list is expanded three times, with a different X each time: into the enumerators, the table
// rows and the name checks, which keeps all three in step. Inserting or moving a row renumbers
// those after it, so everything compiled against this header must be rebuilt together. Every line
// but the last needs its trailing backslash, and a // comment inside would swallow the rows that
// follow, since lines are joined before comments are removed. A nullptr default means no value at
// all, which differs from "0" or an empty string.
#define QV_OPTIONS(X)                                                                              \
    X(CGI_PATTERN, "cgi_pattern", "**.cgi$|**.pl$|**.php$", QV_LIST,                               \
      "patterns of script paths, only to find a script-like prefix of a missing path")             \
    X(CGI_ENVIRONMENT, "cgi_environment", nullptr, QV_TEXT, "accepted, no effect")                 \
    X(PUT_DELETE_AUTH_FILE, "put_delete_auth_file", nullptr, QV_TEXT,                              \
      "password file for the WebDAV writes (unset: refused)")                                      \
    X(CGI_INTERPRETER, "cgi_interpreter", nullptr, QV_TEXT, "accepted, no effect")                 \
    X(PROTECT_URI, "protect_uri", nullptr, QV_LIST, "password files by URI prefix, /prefix=file")  \
    X(AUTHENTICATION_DOMAIN, "authentication_domain", "localhost.localdomain", QV_TEXT,            \
      "the Digest realm")                                                                          \
    X(SSI_PATTERN, "ssi_pattern", nullptr, QV_TEXT, "accepted, no effect")                         \
    X(THROTTLE, "throttle", nullptr, QV_TEXT, "accepted, no effect")                               \
    X(ACCESS_LOG_FILE, "access_log_file", nullptr, QV_TEXT, "access log file, appended")           \
    X(ENABLE_DIRECTORY_LISTING, "enable_directory_listing", "yes", QV_FLAG,                        \
      "list folders without an index file")                                                        \
    X(ERROR_LOG_FILE, "error_log_file", nullptr, QV_TEXT, "error log file, appended")              \
    X(GLOBAL_AUTH_FILE, "global_auth_file", nullptr, QV_TEXT,                                      \
      "one Digest password file for every request")                                                \
    X(INDEX_FILES, "index_files", "index.html,index.htm,index.cgi,index.shtml,index.php,index.lp", \
      QV_LIST, "index file names, first found wins")                                               \
    X(ENABLE_KEEP_ALIVE, "enable_keep_alive", "no", QV_FLAG,                                       \
      "serve several requests per connection")                                                     \
    X(ACCESS_CONTROL_LIST, "access_control_list", nullptr, QV_LIST,                                \
      "which clients may connect, +/- and an IPv4 subnet, last match wins")                        \
    X(EXTRA_MIME_TYPES, "extra_mime_types", nullptr, QV_LIST,                                      \
      "MIME types by extension, .ext=type")                                                        \
    X(LISTENING_PORTS, "listening_ports", "8080", QV_LIST,                                         \
      "PORT, PORTs (TLS), PORTr (redirect), a.b.c.d:PORT; 0: any free port")                       \
    X(DOCUMENT_ROOT, "document_root", ".", QV_TEXT, "folder served")                               \
    X(SSL_CERTIFICATE, "ssl_certificate", nullptr, QV_TEXT, "PEM certificate and key")             \
    X(NUM_THREADS, "num_threads", "50", QV_NUMBER(0, 10000), "worker threads")                     \
    X(RUN_AS_USER, "run_as_user", nullptr, QV_TEXT, "user to switch to after binding (POSIX)")     \
    X(URL_REWRITE_PATTERNS, "url_rewrite_patterns", nullptr, QV_LIST,                              \
      "URI prefixes served from other folders, /prefix/=folder/")                                  \
    X(HIDE_FILES_PATTERNS, "hide_files_patterns", nullptr, QV_TEXT,                                \
      "paths that get 404 and are left out of listings")                                           \
    X(REQUEST_TIMEOUT_MS, "request_timeout_ms", "30000", QV_DURATION,                              \
      "time for a request head; each wait while reading a body or writing")                        \
    X(ALLOW_PORT_REUSE, "allow_port_reuse", "0", QV_NUMBER(0, 1),                                  \
      "1: SO_REUSEADDR on the listening socket")                                                   \
    X(FALLBACK_FILE, "fallback_file", nullptr, QV_TEXT,                                            \
      "file sent for a missing page, relative to document_root")                                   \
    X(EXTRA_HEADERS, "extra_headers", nullptr, QV_TEXT, "Name: value lines added to every answer") \
    X(CROSS_ORIGIN_ISOLATION, "cross_origin_isolation", "no", QV_FLAG,                             \
      "the two isolation headers on every answer")                                                 \
    X(PRECOMPRESSED_FILES, "precompressed_files", "no", QV_FLAG,                                   \
      "send the .br/.gz copy beside a file")                                                       \
    X(DOTFILES, "dotfiles", "deny", QV_TEXT,                                                       \
      "deny: .git, .env and the like get 404; allow: served")                                      \
    X(LIVE_RELOAD, "live_reload", "off", QV_TEXT,                                                  \
      "on, full or off: reload pages when document_root changes")                                  \
    X(KEEP_ALIVE_LINGER_MS, "keep_alive_linger_ms", "2", QV_DURATION,                              \
      "how long a worker waits for a kept connection's next request")                              \
    X(KEEP_ALIVE_TIMEOUT_MS, "keep_alive_timeout_ms", nullptr, QV_DURATION,                        \
      "how long a kept connection may wait idle for its next request; unset: request_timeout_ms")  \
    X(FRONT_ANSWER_BYTES, "front_answer_bytes", "1048576", QV_NUMBER(0, INT64_MAX),                \
      "the largest file a front thread answers itself; 0: none")                                   \
    X(LISTENER_PER_FRONT, "listener_per_front", "yes", QV_FLAG,                                    \
      "each front accepts from a listening socket of its own")                                     \
    X(NONCE_MAX_AGE_MS, "nonce_max_age_ms", "600000", QV_DURATION,                                 \
      "how long a Digest nonce stays valid (counted in whole seconds)")                            \
    X(RELOAD_WATCH_LIMIT, "reload_watch_limit", "0", QV_NUMBER(0, INT32_MAX),                      \
      "live reload watches at most this many folders; 0: as the system allows")                    \
    X(STREAM_COMMENT_MS, "stream_comment_ms", "15000", QV_DURATION_AT_LEAST(1),                    \
      "an idle event stream gets a comment line after this time")                                  \
    X(MAX_EVENT_STREAMS, "max_event_streams", nullptr, QV_NUMBER(0, INT32_MAX),                    \
      "live-reload event streams held at most, the oldest dropped first; 0 or unset: the default") \
    X(ALLOWED_HOSTS, "allowed_hosts", nullptr, QV_LIST,                                            \
      "Host names answered besides addresses, localhost and this machine's names")                 \
    X(TLS_PLAIN_URIS, "tls_plain_uris", nullptr, QV_LIST,                                          \
      "paths the TLS port also answers over plain HTTP instead of redirecting")                    \
    X(NETWORK_THROTTLE, "network_throttle", nullptr, QV_TEXT,                                      \
      "a slow network for every connection: DOWN_KBITS,UP_KBITS,LATENCY_MS")                       \
    X(TLS_TICKET_ROTATION_MS, "tls_ticket_rotation_ms", "3600000", QV_DURATION_AT_LEAST(1),        \
      "a new session ticket key after this long; the one before still opens tickets as long")      \
    X(PROXY_ROUTES, "proxy_routes", nullptr, QV_LIST,                                              \
      "URI prefixes passed to backends, /prefix=http://host:port")                                 \
    X(PROXY_CA_FILE, "proxy_ca_file", nullptr, QV_TEXT,                                            \
      "PEM authorities trusted for https backends besides the system's")                           \
    X(PROXY_REMOTE_BACKENDS, "proxy_remote_backends", "no", QV_FLAG,                               \
      "allow https backends that are not on this machine")                                         \
    X(ENABLE_HTTP2, "enable_http2", "yes", QV_FLAG,                                                \
      "offer HTTP/2 to TLS clients where libnghttp2 is found")

// Uses only the id and drops the rest of the row; the trailing comma lets NUM_OPTIONS follow the
// last one.
#define QV_OPTION_ENUMERATOR(id, name, default_value, type, help) id,
// Values count up from 0 in row order, so CGI_PATTERN is 0 and PUT_DELETE_AUTH_FILE is 2.
// NUM_OPTIONS comes last and therefore equals the number of rows; nothing may be placed after it
// or given an explicit value.
enum option_index { QV_OPTIONS(QV_OPTION_ENUMERATOR) NUM_OPTIONS };
#undef QV_OPTION_ENUMERATOR

// The field order must match the braces in QV_OPTION_ROW, which initialises by position.
struct option_row {
    const char *name;
    const char *default_value;  // null: no default
    option_type type;
    // Inclusive, and 64 bits wide because front_answer_bytes allows values up to INT64_MAX. Both
    // are zero and unused for text and lists.
    int64_t low, high;  // the range of a number or duration
    const char *help;
};

// The type argument expands to three initialisers here. The num_threads row becomes
// {"num_threads", "50", OPTION_NUMBER, 0, 10000, "worker threads"}.
#define QV_OPTION_ROW(id, name, default_value, type, help) {name, default_value, type, help},
// Being inline, the table is one object shared by all files that include this header; being
// constexpr, it can be read by the static_asserts below. Indexing it with an option_index gives
// that option's row.
inline constexpr option_row option_table[NUM_OPTIONS] = {QV_OPTIONS(QV_OPTION_ROW)};
#undef QV_OPTION_ROW

// A name given twice would leave the later row unreachable.
constexpr bool option_names_unique() {
    for (int i = 0; i < NUM_OPTIONS; i++) {
        // Starting at i + 1 compares each pair once and never a row with itself, which would
        // always count as a duplicate.
        for (int j = i + 1; j < NUM_OPTIONS; j++) {
            if (same_text(option_table[i].name, option_table[j].name)) return false;
        }
    }
    return true;
}

// Code reads an option by its enumerator, the caller names it by its text:
// the two must be the same word, or the code would read another option.
#define QV_OPTION_CHECK(id, name, default_value, type, help) \
    static_assert(spells_enumerator(name, #id), "option " name " is not named like " #id);
// Produces one static_assert per row, so a failure names the option at fault. For DOCUMENT_ROOT
// the text "document_root" is compared with the spelling of the enumerator, and a typo in either
// stops the build.
QV_OPTIONS(QV_OPTION_CHECK)
#undef QV_OPTION_CHECK
static_assert(option_names_unique(), "an option name is given twice");

// The one rule for every option's text: 1 when `text` is a value of the
// row's type, with the number it stands for in *out (a flag: 1 yes, 0 no;
// text and lists: 0). Numbers are plain decimal digits, so that "1s",
// "-5" or " 7" fail rather than being read as something else.
constexpr int parse_option_text(const option_row &row, const char *text, int64_t *out) {
    *out = 0;
    // Succeeds with *out at 0, so for these types the caller has to use the text itself, not the
    // number.
    if (row.type == OPTION_TEXT || row.type == OPTION_LIST) return 1;
    if (row.type == OPTION_FLAG) {
        // A flag that is neither word returns 0 with *out still 0, the same number as "no"; only
        // the return value tells the two apart.
        if (spells_enumerator(text, "yes")) *out = 1;
        return spells_enumerator(text, "yes") || spells_enumerator(text, "no");
    }
    // An empty string would otherwise skip the loop and pass as 0 wherever the range allows zero.
    if (*text == 0) return 0;
    int64_t value = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9') return 0;
        int digit = *text - '0';
        // Tests the bound before multiplying, so the arithmetic cannot overflow even when high is
        // INT64_MAX. With high 10000, "10001" reaches value 1000 and digit 1: 1000 is not above
        // 10000 / 10, but 10000 is above 10000 - 1, so it fails. The first test guards the
        // multiplication in the second, so their order matters.
        if (value > row.high / 10 || value * 10 > row.high - digit) return 0;
        value = value * 10 + digit;
    }
    // The low bound can only be judged once all digits are read, as a prefix may be smaller than
    // the whole number. A refused value leaves *out at 0.
    if (value < row.low) return 0;
    *out = value;
    return 1;
}

// Runs every default through the same parser as a configured value, so the two cannot follow
// different rules. Rows without a default are skipped, because parse_option_text reads its text
// without a null check.
constexpr bool option_defaults_parse() {
    for (int i = 0; i < NUM_OPTIONS; i++) {
        int64_t value = 0;
        const char *text = option_table[i].default_value;
        if (text && !parse_option_text(option_table[i], text, &value)) return false;
    }
    return true;
}
// Evaluated by the compiler, so a default outside its row's range, such as "20000" for
// num_threads, fails the build instead of the start. It also requires parse_option_text and the
// helpers it calls to stay constexpr.
static_assert(option_defaults_parse(), "an option's default is not a value of its type");

#endif
