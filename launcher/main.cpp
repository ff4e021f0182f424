// qorvextestingserver: serves a folder over HTTP for testing web pages,
// prints the address to use, opens the browser at it and serves until the
// process is ended.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <unistd.h>
#else
#include <unistd.h>
#endif

#include "addresses.h"
#include "launcher.h"
#include "qorvex_engine.h"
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
    out[0] = 0;
#ifdef _WIN32
    wchar_t wide[4096];
    DWORD n = GetModuleFileNameW(nullptr, wide, 4096);
    if (n == 0 || n >= 4096) return;
    wide[n] = 0;
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)size, nullptr, nullptr);
#elif defined(__APPLE__)
    uint32_t length = (uint32_t)size;
    if (_NSGetExecutablePath(out, &length) != 0) out[0] = 0;
#else
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    out[n > 0 ? n : 0] = 0;
#endif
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
#ifdef _WIN32
    // The console shows its own code page, not UTF-8.
    wchar_t wide[4096];
    char shown[4096 * 3];
    if (MultiByteToWideChar(CP_UTF8, 0, root, -1, wide, 4096) > 0 &&
        WideCharToMultiByte(GetConsoleOutputCP(), 0, wide, -1, shown, sizeof shown, nullptr,
                            nullptr) > 0) {
        printf("%s", shown);
        return;
    }
#endif
    printf("%s", root);
}

static void print_start_report(const launcher_settings *s, const char *address, bool network) {
#ifndef _WIN32
    printf("\n");
#endif
    printf("Running localhost server...\n\n");
    printf("Local folder:\n  ");
    print_local_folder(s->document_root);
    printf("\n\n");
    if (network) {
        printf("Server address for the local network:\n  %s\n\n\n", address);
    } else {
        printf("Server address for this computer:\n  %s\n\n", address);
    }
    printf("Close this window to stop the server!\n\n\n");
}

static server_context *start_engine(const launcher_settings *s, const char **error) {
    option_pair options[] = {
        {"document_root", s->document_root},
        {"listening_ports", s->port_text},
        {"cgi_pattern", ""},
        {"ssi_pattern", ""},
        {"index_files", "index.html,index.htm,tour.html,qorvex.html"},
        {s->cert_given ? "ssl_certificate" : nullptr, s->cert_path},
        {nullptr, nullptr},
    };
    server_hooks hooks = {};
    hooks.file_content_hook = stylesheet_responder;
    hooks.server_start_hook = apply_launcher_policies;
    return qv_start_server(&hooks, const_cast<launcher_settings *>(s), options, error);
}

[[noreturn]] static void sleep_for_ever(void) {
    for (;;) {
#ifdef _WIN32
        Sleep(3600 * 1000);
#else
        sleep(3600);
#endif
    }
}

#ifdef _WIN32
static int run(int argc, char **argv);
int wmain(int argc, wchar_t **wargv) {
    // Arguments arrive as UTF-16; the engine speaks UTF-8.
    char **argv = static_cast<char **>(calloc(argc + 1, sizeof(char *)));
    for (int i = 0; i < argc; i++) {
        int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        argv[i] = static_cast<char *>(malloc(n > 0 ? n : 1));
        argv[i][0] = 0;
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, argv[i], n, nullptr, nullptr);
    }
    return run(argc, argv);
}
static int run(int argc, char **argv) {
#else
int main(int argc, char **argv) {
#endif
    launcher_settings s;
    char folder[4096];
    executable_folder(folder, sizeof folder);
    init_launcher_settings(&s, folder);

    parse_result parsed = parse_arguments(&s, argc - 1, argv + 1);
    if (parsed == PARSE_HELP) {
        print_help();
        return 1;
    }
    if (parsed == PARSE_TOO_LONG) {
        if (!s.quiet) printf("ERROR: %s\n", s.error_text);
        return 1;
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
    if (!s.quiet) print_start_report(&s, address, chosen != nullptr);
    fflush(stdout);

    if (s.open_command) {
        char command[4096];
        if (build_open_command(&s, address, command, sizeof command)) {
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
