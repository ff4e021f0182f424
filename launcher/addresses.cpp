// Finding the addresses under which a phone or tablet on the local network
// can reach this computer, and putting the most useful one first.
#include "addresses.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

// Heap copies in the order they are offered, with a null after the last; the extra slot holds that
// null when the list is full. The names pair with the addresses by index after an interface scan,
// while the host name path leaves them null.
char *local_addresses[MAX_LOCAL_ADDRESSES + 1];
char *local_address_names[MAX_LOCAL_ADDRESSES + 1];
int local_address_count;
left_out_address left_out_addresses[MAX_LEFT_OUT];
int left_out_count;

static int address_rank(int first, int second) {
    if (first == 0) return 1000;
    if (first == 169 && second == 254) return 900;
    if (first == 127) return 800;
    return first;
}

int compare_addresses(const char *a, const char *b) {
    int x[4], y[4];
    if (sscanf(a, "%d.%d.%d.%d", &x[0], &x[1], &x[2], &x[3]) != 4 ||
        sscanf(b, "%d.%d.%d.%d", &y[0], &y[1], &y[2], &y[3]) != 4) {
        // Text without four numbers ties with everything, so insert_ranked leaves it after the
        // entry it is compared with.
        return 0;
    }
    int keys_a[4] = {address_rank(x[0], x[1]), x[1], x[2], x[3]};
    int keys_b[4] = {address_rank(y[0], y[1]), y[1], y[2], y[3]};
    for (int i = 0; i < 4; i++) {
        if (keys_a[i] != keys_b[i]) return keys_a[i] < keys_b[i] ? -1 : 1;
    }
    return 0;
}

