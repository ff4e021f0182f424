// The launcher's command line and the browser command it runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher.h"
#include "platform.h"
#include "qorvex_engine.h"

void init_launcher_settings(launcher_settings *s, const char *executable_folder) {
    memset(s, 0, sizeof *s);
    snprintf(s->document_root, sizeof s->document_root, "%s", executable_folder);
    snprintf(s->port_text, sizeof s->port_text, "0");
    s->open_command = platform_default_open_command();
    s->cors = 1;
    s->no_cache = 1;
    s->no_cache_text_only = 1;
    s->precompressed = true;
    s->keepalive = true;
}

static bool has_prefix(const char *arg, const char *prefix, const char **rest) {
    size_t n = strlen(prefix);
    if (strncmp(arg, prefix, n) != 0) return false;
    *rest = arg + n;
    return true;
}

// True when arg is prefix followed by "on" or "off" (or "yes"/"true",
// "no"/"false"), which then sets *value.
static bool on_off(const char *arg, const char *prefix, bool *value) {
    const char *rest;
    if (!has_prefix(arg, prefix, &rest)) return false;
    if (strcmp(rest, "on") == 0 || strcmp(rest, "yes") == 0 || strcmp(rest, "true") == 0) {
        *value = true;
    } else if (strcmp(rest, "off") == 0 || strcmp(rest, "no") == 0 || strcmp(rest, "false") == 0) {
        *value = false;
    } else {
        return false;
    }
    return true;
}

static bool is_help_word(const char *arg) {
    static const char *const words[] = {"-?", "-help", "-h", "--help", "/?"};
    for (const char *word : words) {
        if (strcmp(arg, word) == 0) return true;
    }
    return false;
}

// The options whose value is one of a few words, with the words: any other
// value is refused rather than taken as an unknown argument, so that a
// typo is not mistaken for the default.
static bool refused_value(launcher_settings *s, const char *arg) {
    static const struct {
        const char *prefix;
        const char *takes;
    } choices[] = {
        {"-cors=", "true or false"},      {"-nocache=", "default, all or off"},
        {"-qr=", "auto, on or off"},      {"-isolate=", "on or off"},
        {"-precompressed=", "on or off"}, {"-dotfiles=", "deny or allow"},
        {"-reload=", "on, full or off"},  {"-keepalive=", "on or off"},
    };
    const char *rest;
    for (const auto &choice : choices) {
        if (!has_prefix(arg, choice.prefix, &rest)) continue;
        snprintf(s->error_text, sizeof s->error_text, "%.*s takes %s, not \"%.64s\"",
                 (int)strlen(choice.prefix) - 1, choice.prefix, choice.takes, rest);
        return true;
    }
    return false;
}

// An argument of no known form: a value a known option does not take, or
// an unknown argument, kept for its warning.
static void unmatched_argument(launcher_settings *s, const char *arg, bool *refused) {
    if (refused_value(s, arg))
        *refused = true;
    else if (s->unknown_count < MAX_UNKNOWN_ARGUMENTS)
        s->unknown_arguments[s->unknown_count++] = arg;
}

static bool qr_form(const char *arg, qr_choice *qr) {
    bool on;
    if (strcmp(arg, "-qr=auto") == 0)
        *qr = QR_WHEN_TERMINAL;
    else if (on_off(arg, "-qr=", &on))
        *qr = on ? QR_ALWAYS : QR_NEVER;
    else
        return false;
    return true;
}

static bool copy_bounded(launcher_settings *s, char *dst, size_t size, const char *value,
                         const char *what) {
    if (strlen(value) >= size) {
        snprintf(s->error_text, sizeof s->error_text, "%s value is too long (at most %d bytes)",
                 what, (int)size - 1);
        return false;
    }
    memcpy(dst, value, strlen(value) + 1);
    return true;
}

// Appends value to a list of at most `most` bytes, after the separator
// when the list holds something already; false (error_text naming `what`)
// when it would not fit.
static bool append_to_list(launcher_settings *s, char *list, size_t most, char separator,
                           const char *value, const char *what) {
    size_t used = strlen(list);
    size_t gap = used > 0 ? 1 : 0;
    if (used + gap + strlen(value) > most) {
        snprintf(s->error_text, sizeof s->error_text,
                 "%s values are too long (at most %d bytes together)", what, (int)most);
        return false;
    }
    if (gap) list[used++] = separator;
    memcpy(list + used, value, strlen(value) + 1);
    return true;
}

