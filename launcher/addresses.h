// The IPv4 addresses under which other devices of the local network can
// reach this computer, best first.
#ifndef QV_ADDRESSES_H
#define QV_ADDRESSES_H

#include "platform.h"

enum { MAX_LOCAL_ADDRESSES = 16 };

extern char *local_addresses[MAX_LOCAL_ADDRESSES + 1];
// The interface of each address, or null where the system named none.
extern char *local_address_names[MAX_LOCAL_ADDRESSES + 1];
extern int local_address_count;

// Interfaces that were found but are not offered, with the reason.
struct left_out_address {
    interface_address found;
    const char *reason;
};
enum { MAX_LEFT_OUT = 16 };
extern left_out_address left_out_addresses[MAX_LEFT_OUT];
extern int left_out_count;

void discover_local_addresses(void);
int compare_addresses(const char *a, const char *b);
// Appends the candidate address texts (in discovery order) with the skip
// rules: no loopback 127.0.0.1, no duplicates, at most 16. Then sorts.
void add_local_address_candidates(const char *const *texts, int count);

// What a phone on the same network can reach, best first: the interface of
// the default route, then others with a link, then tunnels (a VPN's
// address is no use to a phone beside the computer). Interfaces without a
// link and the bridges of containers and virtual machines are not offered.
enum address_class { ADDRESS_DEFAULT_ROUTE, ADDRESS_LINKED, ADDRESS_TUNNEL, ADDRESS_LEFT_OUT };
address_class classify_interface(const interface_address *found);
// Why an interface is left out ("no link", "virtual bridge"), or null.
const char *left_out_reason(const interface_address *found);
// The indices of the entries to offer, best first (within a class in the
// order of compare_addresses), without 127.0.0.1 or repeated addresses, at
// most `room`; their count.
int rank_interface_addresses(const interface_address *found, int count, int *order, int room);

#endif
