// Test-only program: starts the engine with the name=value options given as
// arguments, prints the listening port on the first line, and serves until
// it is killed or its standard input closes.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qorvex_engine.h"

int main(int argc, char **argv) {
    std::vector<std::string> names, values;
    for (int i = 1; i < argc; i++) {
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

    server_hooks hooks = {};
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
