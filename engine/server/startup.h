// Turning an option list into a running server.
#ifndef QV_STARTUP_H
#define QV_STARTUP_H

#include "core/internal.h"

int parse_port_spec(const char *text, int length, socket_entry *entry);

#endif
