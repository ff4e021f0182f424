// qorvextestingserver: serves a folder over HTTP for testing web pages,
// prints the address to use, opens the browser at it and serves until the
// process is ended.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "addresses.h"
#include "authority_page.h"
#include "auto_certificate.h"
#include "launcher.h"
#include "notices.h"
#include "platform.h"
#include "qorvex_engine.h"
#include "qr_code.h"
#include "qr_terminal.h"
#include "request_log.h"
#include "stylesheet.h"

static const char help_text[] =
    "\n"
    "Documentation:\n"
    "  " QV_DOCUMENTATION_LINK
    "\n"
    "\n"
    "Parameters:\n"
    "  -root=###     ... set the server root folder (default=current folder)\n"
    "  -url=###      ... set a url (relative to root) that should be opened on startup\n"
    "  -interface=#  ... select the network-interface (IP-address)\n"
    "                    use 'list' as parameter to see all available\n"
    "  -port=###     ... set a custom port (default=use a random free port)\n"
    "  -cors=###     ... send the CORS header, true (default) or false\n"
    "  -nocache=#### ... default = send no-cache headers only for textual files\n"
    "                    all = send no-cache headers for all files\n"
    "                    off = no cache control\n"
    "  -open=###     ... default = open the server-url in the default browser\n"
    "                ... no = do not open anything\n"
    "                ... an app-path = call that app with the url as parameter\n"
    "  -cert=###     ... path to a .pem ssl certificate file (for HTTPS usage)\n"
    "                    auto = make a self-signed one and keep it for later starts\n"
    "  -keepalive=## ... on (default) = keep connections open for further requests\n"
    "                    off = close each connection after one answer\n"
    "  -host=###     ... also answer requests that name this host (repeatable)\n"
    "  -qr=####      ... auto = QR code of the address on a terminal (default)\n"
    "                    on = always, off = never\n"
    "  -fallback=### ... file (relative to root) sent for missing pages (app routes)\n"
    "  -header=###   ... add a header \"Name: value\" to every answer (repeatable)\n"
    "  -isolate=###  ... on = cross-origin isolation headers, off (default)\n"
    "  -precompressed=###\n"
    "                ... on (default) = send the .br/.gz copy of a file when accepted\n"
    "                    off = send files as they are\n"
    "  -dotfiles=### ... deny (default) = answer 404 for .git, .svn, .hg and .env files\n"
    "                    allow = serve them like any other file\n"
    "  -reload=###   ... on = reload the page when a served file changes\n"
    "                    (changed stylesheets are swapped in place)\n"
    "                    full = reload for every change, off = never (default)\n"
    "  --version     ... print the version\n"
    "  -log=###      ... on = print a line for every request after the report\n"
    "                    errors = only 4xx and 5xx answers, off = none (default)\n"
    "  -throttle=### ... 3g, 4g or slow-wifi = a slow network for every answer and\n"
    "                    upload, or KBITS[,MS] = that rate and latency; off (default)\n"
    "  -proxy=###    ... /PREFIX=http://HOST:PORT = pass requests under /PREFIX to\n"
    "                    that server (repeatable; the longest prefix wins)\n"
    "  -proxy-ca=### ... a .pem file of the authorities that issued https backends'\n"
    "                    certificates (besides those this computer trusts)\n"
    "  -proxy-remote=###\n"
    "                ... on = allow https backends on other computers, off (default)\n"
    "  -q            ... quiet, no console output\n"
    "  -? or -help   ... show this help\n"
    "\n"
    "\n";

static void print_help(void) {
    printf("\n%s %s\n", "qorvex Testing Server", QV_VERSION_TEXT);
    puts(help_text);
}

static void warn_unknown_arguments(const launcher_settings *s) {
    for (int i = 0; i < s->unknown_count; i++)
        printf("warning: unknown argument %s ignored (-help lists them)\n",
               s->unknown_arguments[i]);
}

// The folder of the running executable, with its trailing separator.
static void executable_folder(char *out, size_t size) {
    platform_executable_path(out, size);
    char *slash = strrchr(out, '/');
    char *backslash = strrchr(out, '\\');
    char *cut = slash > backslash ? slash : backslash;
    if (cut) cut[1] = 0;
    size_t len = strlen(out);
    if (len > 4 && strcmp(out + len - 3, "/./") == 0) out[len - 2] = 0;
}

