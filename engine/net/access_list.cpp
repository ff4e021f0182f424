// Which client machines may connect, by IPv4 subnet. The list is read from
// the option at every check, never pre-parsed, so start-up validation and
// the per-connection verdict always agree on the same text.
#include <stdio.h>

#include "net/access_list.h"
#include "core/internal.h"
#include "core/logging.h"
#include "core/text.h"

int parse_subnet(const char *text, uint32_t *network, uint32_t *mask) {
    int a, b, c, d, consumed = 0;
    int prefix = 32;
    if (sscanf(text, "%d.%d.%d.%d/%d%n", &a, &b, &c, &d, &prefix, &consumed) != 5) {
        prefix = 32;
        if (sscanf(text, "%d.%d.%d.%d%n", &a, &b, &c, &d, &consumed) != 4) return 0;
    }
    // Taken as unsigned, a negative number is out of range too.
    if ((unsigned)a > 255 || (unsigned)b > 255 || (unsigned)c > 255 || (unsigned)d > 255 ||
        (unsigned)prefix > 32) {
        return 0;
    }
    // Host bits stay as written: an entry such as 10.1.2.3/8 matches nobody.
    *network = ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | (uint32_t)d;
    *mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
    return consumed;
}

int check_access_list(server_context *server, uint32_t client) {
    const char *list = get_option(server, ACCESS_CONTROL_LIST);
    // Once a list is set, a client that matches no entry is refused.
    char verdict = list == nullptr ? '+' : '-';
    list_item entry;
    while ((list = next_list_item(list, &entry, nullptr)) != nullptr) {
        uint32_t network = 0, mask = 0;
        char flag = entry.len > 0 ? entry.ptr[0] : '\0';
        if ((flag != '+' && flag != '-') || parse_subnet(entry.ptr + 1, &network, &mask) == 0) {
            log_error(placeholder_connection(server), "subnet must be [+|-]x.x.x.x[/x]");
            return -1;
        }
        if ((client & mask) == network) verdict = flag;
    }
    return verdict == '+' ? 1 : 0;
}
