// The launcher's side of a POSIX system beyond the basics: the network
// interfaces a phone may reach, the terminal the report goes to, and the
// browser opener.
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "platform.h"

#include <string>

// The routes the kernel lists: "wlan0 00000000 0101A8C0 0003 ... 00000000"
// is a default route (destination and mask 0, flag RTF_UP) through wlan0.
// Systems without the file mark none.
static int carries_default_route(const char *name) {
    FILE *routes = fopen("/proc/net/route", "r");
    if (!routes) return 0;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, routes)) {
        char device[64];
        unsigned long destination, gateway, mask;
        unsigned flags;
        if (sscanf(line, "%63s %lx %lx %x %*d %*d %*d %lx", device, &destination, &gateway, &flags,
                   &mask) == 5)
            found = destination == 0 && mask == 0 && (flags & 1) && strcmp(device, name) == 0;
    }
    fclose(routes);
    return found;
}

// The host name of a stock Debian or Ubuntu machine resolves to 127.0.1.1
// only (its /etc/hosts says so), so the interfaces themselves are asked.
int platform_interface_addresses(interface_address *list, int room) {
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return 0;
    int n = 0;
    for (struct ifaddrs *ifa = all; ifa && n < room; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        interface_address *entry = &list[n];
        const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, entry->address, sizeof entry->address)) continue;
        snprintf(entry->name, sizeof entry->name, "%s", ifa->ifa_name);
        // Running is the link's state: a bridge with nothing attached, or
        // a cable pulled, is up without it.
        entry->flags = ((ifa->ifa_flags & IFF_RUNNING) ? INTERFACE_HAS_LINK : 0) |
                       ((ifa->ifa_flags & IFF_POINTOPOINT) ? INTERFACE_POINT_TO_POINT : 0);
        entry->default_route = carries_default_route(entry->name);
        n++;
    }
    freeifaddrs(all);
    return n;
}

int platform_terminal_columns(void) {
    struct winsize size;
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// The locale as the C library would take it from the environment, without
// switching the process to it.
static bool locale_is_utf8(void) {
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *name : names) {
        const char *value = getenv(name);
        if (!value || !value[0]) continue;
        std::string folded(value);
        for (char &c : folded) c = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
        return folded.find("utf-8") != std::string::npos ||
               folded.find("utf8") != std::string::npos;
    }
    return false;
}

const char *platform_terminal_cannot_draw(void) {
    const char *term = getenv("TERM");
    if (term && strcmp(term, "dumb") == 0) return "the terminal is dumb (TERM=dumb)";
    if (!locale_is_utf8()) return "the locale is not UTF-8 (LANG=C.UTF-8 would do)";
    return nullptr;
}

open_result platform_run_opener(const char *command) {
    size_t length = strlen(command);
    static const char quiet[] = " </dev/null >/dev/null 2>&1";
    char *line = static_cast<char *>(malloc(length + sizeof quiet));
    if (!line) return OPENER_FAILED;
    memcpy(line, command, length);
    memcpy(line + length, quiet, sizeof quiet);
    // With children ignored (the engine does so) the shell's status is
    // lost: system() could not wait for it.
    struct sigaction ignored, waited;
    memset(&waited, 0, sizeof waited);
    waited.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &waited, &ignored);
    int status = system(line);
    sigaction(SIGCHLD, &ignored, nullptr);
    free(line);
    if (status == -1 || !WIFEXITED(status)) return status == -1 ? OPENER_MISSING : OPENER_FAILED;
    int code = WEXITSTATUS(status);
    // The shell's own codes for a program it cannot find or run.
    if (code == 126 || code == 127) return OPENER_MISSING;
    return code == 0 ? OPENED : OPENER_FAILED;
}
