// The IPv4 addresses under which other devices of the local network can
// reach this computer, best first.
#ifndef QV_ADDRESSES_H
#define QV_ADDRESSES_H

enum { MAX_LOCAL_ADDRESSES = 16 };

extern char *local_addresses[MAX_LOCAL_ADDRESSES + 1];
extern int local_address_count;

void discover_local_addresses(void);
int compare_addresses(const char *a, const char *b);
// Appends the candidate address texts (in discovery order) with the skip
// rules: no loopback 127.0.0.1, no duplicates, at most 16. Then sorts.
void add_local_address_candidates(const char *const *texts, int count);

#endif
