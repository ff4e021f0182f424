// Finding the addresses under which a phone or tablet on the local network
// can reach this computer, and putting the most useful one first.
#include "addresses.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

char *local_addresses[MAX_LOCAL_ADDRESSES + 1];
int local_address_count;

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
        return 0;
    }
    int keys_a[4] = {address_rank(x[0], x[1]), x[1], x[2], x[3]};
    int keys_b[4] = {address_rank(y[0], y[1]), y[1], y[2], y[3]};
    for (int i = 0; i < 4; i++) {
        if (keys_a[i] != keys_b[i]) return keys_a[i] < keys_b[i] ? -1 : 1;
    }
    return 0;
}

static int compare_address_pointers(const void *a, const void *b) {
    return compare_addresses(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

static bool already_listed(const char *text) {
    for (int i = 0; i < local_address_count; i++) {
        if (strcmp(local_addresses[i], text) == 0) return true;
    }
    return false;
}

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

// Where the system lists no interfaces, the addresses of its host name.
static int host_name_addresses(char texts[][16], int room) {
    platform_socket_startup();
    char host[256];
    memset(host, 0, sizeof host);
    if (gethostname(host, sizeof host - 1) != 0) return 0;
    struct hostent *he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET) return 0;
    int n = 0;
    for (char **p = he->h_addr_list; *p && n < room; p++) {
        struct in_addr address;
        memcpy(&address, *p, sizeof address);
        const char *text = inet_ntoa(address);
        if (text) snprintf(texts[n++], 16, "%s", text);
    }
    return n;
}

static int collect_candidates(char texts[][16], int room) {
    int n = platform_interface_addresses(texts, room);
    return n >= 0 ? n : host_name_addresses(texts, room);
}

void discover_local_addresses(void) {
    if (local_address_count > 0) return;
    enum { MAX_CANDIDATES = 64 };
    char texts[MAX_CANDIDATES][16];
    int n = collect_candidates(texts, MAX_CANDIDATES);
    const char *pointers[MAX_CANDIDATES];
    for (int i = 0; i < n; i++) pointers[i] = texts[i];
    add_local_address_candidates(pointers, n);
}