// The engine takes its extra headers as one text, a line per header: a
// line feed inside one value would make two headers of it, and an empty
// value would be no header at all.
static bool add_extra_header(launcher_settings *s, const char *value) {
    const char *feed = strchr(value, '\n');
    if (value[0] == '\0' || feed != nullptr) {
        snprintf(s->error_text, sizeof s->error_text, "-header=%.*s%s: not one \"Name: value\"",
                 feed ? (int)(feed - value) : 0, value, feed ? "..." : "");
        return false;
    }
    return append_to_list(s, s->extra_headers, EXTRA_HEADERS_MAX, '\n', value, "-header");
}

// A -host= name joins the names the server answers besides its own: letters,
// digits, '-' and '.', as a name a browser sends.
static bool add_allowed_host(launcher_settings *s, const char *name) {
    size_t n = strlen(name);
    bool plain = n > 0 && n < 254;
    for (size_t i = 0; plain && i < n; i++) {
        char c = name[i];
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    }
    if (!plain) {
        snprintf(s->error_text, sizeof s->error_text, "-host=%.255s: not a host name", name);
        return false;
    }
    return append_to_list(s, s->allowed_hosts, ALLOWED_HOSTS_MAX, ',', name, "-host");
}

// The named profiles, with the figures of the connectivity profiles that
// WebPageTest documents (down and up in kbit/s, round trip in ms): its
// "3GFast" (Chrome's devtools "Fast 3G" before their adjustment), its
// "4G", and its "Cable" as a crowded Wi-Fi at home.
struct throttle_profile {
    const char *name;
    int down_kbits, up_kbits, latency_ms;
};
static const throttle_profile throttle_profiles[] = {
    {"3g", 1600, 750, 150},
    {"4g", 9000, 9000, 170},
    {"slow-wifi", 5000, 1000, 28},
};

// -throttle=NAME or KBITS[,MS] (the rate both ways).
static bool set_throttle(launcher_settings *s, const char *value) {
    for (const throttle_profile &p : throttle_profiles) {
        if (strcmp(value, p.name) != 0) continue;
        snprintf(s->throttle, sizeof s->throttle, "%d,%d,%d", p.down_kbits, p.up_kbits,
                 p.latency_ms);
        snprintf(s->throttle_name, sizeof s->throttle_name, "%s", p.name);
        return true;
    }
    const char *comma = strchr(value, ',');
    const char *end = value + strlen(value);
    long kbits = plain_decimal(value, comma ? comma : end, 99999999);
    long ms = comma ? plain_decimal(comma + 1, end, 60000) : 0;
    if (kbits <= 0 || ms < 0) {
        snprintf(s->error_text, sizeof s->error_text,
                 "-throttle=%.64s: not 3g, 4g, slow-wifi or KBITS[,MS]", value);
        return false;
    }
    snprintf(s->throttle, sizeof s->throttle, "%ld,%ld,%ld", kbits, kbits, ms);
    snprintf(s->throttle_name, sizeof s->throttle_name, "custom");
    return true;
}

// -proxy=/PREFIX=URL, one route; the engine checks the URL at start. A
// comma would split the engine's list, so it cannot stand in either part.
static bool add_proxy_route(launcher_settings *s, const char *value) {
    const char *eq = strchr(value, '=');
    if (value[0] != '/' || !eq || strchr(value, ',')) {
        snprintf(s->error_text, sizeof s->error_text,
                 "-proxy=%.200s: not /PREFIX=http://HOST:PORT (without commas)", value);
        return false;
    }
    return append_to_list(s, s->proxy_routes, EXTRA_HEADERS_MAX, ',', value, "-proxy");
}