// The addresses that can be chosen, each with its interface where the
// system names one, then those that cannot, so that every one is seen.
static void print_interface_lines(void) {
    for (int i = 0; i < local_address_count; i++) {
        printf("interface %d: %s", i, local_addresses[i]);
        if (local_address_names[i]) printf(" (%s)", local_address_names[i]);
        printf("\n");
    }
    for (int i = 0; i < left_out_count; i++) {
        const left_out_address *a = &left_out_addresses[i];
        printf("not offered: %s (%s, %s)\n", a->found.address, a->found.name, a->reason);
    }
}

static void list_interfaces(void) {
    print_interface_lines();
    printf("\n");
}

// An -interface= that names no entry would print and open another one.
static void print_no_such_interface(const launcher_settings *s) {
    printf("ERROR: -interface=%s names no interface; %s\n", s->interface_text,
           local_address_count > 0 ? "these are the ones to choose from:"
                                   : "this computer has no local-network address");
    print_interface_lines();
}

static void print_local_folder(const char *root) {
    char shown[4096 * 3];
    printf("%s", platform_console_text(root, shown, sizeof shown));
}

// What the printed address reaches: a listener on loopback alone is no use
// to a phone, so it gets localhost and no code.
enum address_reach { REACH_NETWORK, REACH_THIS_COMPUTER, REACH_LOOPBACK_ONLY };

static bool wants_address_code(const launcher_settings *s, address_reach reach) {
    if (reach == REACH_LOOPBACK_ONLY) return false;
    return s->qr == QR_ALWAYS || (s->qr == QR_WHEN_TERMINAL && platform_stdout_is_terminal());
}

// The fingerprint in two lines of 16 bytes, as phones show it in pieces.
static void print_fingerprint(const char *fingerprint) {
    printf("Certificate fingerprint (SHA-256):\n  %.47s\n  %s\n", fingerprint,
           strlen(fingerprint) > 48 ? fingerprint + 48 : "");
}

// `fingerprint` is the automatic certificate's, or null.
static void print_address_lines(bool network, const char *address, const char *fingerprint) {
    printf("Server address for %s:\n  %s\n", network ? "the local network" : "this computer",
           address);
    if (fingerprint) print_fingerprint(fingerprint);
}

// On a terminal a code that would wrap, or characters it cannot show, give
// one line that says so instead.
static bool code_fits_terminal(const qr_code *code) {
    if (!platform_stdout_is_terminal()) return true;
    const char *reason = platform_terminal_cannot_draw();
    if (reason) {
        printf("no QR code: %s\n\n", reason);
        return false;
    }
    int needed = code->size + 2 * QR_QUIET_ZONE;
    int columns = platform_terminal_columns();
    if (columns > 0 && columns < needed) {
        printf("widen the window to %d columns to show the QR code\n\n", needed);
        return false;
    }
    return true;
}

// The address (with the page to open) as a QR code for a phone's camera;
// nothing at all when it is too long for the largest code. The code pushes
// the lines above it out of a small window, so the address follows it.
static void print_address_code(const launcher_settings *s, const char *address, bool network,
                               const char *fingerprint) {
    static char text[OPEN_COMMAND_MAX + 1];
    static qr_code code;
    static char drawing[QR_TERMINAL_TEXT_MAX];
    if (!build_qr_text(s, address, text, sizeof text)) return;
    if (!qr_encode(text, strlen(text), &code) || !code_fits_terminal(&code)) return;
    size_t length = qr_terminal_text(&code, drawing, sizeof drawing);
    if (!length) return;
    fflush(stdout);
    platform_write_terminal_text(drawing, length);
    printf("\n");
    print_address_lines(network, address, fingerprint);
    printf("\n");
}

static void print_start_report(const launcher_settings *s, const char *address, address_reach reach,
                               const char *fingerprint) {
    bool network = reach == REACH_NETWORK;
    if (QV_CONSOLE_LEADING_BLANK) printf("\n");
    printf("Running localhost server...\n\n");
    printf("Local folder:\n  ");
    print_local_folder(s->document_root);
    printf("\n\n");
    print_address_lines(network, address, fingerprint);
    printf(network ? "\n\n" : "\n");
    if (wants_address_code(s, reach)) print_address_code(s, address, network, fingerprint);
    char throttled[160];
    if (describe_throttle(s, throttled, sizeof throttled)) printf("%s\n\n", throttled);
    printf("Close this window to stop the server!\n\n\n");
}