// qsort hands over pointers to the array's elements, which are themselves pointers, hence the
// extra dereference.
static int compare_address_pointers(const void *a, const void *b) {
    return compare_addresses(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

static bool already_listed(const char *text) {
    for (int i = 0; i < local_address_count; i++) {
        if (strcmp(local_addresses[i], text) == 0) return true;
    }
    return false;
}

// The list fills in the order given and is sorted only afterwards, so once it is full, later
// candidates are dropped however well they would rank.
void add_local_address_candidates(const char *const *texts, int count) {
    for (int i = 0; i < count && local_address_count < MAX_LOCAL_ADDRESSES; i++) {
        const char *text = texts[i];
        if (!text || !text[0] || strcmp(text, "127.0.0.1") == 0 || already_listed(text)) continue;
        char *copy = strdup(text);
        if (copy) local_addresses[local_address_count++] = copy;
    }
    local_addresses[local_address_count] = nullptr;
    if (local_address_count > 0) {
        qsort(local_addresses, local_address_count, sizeof local_addresses[0],
              compare_address_pointers);
    }
}

static bool starts_with_any(const char *name, const char *const *prefixes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (strncmp(name, prefixes[i], strlen(prefixes[i])) == 0) return true;
    }
    return false;
}

// Bridges of containers and virtual machines: only their guests reach them.
static bool is_virtual_bridge(const char *name) {
    // Prefixes must match in full: "br-1a2b" is caught by "br-", but "br0" is not.
    static const char *const prefixes[] = {"docker", "br-",   "virbr", "veth",   "vboxnet",
                                           "vmnet",  "lxcbr", "lxdbr", "podman", "cni"};
    return starts_with_any(name, prefixes, sizeof prefixes / sizeof prefixes[0]);
}

static bool is_tunnel(const interface_address *found) {
    static const char *const prefixes[] = {"tun",  "tap",   "wg",        "ppp",
                                           "utun", "ipsec", "tailscale", "zt"};
    return (found->flags & INTERFACE_POINT_TO_POINT) ||
           starts_with_any(found->name, prefixes, sizeof prefixes / sizeof prefixes[0]);
}

// Null means the interface is kept. The name is tested first, so a bridge without a link is
// reported as a bridge. The reasons are literals, so callers may keep the pointer.
const char *left_out_reason(const interface_address *found) {
    if (is_virtual_bridge(found->name)) return "virtual bridge";
    if (!(found->flags & INTERFACE_HAS_LINK)) return "no link";
    return nullptr;
}

address_class classify_interface(const interface_address *found) {
    if (left_out_reason(found)) return ADDRESS_LEFT_OUT;
    // A VPN that carries the default route still leads nowhere a phone is.
    if (is_tunnel(found)) return ADDRESS_TUNNEL;
    return found->default_route ? ADDRESS_DEFAULT_ROUTE : ADDRESS_LINKED;
}

// Looks only at the n entries already chosen, so an address seen on a left-out interface does not
// block the same one on a usable interface.
static bool address_taken(const interface_address *found, const int *order, int n,
                          const char *address) {
    for (int i = 0; i < n; i++) {
        if (strcmp(found[order[i]].address, address) == 0) return true;
    }
    return false;
}

// Insertion keeps the order stable, and the lists are short.
static void insert_ranked(const interface_address *found, int *order, int n, int index) {
    address_class c = classify_interface(&found[index]);
    int at = n;
    while (at > 0) {
        const interface_address *before = &found[order[at - 1]];
        address_class b = classify_interface(before);
        if (b < c || (b == c && compare_addresses(before->address, found[index].address) <= 0))
            break;
        order[at] = order[at - 1];
        at--;
    }
    order[at] = index;
}

// Fills order with indexes into found, best first, and returns how many; found itself is not
// rearranged.
int rank_interface_addresses(const interface_address *found, int count, int *order, int room) {
    int n = 0;
    for (int i = 0; i < count && n < room; i++) {
        const char *address = found[i].address;
        if (classify_interface(&found[i]) == ADDRESS_LEFT_OUT || !address[0] ||
            strcmp(address, "127.0.0.1") == 0 || address_taken(found, order, n, address))
            continue;
        insert_ranked(found, order, n++, i);
    }
    return n;
}

// Where the system lists no interfaces, the addresses of its host name.
static void add_host_name_addresses(void) {
    // Windows needs its socket library started before gethostname works.
    platform_socket_startup();
    char host[256];
    memset(host, 0, sizeof host);
    // The last byte stays zero, so a name cut to fit is still terminated.
    if (gethostname(host, sizeof host - 1) != 0) return;
    struct hostent *he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET) return;
    enum { MAX_CANDIDATES = 64 };
    char texts[MAX_CANDIDATES][16];
    const char *pointers[MAX_CANDIDATES];
    int n = 0;
    for (char **p = he->h_addr_list; *p && n < MAX_CANDIDATES; p++) {
        struct in_addr address;
        memcpy(&address, *p, sizeof address);
        const char *text = inet_ntoa(address);
        if (!text) continue;
        snprintf(texts[n], 16, "%s", text);
        pointers[n] = texts[n];
        n++;
    }
    add_local_address_candidates(pointers, n);
}

static void note_left_out(const interface_address *found) {
    if (left_out_count == MAX_LEFT_OUT) return;
    left_out_address *entry = &left_out_addresses[left_out_count++];
    entry->found = *found;
    entry->reason = left_out_reason(found);
}

void discover_local_addresses(void) {
    // A scan that found anything is not repeated; one that found nothing leaves both counts at
    // zero, so the next call looks again.
    if (local_address_count > 0 || left_out_count > 0) return;
    enum { MAX_CANDIDATES = 64 };
    static interface_address found[MAX_CANDIDATES];
    int count = platform_interface_addresses(found, MAX_CANDIDATES);
    // Only a negative count leads to the host name; zero interfaces is a valid, empty answer.
    if (count < 0) {
        add_host_name_addresses();
        return;
    }
    int order[MAX_LOCAL_ADDRESSES];
    int n = rank_interface_addresses(found, count, order, MAX_LOCAL_ADDRESSES);
    for (int i = 0; i < n; i++) {
        char *address = strdup(found[order[i]].address);
        if (!address) continue;
        // Stored before the count moves on, so name and address share an index. The name is null
        // if its copy fails.
        local_address_names[local_address_count] = strdup(found[order[i]].name);
        local_addresses[local_address_count++] = address;
    }
    local_addresses[local_address_count] = nullptr;
    for (int i = 0; i < count; i++) {
        if (classify_interface(&found[i]) == ADDRESS_LEFT_OUT) note_left_out(&found[i]);
    }
}