// Applies one argument; false when it names the help.
static bool apply_argument(launcher_settings *s, const char *arg, bool *too_long) {
    const char *rest;
    if (is_help_word(arg)) return false;
    if (has_prefix(arg, "-root=", &rest)) {
        if (!copy_bounded(s, s->document_root, sizeof s->document_root, rest, "-root="))
            *too_long = true;
    } else if (has_prefix(arg, "-url=", &rest)) {
        s->url_suffix = rest;
    } else if (has_prefix(arg, "-port=", &rest)) {
        if (!copy_bounded(s, s->port_text, sizeof s->port_text, rest, "-port=")) *too_long = true;
    } else if (has_prefix(arg, "-cert=", &rest)) {
        s->cert_path = rest;
        s->cert_given = true;
        s->cert_auto = strcmp(rest, "auto") == 0;
    } else if (strcmp(arg, "-q") == 0) {
        s->quiet = true;
    } else if (strcmp(arg, "-interface=list") == 0) {
        s->list_mode = true;
    } else if (has_prefix(arg, "-interface=", &rest)) {
        s->interface_index = atoi(rest);
        s->interface_text = rest;
    } else if (strcmp(arg, "-cors=true") == 0) {
        s->cors = 1;
    } else if (strcmp(arg, "-cors=false") == 0) {
        s->cors = 0;
    } else if (strcmp(arg, "-nocache=default") == 0) {
        s->no_cache = 1, s->no_cache_text_only = 1;
    } else if (strcmp(arg, "-nocache=all") == 0) {
        s->no_cache = 1, s->no_cache_text_only = 0;
    } else if (strcmp(arg, "-nocache=off") == 0) {
        s->no_cache = 0, s->no_cache_text_only = 0;
    } else if (qr_form(arg, &s->qr)) {
        // Set by qr_form.
    } else if (has_prefix(arg, "-fallback=", &rest)) {
        s->fallback_file = rest;
    } else if (has_prefix(arg, "-header=", &rest)) {
        if (!add_extra_header(s, rest)) *too_long = true;
    } else if (has_prefix(arg, "-host=", &rest)) {
        if (!add_allowed_host(s, rest)) *too_long = true;
    } else if (on_off(arg, "-isolate=", &s->isolate) ||
               on_off(arg, "-precompressed=", &s->precompressed) ||
               on_off(arg, "-keepalive=", &s->keepalive)) {
        // Set by on_off.
    } else if (strcmp(arg, "-dotfiles=deny") == 0 || strcmp(arg, "-dotfiles=allow") == 0) {
        s->dotfiles = arg + strlen("-dotfiles=");
    } else if (strcmp(arg, "-reload=on") == 0) {
        s->reload = "on";
    } else if (strcmp(arg, "-reload=full") == 0) {
        s->reload = "full";
    } else if (strcmp(arg, "-reload=off") == 0) {
        s->reload = nullptr;
    } else if (strcmp(arg, "-log=on") == 0) {
        s->log = LOG_ON;
    } else if (strcmp(arg, "-log=errors") == 0) {
        s->log = LOG_ERRORS;
    } else if (strcmp(arg, "-log=off") == 0) {
        s->log = LOG_OFF;
    } else if (strcmp(arg, "-throttle=off") == 0) {
        s->throttle[0] = 0;
    } else if (has_prefix(arg, "-throttle=", &rest)) {
        if (!set_throttle(s, rest)) *too_long = true;
    } else if (has_prefix(arg, "-proxy=", &rest)) {
        if (!add_proxy_route(s, rest)) *too_long = true;
    } else if (has_prefix(arg, "-proxy-ca=", &rest)) {
        s->proxy_ca_file = rest;
    } else if (on_off(arg, "-proxy-remote=", &s->proxy_remote)) {
        // Set by on_off.
    } else if (strcmp(arg, "-open=default") == 0) {
        // Leaves an earlier "-open=no" or application path in force.
    } else if (strcmp(arg, "-open=no") == 0) {
        s->open_command = nullptr;
    } else if (has_prefix(arg, "-open=", &rest)) {
        s->open_command = rest;
        s->open_is_path = true;
    } else {
        unmatched_argument(s, arg, too_long);
    }
    return true;
}

long port_of_port_text(const char *port_text, char *address, size_t size) {
    int a, b, c, d, end = 0;
    address[0] = 0;
    if (sscanf(port_text, "%d.%d.%d.%d:%n", &a, &b, &c, &d, &end) == 4 && end > 0) {
        snprintf(address, size, "%d.%d.%d.%d", a, b, c, d);
        port_text += end;
    }
    if (port_text[0] < '0' || port_text[0] > '9') return -1;
    return strtol(port_text, nullptr, 10);
}

// Before the "s" of HTTPS is appended, so that an empty value is seen.
static int check_port_text(launcher_settings *s) {
    char address[32];
    long port = port_of_port_text(s->port_text, address, sizeof address);
    if (s->port_text[0] == '\0') {
        snprintf(s->error_text, sizeof s->error_text,
                 "-port= names no port: give one such as -port=8080 (or 0 for any free port)");
        return 0;
    }
    if (port > 65535) {
        const char *digits = address[0] ? strchr(s->port_text, ':') + 1 : s->port_text;
        size_t shown = strspn(digits, "0123456789");
        snprintf(s->error_text, sizeof s->error_text,
                 "port %.*s is out of range: ports go from 1 to 65535 (0 takes any free port)",
                 (int)(shown > 20 ? 20 : shown), digits);
        return 0;
    }
    return 1;
}

