// qorvextestingserver: serves a folder over HTTP for testing web pages,
// prints the address to use, opens the browser at it and serves until the
// process is ended.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "addresses.h"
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
    "  -log=###      ... on = print a line for every request after the report\n"
    "                    errors = only 4xx and 5xx answers, off = none (default)\n"
    "  -throttle=### ... 3g, 4g or slow-wifi = a slow network for every answer and\n"
    "                    upload, or KBITS[,MS] = that rate and latency; off (default)\n"
    "  -proxy=###    ... /PREFIX=http://HOST:PORT = pass requests under /PREFIX to\n"
    "                    that server (repeatable; the longest prefix wins)\n"
    "  -q            ... quiet, no console output\n"
    "  -? or -help   ... show this help\n"
    "\n"
    "\n";

static void print_help(void) {
    printf("\n%s %s\n", "qorvex Testing Server", QV_VERSION_TEXT);
    puts(help_text);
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

static void list_interfaces(void) {
    for (int i = 0; i < local_address_count; i++)
        printf("interface %d: %s\n", i, local_addresses[i]);
    printf("\n");
}

static void print_local_folder(const char *root) {
    char shown[4096 * 3];
    printf("%s", platform_console_text(root, shown, sizeof shown));
}

static bool wants_address_code(const launcher_settings *s) {
    return s->qr == QR_ALWAYS || (s->qr == QR_WHEN_TERMINAL && platform_stdout_is_terminal());
}

// The address (with the page to open) as a QR code for a phone's camera;
// nothing at all when it is too long for the largest code.
static void print_address_code(const launcher_settings *s, const char *address) {
    static char text[OPEN_COMMAND_MAX + 1];
    static qr_code code;
    static char drawing[QR_TERMINAL_TEXT_MAX];
    if (!build_qr_text(s, address, text, sizeof text)) return;
    if (!qr_encode(text, strlen(text), &code)) return;
    size_t length = qr_terminal_text(&code, drawing, sizeof drawing);
    if (!length) return;
    fflush(stdout);
    platform_write_terminal_text(drawing, length);
    printf("\n");
}

// The fingerprint in two lines of 16 bytes, as phones show it in pieces.
static void print_fingerprint(const char *fingerprint) {
    printf("Certificate fingerprint (SHA-256):\n  %.47s\n  %s\n", fingerprint,
           strlen(fingerprint) > 48 ? fingerprint + 48 : "");
}

// `fingerprint` is the automatic certificate's, or null.
static void print_start_report(const launcher_settings *s, const char *address, bool network,
                               const char *fingerprint) {
    if (QV_CONSOLE_LEADING_BLANK) printf("\n");
    printf("Running localhost server...\n\n");
    printf("Local folder:\n  ");
    print_local_folder(s->document_root);
    printf("\n\n");
    printf("Server address for %s:\n  %s\n", network ? "the local network" : "this computer",
           address);
    if (fingerprint) print_fingerprint(fingerprint);
    printf(network ? "\n\n" : "\n");
    if (wants_address_code(s)) print_address_code(s, address);
    char throttled[160];
    if (describe_throttle(s, throttled, sizeof throttled)) printf("%s\n\n", throttled);
    printf("Close this window to stop the server!\n\n\n");
}

static server_context *start_engine(const launcher_settings *s, const char **error) {
    option_pair options[15] = {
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
    if (s->dotfiles) options[n++] = {"dotfiles", s->dotfiles};
    if (s->reload) options[n++] = {"live_reload", s->reload};
    if (s->throttle[0]) options[n++] = {"network_throttle", s->throttle};
    if (s->proxy_routes[0]) options[n++] = {"proxy_routes", s->proxy_routes};
    options[n] = {nullptr, nullptr};
    server_hooks hooks = {};
    hooks.file_content_hook = stylesheet_responder;
    hooks.server_start_hook = apply_launcher_policies;
    hooks.notice_hook = launcher_notice;
    if (s->log != LOG_OFF && !s->quiet) hooks.request_done_hook = log_request_done;
    return qv_start_server(&hooks, const_cast<launcher_settings *>(s), options, error);
}

[[noreturn]] static void sleep_for_ever(void) {
    for (;;) platform_sleep_ms(3600 * 1000);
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
    if (parsed == PARSE_TOO_LONG || (!s.list_mode && !check_document_root(&s))) {
        if (!s.quiet) printf("ERROR: %s\n", s.error_text);
        return 1;
    }

    // The certificate names every address of this computer, so they are
    // known before the start.
    static auto_certificate automatic;
    if (s.cert_auto) {
        discover_local_addresses();
        if (!prepare_auto_certificate(local_addresses, local_address_count, &automatic,
                                      s.error_text, sizeof s.error_text)) {
            if (!s.quiet) printf("ERROR: %s\n", s.error_text);
            return 1;
        }
        s.cert_path = automatic.certificate_file;
    }

    const char *error = nullptr;
    server_context *server = start_engine(&s, &error);
    if (!server) {
        if (!s.quiet) {
            if (error)
                printf("ERROR: %s\n", error);
            else
                puts("ERROR: starting localhost server not possible...");
        }
        return 1;
    }

    char address[256];
    snprintf(address, sizeof address, "http%s://localhost:%d", s.cert_given ? "s" : "",
             qv_get_listening_port(server));
    discover_local_addresses();
    if (s.list_mode) {
        list_interfaces();
        fflush(stdout);
        return 0;
    }
    int index =
        (s.interface_index >= 0 && s.interface_index < local_address_count) ? s.interface_index : 0;
    const char *chosen = local_addresses[index];
    if (chosen) {
        snprintf(address, sizeof address, "http%s://%s:%d", s.cert_given ? "s" : "", chosen,
                 qv_get_listening_port(server));
    }
    if (!s.quiet)
        print_start_report(&s, address, chosen != nullptr,
                           s.cert_auto ? automatic.fingerprint : nullptr);
    release_launcher_notices();
    fflush(stdout);

    if (s.open_command) {
        char command[4096], opened[256];
        if (build_local_address(&s, qv_get_listening_port(server), opened, sizeof opened) &&
            build_open_command(&s, opened, command, sizeof command)) {
            if (system(command) != 0) {
                // The opener's result is not looked at: a browser that does
                // not start is not the server's failure.
            }
        } else {
            if (!s.quiet)
                printf("ERROR: the browser command is longer than %d bytes\n",
                       (int)sizeof command - 1);
            fflush(stdout);
            return 1;
        }
    }
    sleep_for_ever();
}

// The Windows build enters through wmain (platform/windows/win_main.cpp),
// which hands its arguments on in UTF-8; this main is not called there.
int main(int argc, char **argv) { return run_launcher(argc, argv); }
