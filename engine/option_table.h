// The options the engine knows, written once: each row gives the option's
// enumerator, its name and its default (nullptr: none). The row's position
// is the option's index into the server context. A new option is one row.
#ifndef QV_OPTION_TABLE_H
#define QV_OPTION_TABLE_H

#include "table_check.h"

// Expands one list three times, into an enum, a compile-time table and a set of static_asserts, so
// an enumerator and its row can't drift apart. Nothing runs at startup: the table is constant
// data, and a bad name stops the build. Each helper macro is defined just before its expansion and
// undefined after it, while the list itself stays defined for whoever includes this. Inserting or
// moving a row renumbers those after it, so code built against the old order must be rebuilt.
#define QV_OPTIONS(X)                                                                              \
    X(CGI_PATTERN, "cgi_pattern", "**.cgi$|**.pl$|**.php$")                                        \
    X(CGI_ENVIRONMENT, "cgi_environment", nullptr)                                                 \
    X(PUT_DELETE_AUTH_FILE, "put_delete_auth_file", nullptr)                                       \
    X(CGI_INTERPRETER, "cgi_interpreter", nullptr)                                                 \
    X(PROTECT_URI, "protect_uri", nullptr)                                                         \
    X(AUTHENTICATION_DOMAIN, "authentication_domain", "localhost.localdomain")                     \
    X(SSI_PATTERN, "ssi_pattern", nullptr)                                                         \
    X(THROTTLE, "throttle", nullptr)                                                               \
    X(ACCESS_LOG_FILE, "access_log_file", nullptr)                                                 \
    X(ENABLE_DIRECTORY_LISTING, "enable_directory_listing", "yes")                                 \
    X(ERROR_LOG_FILE, "error_log_file", nullptr)                                                   \
    X(GLOBAL_AUTH_FILE, "global_auth_file", nullptr)                                               \
    X(INDEX_FILES, "index_files", "index.html,index.htm,index.cgi,index.shtml,index.php,index.lp") \
    X(ENABLE_KEEP_ALIVE, "enable_keep_alive", "no")                                                \
    X(ACCESS_CONTROL_LIST, "access_control_list", nullptr)                                         \
    X(EXTRA_MIME_TYPES, "extra_mime_types", nullptr)                                               \
    X(LISTENING_PORTS, "listening_ports", "8080")                                                  \
    X(DOCUMENT_ROOT, "document_root", ".")                                                         \
    X(SSL_CERTIFICATE, "ssl_certificate", nullptr)                                                 \
    X(NUM_THREADS, "num_threads", "50")                                                            \
    X(RUN_AS_USER, "run_as_user", nullptr)                                                         \
    X(URL_REWRITE_PATTERNS, "url_rewrite_patterns", nullptr)                                       \
    X(HIDE_FILES_PATTERNS, "hide_files_patterns", nullptr)                                         \
    X(REQUEST_TIMEOUT_MS, "request_timeout_ms", "30000")                                           \
    X(ALLOW_PORT_REUSE, "allow_port_reuse", "0")                                                   \
    X(FALLBACK_FILE, "fallback_file", nullptr)                                                     \
    X(EXTRA_HEADERS, "extra_headers", nullptr)                                                     \
    X(CROSS_ORIGIN_ISOLATION, "cross_origin_isolation", "no")                                      \
    X(PRECOMPRESSED_FILES, "precompressed_files", "no")                                            \
    X(DOTFILES, "dotfiles", "deny")                                                                \
    X(LIVE_RELOAD, "live_reload", "off")                                                           \
    X(KEEP_ALIVE_LINGER_MS, "keep_alive_linger_ms", "2")                                           \
    X(FRONT_ANSWER_BYTES, "front_answer_bytes", "1048576")                                         \
    X(LISTENER_PER_FRONT, "listener_per_front", "yes")                                             \
    X(NETWORK_THROTTLE, "network_throttle", nullptr)                                               \
    X(PROXY_ROUTES, "proxy_routes", nullptr)

#define QV_OPTION_ENUMERATOR(id, name, default_value) id,
// Numbering starts at 0 and follows the list, so CGI_PATTERN is 0, CGI_ENVIRONMENT is 1 and the
// last row, PROXY_ROUTES, is 35. NUM_OPTIONS comes after it and so equals the number of rows, 36;
// it must stay last, because it sizes the table and bounds the loops.
enum option_index { QV_OPTIONS(QV_OPTION_ENUMERATOR) NUM_OPTIONS };
#undef QV_OPTION_ENUMERATOR

// Both pointers refer to string literals, which live as long as the program and must not be freed
// or written to.
struct option_row {
    const char *name;
    // Kept as text even for numbers and switches ("50", "no"), so a reader has to convert it, and
    // has to test for null first.
    const char *default_value;  // null: no default
};

#define QV_OPTION_ROW(id, name, default_value) {name, default_value},
// Being inline, the table is one object shared by all the sources that include this header. It
// expands the same list as the enum, so option_table[DOTFILES] is the row named "dotfiles".
inline constexpr option_row option_table[NUM_OPTIONS] = {QV_OPTIONS(QV_OPTION_ROW)};
#undef QV_OPTION_ROW

// A name given twice would leave the later row unreachable.
constexpr bool option_names_unique() {
    for (int i = 0; i < NUM_OPTIONS; i++) {
        // Starting past i compares each pair once and keeps a row from matching itself. The
        // compiler does this work, 630 comparisons for 36 rows.
        for (int j = i + 1; j < NUM_OPTIONS; j++) {
            if (same_text(option_table[i].name, option_table[j].name)) return false;
        }
    }
    return true;
}

// Code reads an option by its enumerator, the caller names it by its text:
// the two must be the same word, or the code would read another option.
#define QV_OPTION_CHECK(id, name, default_value) \
    static_assert(spells_enumerator(name, #id), "option " name " is not named like " #id);
// Gives every row its own assertion, so the build error names the faulty option. The message is
// joined from adjacent literals, which is why a row's name must be a string literal and not a
// constant.
QV_OPTIONS(QV_OPTION_CHECK)
#undef QV_OPTION_CHECK
static_assert(option_names_unique(), "an option name is given twice");

#endif