// The listing's stylesheet, and with -cert=auto the authority's answers.
static const char *launcher_content(connection *conn, const char *path, size_t *out_length) {
    const char *text = stylesheet_responder(conn, path, out_length);
    return text ? text : authority_responder(conn, path, out_length);
}

static server_context *start_engine(const launcher_settings *s, const char **error) {
    option_pair options[24] = {
        {"document_root", s->document_root},
        {"listening_ports", s->port_text},
        {"cgi_pattern", ""},
        {"ssi_pattern", ""},
        {"index_files", "index.html,index.htm,tour.html,qorvex.html"},
    };
    // Only what was asked for is added, so that without these arguments the
    // engine starts exactly as it always has.
    int n = 5;
    if (s->cert_given) options[n++] = {"ssl_certificate", s->cert_path};
    if (s->fallback_file) options[n++] = {"fallback_file", s->fallback_file};
    if (s->extra_headers[0] != '\0') options[n++] = {"extra_headers", s->extra_headers};
    if (s->isolate) options[n++] = {"cross_origin_isolation", "yes"};
    if (s->precompressed) options[n++] = {"precompressed_files", "yes"};
    if (s->keepalive) options[n++] = {"enable_keep_alive", "yes"};
    if (s->dotfiles) options[n++] = {"dotfiles", s->dotfiles};
    if (s->reload) options[n++] = {"live_reload", s->reload};
    if (QV_RESTART_REUSES_PORT) options[n++] = {"allow_port_reuse", "1"};
    // Always set: the launcher answers only its own names and the -host ones.
    options[n++] = {"allowed_hosts", s->allowed_hosts};
    if (s->cert_auto) {
        options[n++] = {"extra_mime_types", authority_mime_types};
        options[n++] = {"tls_plain_uris", authority_plain_uris};
    }
    if (s->throttle[0]) options[n++] = {"network_throttle", s->throttle};
    if (s->proxy_routes[0]) options[n++] = {"proxy_routes", s->proxy_routes};
    if (s->proxy_ca_file) options[n++] = {"proxy_ca_file", s->proxy_ca_file};
    if (s->proxy_remote) options[n++] = {"proxy_remote_backends", "yes"};
    options[n] = {nullptr, nullptr};
    server_hooks hooks = {};
    hooks.file_content_hook = launcher_content;
    hooks.server_start_hook = apply_launcher_policies;
    hooks.notice_hook = launcher_notice;
    if (s->log != LOG_OFF && !s->quiet) hooks.request_done_hook = log_request_done;
    return qv_start_server(&hooks, const_cast<launcher_settings *>(s), options, error);
}

static int fail_with(const launcher_settings *s, const char *text) {
    if (!s->quiet) printf("ERROR: %s\n", text);
    return 1;
}

// The certificate names every address of this computer, so they are known
// before the start; what is made is kept only once the server holds its port.
static bool make_auto_certificate(launcher_settings *s, auto_certificate *automatic) {
    if (!prepare_auto_certificate(local_addresses, local_address_count, automatic, s->error_text,
                                  sizeof s->error_text)) {
        fail_with(s, s->error_text);
        return false;
    }
    s->cert_path = automatic->serve_file;
    set_authority_page(automatic->authority_der, automatic->authority_der_length,
                       automatic->fingerprint);
    return true;
}

// A start that holds its port keeps what it made.
static bool settle_auto_certificate(launcher_settings *s, auto_certificate *automatic) {
    if (keep_auto_certificate(automatic, s->error_text, sizeof s->error_text)) return true;
    fail_with(s, s->error_text);
    return false;
}

[[noreturn]] static void sleep_for_ever(void) {
    for (;;) platform_sleep_ms(3600 * 1000);
}

// The engine's own words, except where the launcher can say what to do.
static void print_start_failure(const launcher_settings *s, const char *error) {
    char address[32];
    long port = port_of_port_text(s->port_text, address, sizeof address);
    start_failure why = qv_start_failure();
    if (port > 0 && why == START_PORT_IN_USE) {
        printf("ERROR: port %ld is in use by another program: stop it or choose another -port=\n",
               port);
    } else if (port > 0 && why == START_PORT_PRIVILEGED) {
        printf(
            "ERROR: port %ld is a privileged port, which only an administrator may use: "
            "choose one from 1024 up, such as -port=8080\n",
            port);
    } else if (error) {
        printf("ERROR: %s\n", error);
    } else {
        puts("ERROR: starting localhost server not possible...");
    }
}

