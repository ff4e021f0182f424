// Which client machines may connect, by IPv4 subnet.
#ifndef QV_ACCESS_LIST_H
#define QV_ACCESS_LIST_H

#include <stdint.h>

#include "core/internal.h"

int parse_subnet(const char *text, uint32_t *network, uint32_t *mask);
int check_access_list(server_context *server, uint32_t client);

#endif