int chosen_interface(const launcher_settings *s, int count) {
    const char *text = s->interface_text;
    if (!text) return 0;
    if (text[0] == '\0' || strspn(text, "0123456789") != strlen(text)) return -1;
    long index = strtol(text, nullptr, 10);
    return index < count ? (int)index : -1;
}

parse_result parse_arguments(launcher_settings *s, int count, char **args) {
    bool too_long = false;
    for (int i = 0; i < count; i++) {
        if (strcmp(args[i], "--version") == 0) return PARSE_VERSION;
        if (!apply_argument(s, args[i], &too_long)) return PARSE_HELP;
    }
    if (!too_long && !check_port_text(s)) too_long = true;
    if (!too_long && s->cert_given) {
        size_t n = strlen(s->port_text);
        if (n + 1 > PORT_TEXT_MAX) {
            snprintf(s->error_text, sizeof s->error_text,
                     "-port= value is too long (at most %d characters with the \"s\" of HTTPS)",
                     PORT_TEXT_MAX);
            too_long = true;
        } else {
            s->port_text[n] = 's';
            s->port_text[n + 1] = 0;
        }
    }
    return too_long ? PARSE_TOO_LONG : PARSE_OK;
}

int check_document_root(launcher_settings *s) {
    file_info info;
    if (!platform_file_status(s->document_root, &info)) {
        snprintf(s->error_text, sizeof s->error_text, "the folder to serve does not exist: %s",
                 s->document_root);
        return 0;
    }
    if (!info.is_directory) {
        snprintf(s->error_text, sizeof s->error_text, "the folder to serve is not a folder: %s",
                 s->document_root);
        return 0;
    }
    return 1;
}

int describe_throttle(const launcher_settings *s, char *out, size_t size) {
    int down, up, ms;
    if (s->throttle[0] == 0 || sscanf(s->throttle, "%d,%d,%d", &down, &up, &ms) != 3) return 0;
    int n = snprintf(out, size, "Network throttled (%s): %d kbit/s down, %d kbit/s up, %d ms added",
                     s->throttle_name, down, up, ms);
    return n >= 0 && (size_t)n < size ? 1 : 0;
}

int build_local_address(const launcher_settings *s, int port, char *out, size_t size) {
    char host[PORT_TEXT_MAX + 1];
    port_of_port_text(s->port_text, host, sizeof host);
    const char *shown = host[0] && strncmp(host, "127.", 4) != 0 && strcmp(host, "0.0.0.0") != 0
                            ? host
                            : "localhost";
    int n = snprintf(out, size, "http%s://%s:%d", s->cert_given ? "s" : "", shown, port);
    return n >= 0 && (size_t)n < size ? 1 : 0;
}

int build_page_address(const launcher_settings *s, const char *address, char *out, size_t size) {
    const char *suffix = s->url_suffix ? s->url_suffix : "";
    const char *slash = suffix[0] && suffix[0] != '/' && suffix[0] != '\\' ? "/" : "";
    int n = snprintf(out, size, "%s%s%s", address, slash, suffix);
    return n >= 0 && (size_t)n < size ? 1 : 0;
}

// What a phone's scanner hands to its browser must be a URL as it stands:
// '#' and '?' keep their meaning, '%' is taken as already encoded; blanks,
// quotes, <, >, `, {, } and bytes outside printable ASCII are escaped.
static const percent_rule qr_url_rule = {"!#$%&'()*+,-./:;=?@[\\]^_|~", 1};

int build_qr_text(const launcher_settings *s, const char *address, char *out, size_t size) {
    char page[OPEN_COMMAND_MAX + 1];
    if (!build_page_address(s, address, page, sizeof page)) return 0;
    size_t length = strlen(page), taken = 0;
    percent_encode(page, length, &qr_url_rule, out, size, &taken);
    return size > 0 && taken == length ? 1 : 0;
}

int build_open_command(const launcher_settings *s, const char *address, char *out, size_t size) {
    out[0] = 0;
    // The address and the suffix form one argument.
    char target[OPEN_COMMAND_MAX + 1];
    if (!build_page_address(s, address, target, sizeof target)) return 0;
    return platform_shell_command(s->open_command, s->open_is_path, target, out, size);
}

void apply_launcher_policies(server_context *server, void *settings) {
    const launcher_settings *s = static_cast<const launcher_settings *>(settings);
    qv_set_cache_policy(server, s->no_cache, s->no_cache_text_only);
    qv_set_cors(server, s->cors);
    qv_set_listing_order(server, QV_LISTING_BY_TYPE);
}
