// A connection whose bytes come from memory and go to memory, with no
// socket: the whole request path (the head, dispatch, files, WebDAV,
// Digest) runs as it does for a client, for tests and fuzzing.
#ifndef QV_MEMORY_TRANSPORT_H
#define QV_MEMORY_TRANSPORT_H

#include <stddef.h>

#include "core/internal.h"
#include "net/memory_peer.h"

// A record whose bytes come from and go to `peer`, for a client at the
// entry's addresses (its socket is not used); null when out of memory.
connection *memory_connection(server_context *server, memory_peer *peer, const socket_entry *entry);
void free_memory_connection(connection *conn);
// The addresses of a client at `peer_address` (host order) on loopback.
socket_entry memory_client_entry(uint32_t peer_address);
// Serves the peer's input, request after request as a client that keeps
// its connection would have them served, from the connection's first byte
// to its close, on the calling thread. `peer_address` (host order) is the
// client's: the Digest guard keeps its failures by address. 0, or -1 when
// out of memory.
int serve_from_memory(server_context *server, memory_peer *peer, uint32_t peer_address);

#endif