// The address to print and open: localhost for a listener on loopback, the
// listener's own address when -port= names one, else the chosen entry.
static address_reach choose_address(const launcher_settings *s, int port, int index, char *out,
                                    size_t size) {
    char bound[32];
    port_of_port_text(s->port_text, bound, sizeof bound);
    const char *scheme = s->cert_given ? "s" : "";
    bool loopback = strncmp(bound, "127.", 4) == 0;
    const char *network = local_addresses[index];
    if (bound[0] && !loopback && strcmp(bound, "0.0.0.0") != 0) network = bound;
    if (loopback || !network) {
        snprintf(out, size, "http%s://localhost:%d", scheme, port);
        return loopback ? REACH_LOOPBACK_ONLY : REACH_THIS_COMPUTER;
    }
    snprintf(out, size, "http%s://%s:%d", scheme, network, port);
    return REACH_NETWORK;
}

// 0 when the command does not fit. Without a browser the opener's own
// complaints stay off the console and one line says what to do.
static int open_address(const launcher_settings *s, const char *address) {
    if (!s->open_command) return 1;
    char command[4096];
    if (!build_open_command(s, address, command, sizeof command)) {
        if (!s->quiet)
            printf("ERROR: the browser command is longer than %d bytes\n", (int)sizeof command - 1);
        return 0;
    }
    open_result opened = platform_run_opener(command);
    // An application of the user's may end with any status when it is closed.
    bool none = s->open_is_path ? opened == OPENER_MISSING : opened != OPENED;
    if (none && !s->quiet) printf("no browser found: open the address yourself\n");
    return 1;
}

// Serves until killed; returns only when the start fails.
static int serve(launcher_settings *s, int index) {
    static auto_certificate automatic;
    if (s->cert_auto && !make_auto_certificate(s, &automatic)) return 1;
    const char *error = nullptr;
    server_context *server = start_engine(s, &error);
    if (!server) {
        if (s->cert_auto) drop_auto_certificate(&automatic);
        if (!s->quiet) print_start_failure(s, error);
        return 1;
    }
    if (s->cert_auto && !settle_auto_certificate(s, &automatic)) return 1;
    int port = qv_get_listening_port(server);
    char address[256];
    address_reach reach = choose_address(s, port, index, address, sizeof address);
    if (!s->quiet)
        print_start_report(s, address, reach, s->cert_auto ? automatic.fingerprint : nullptr);
    release_launcher_notices();
    fflush(stdout);
    // This computer's browser opens localhost: a secure context without a
    // certificate, where the network address is not one.
    char local[256];
    int opened =
        open_address(s, build_local_address(s, port, local, sizeof local) ? local : address);
    fflush(stdout);
    if (!opened) return 1;
    sleep_for_ever();
}

int run_launcher(int argc, char **argv) {
    launcher_settings s;
    char folder[4096];
    executable_folder(folder, sizeof folder);
    init_launcher_settings(&s, folder);

    parse_result parsed = parse_arguments(&s, argc - 1, argv + 1);
    if (parsed == PARSE_HELP) {
        print_help();
        return 1;
    }
    if (parsed == PARSE_VERSION) {
        printf("%s %s\n", "qorvex Testing Server", QV_VERSION_TEXT);
        return 0;
    }
    if (parsed == PARSE_TOO_LONG) return fail_with(&s, s.error_text);
    if (!s.quiet) warn_unknown_arguments(&s);
    // The list binds nothing and makes nothing: it works while another
    // server holds the port.
    discover_local_addresses();
    if (s.list_mode) {
        list_interfaces();
        fflush(stdout);
        return 0;
    }
    if (!check_document_root(&s)) return fail_with(&s, s.error_text);
    int index = chosen_interface(&s, local_address_count);
    if (index < 0) {
        if (!s.quiet) print_no_such_interface(&s);
        return 1;
    }
    return serve(&s, index);
}

// The Windows build enters through wmain (platform/windows/win_main.cpp),
// which hands its arguments on in UTF-8; this main is not called there.
int main(int argc, char **argv) { return run_launcher(argc, argv); }
