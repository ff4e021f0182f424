// The master thread that accepts sockets and the workers that serve them.
#ifndef QV_WORKERS_H
#define QV_WORKERS_H

#include "core/internal.h"

void master_thread(server_context *server);
void worker_thread(server_context *server);

#endif
