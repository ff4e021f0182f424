// The launcher's settings, its command line and the browser command.
#ifndef QV_LAUNCHER_H
#define QV_LAUNCHER_H

#include <stddef.h>

#define QV_DOCUMENTATION_LINK "https://qorvex.example/testingserver/"

enum { DOCUMENT_ROOT_MAX = 4095, PORT_TEXT_MAX = 63, OPEN_COMMAND_MAX = 4095 };
// All -header values together, with a line feed between two: as much as a
// whole request head may hold.
enum { EXTRA_HEADERS_MAX = 16383 };
enum { MAX_UNKNOWN_ARGUMENTS = 8 };
// All -host names together, with a comma between two.
enum { ALLOWED_HOSTS_MAX = 4095 };

// -qr=: the QR code of the address in the start report.
enum qr_choice { QR_WHEN_TERMINAL, QR_ALWAYS, QR_NEVER };

// -log=: which requests get a console line.
enum log_choice { LOG_OFF, LOG_ON, LOG_ERRORS };

struct launcher_settings {
    char document_root[DOCUMENT_ROOT_MAX + 1];
    char port_text[PORT_TEXT_MAX + 1];
    const char *url_suffix;  // none: null
    const char *cert_path;
    bool cert_given;
    bool cert_auto;  // -cert=auto: the certificate is made and kept for the user
    // The opener: null for none; otherwise the default command or an
    // application path (open_is_path).
    const char *open_command;
    bool open_is_path;
    bool quiet;
    bool list_mode;
    int interface_index;
    int cors;
    int no_cache;
    int no_cache_text_only;
    qr_choice qr;
    const char *fallback_file;  // none: null
    // The -header values joined by line feeds; none: empty.
    char extra_headers[EXTRA_HEADERS_MAX + 1];
    // The -host names joined by commas; none: empty.
    char allowed_hosts[ALLOWED_HOSTS_MAX + 1];
    bool isolate;
    bool precompressed;
    // -keepalive=: connections serve request after request (the default);
    // off gives one request per connection.
    bool keepalive;
    // -dotfiles=: "deny" or "allow" for the engine's dotfiles option; null
    // leaves the engine's default (deny).
    const char *dotfiles;
    // -reload=: the engine's live_reload value, or null for off (the option
    // is then not passed at all).
    const char *reload;
    // Arguments of no known form: each is warned about, then ignored.
    const char *unknown_arguments[MAX_UNKNOWN_ARGUMENTS];
    int unknown_count;
    const char *interface_text;  // the -interface= value (not "list"), or null
    log_choice log;
    // -throttle=: the engine's network_throttle value ("DOWN,UP,MS" in
    // kbit/s and ms), empty for none; throttle_name is what the report
    // calls it.
    char throttle[48];
    char throttle_name[24];
    // The -proxy values ("/PREFIX=URL") joined by commas, the engine's
    // proxy_routes; none: empty.
    char proxy_routes[EXTRA_HEADERS_MAX + 1];
    const char *proxy_ca_file;                 // -proxy-ca=, or null
    bool proxy_remote;                         // -proxy-remote=on
    char error_text[DOCUMENT_ROOT_MAX + 128];  // room for a message naming the root
};

// PARSE_TOO_LONG: a value the launcher cannot take (error_text says which).
enum parse_result { PARSE_OK, PARSE_HELP, PARSE_TOO_LONG, PARSE_VERSION };

void init_launcher_settings(launcher_settings *s, const char *executable_folder);
parse_result parse_arguments(launcher_settings *s, int count, char **args);
// 1 when the folder to serve exists and is a folder; otherwise 0, with the
// reason (naming the folder) in error_text. Serving a missing folder would
// only answer 404 to everything.
int check_document_root(launcher_settings *s);
// The port number of the first -port= entry (after an address when it
// names one), or -1 when it names none; `address` gets the address of
// "127.0.0.1:8080", or is emptied.
long port_of_port_text(const char *port_text, char *address, size_t size);
// The entry of the local addresses that -interface= names, or -1 when it
// names none of the `count` entries.
int chosen_interface(const launcher_settings *s, int count);
// The start report's line for -throttle; 0 without one.
int describe_throttle(const launcher_settings *s, char *out, size_t size);
// The address this computer's browser opens: http(s)://localhost:PORT,
// which browsers take as a secure context even over plain HTTP; a -port=
// bound to one address that is not loopback is opened at that address,
// since localhost does not reach it. 0 when it does not fit.
int build_local_address(const launcher_settings *s, int port, char *out, size_t size);
// The address followed by the url suffix (with a "/" between them unless the
// suffix starts with one or with a backslash); 0 when it does not fit.
int build_page_address(const launcher_settings *s, const char *address, char *out, size_t size);
// The page address as a QR code should carry it: bytes that cannot stand in
// a URL (controls, blanks, quotes, non-ASCII) percent-encoded. 0 when it
// does not fit.
int build_qr_text(const launcher_settings *s, const char *address, char *out, size_t size);
// The command that opens `address` (plus the url suffix); 0 when it does not
// fit in `size` bytes. Every piece that comes from outside is quoted so the
// shell takes it as one argument.
int build_open_command(const launcher_settings *s, const char *address, char *out, size_t size);

struct server_context;
// The engine's start hook: sets the cache policy, the CORS switch and the
// listing order of `settings` (a launcher_settings) before the first
// connection is served.
void apply_launcher_policies(server_context *server, void *settings);

// The program with its UTF-8 arguments: returns only when it ends early
// (help, an error, the interface list); otherwise it serves until killed.
int run_launcher(int argc, char **argv);

#endif
