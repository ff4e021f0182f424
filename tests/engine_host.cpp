// Test-only program: starts the engine with the name=value options given as
// arguments, prints the listening port on the first line, and serves until
// it is killed or its standard input closes. "--cors=1" turns the CORS switch
// on (as the launcher's -cors=true does) before the first request.
// "--options" prints every option with its type, default and help instead.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/option_table.h"
#include "qorvex_engine.h"

static void switch_cors_on(server_context *server, void *) { qv_set_cors(server, 1); }

// Notices go to standard error, after the port line a test reads first.
static void print_notice(const char *text, void *) {
    fprintf(stderr, "notice: %s\n", text);
    fflush(stderr);
}

static void print_options(void) {
    static const char *const type_names[] = {"text", "list", "yes/no", "number", "ms"};
    for (const option_row &row : option_table) {
        char type[64];
        if (row.type == OPTION_NUMBER || row.type == OPTION_DURATION) {
            snprintf(type, sizeof type, "%s %lld-%lld", type_names[row.type], (long long)row.low,
                     (long long)row.high);
        } else {
            snprintf(type, sizeof type, "%s", type_names[row.type]);
        }
        printf("%s=%s  (%s) %s\n", row.name, row.default_value ? row.default_value : "", type,
               row.help);
    }
}

int main(int argc, char **argv) {
    std::vector<std::string> names, values;
    server_hooks hooks = {};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--options") == 0) {
            print_options();
            return 0;
        }
        if (strcmp(argv[i], "--cors=1") == 0) {
            hooks.server_start_hook = switch_cors_on;
            continue;
        }
        const char *eq = strchr(argv[i], '=');
        if (!eq) {
            fprintf(stdout, "ERROR: argument without '=': %s\n", argv[i]);
            return 1;
        }
        names.emplace_back(argv[i], eq - argv[i]);
        values.emplace_back(eq + 1);
    }
    std::vector<option_pair> options;
    for (size_t i = 0; i < names.size(); i++)
        options.push_back({names[i].c_str(), values[i].c_str()});
    options.push_back({nullptr, nullptr});

    hooks.notice_hook = print_notice;
    const char *error = nullptr;
    server_context *server = qv_start_server(&hooks, nullptr, options.data(), &error);
    if (!server) {
        fprintf(stdout, "ERROR: %s\n", error ? error : "");
        return 1;
    }
    fprintf(stdout, "%d\n", qv_get_listening_port(server));
    fflush(stdout);

    char scratch[256];
    while (read(0, scratch, sizeof scratch) > 0) {}
    qv_stop_server(server);
    return 0;
}
