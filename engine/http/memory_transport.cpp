// Serving a connection held in memory: the request loop as a worker runs
// it, with the front's part (waiting for the next head) done in place.
#include <stdlib.h>

#include "http/memory_transport.h"
#include "http/connection.h"
#include "core/context.h"
#include "net/request_head.h"

connection *memory_connection(server_context *server, memory_peer *peer,
                              const socket_entry *entry) {
    // A connection in memory has a record of its own like any other, which
    // no front ever takes: what an answer leaves for a front stays in it.
    connection *conn = create_connection(server, 1);
    front_slot *link = static_cast<front_slot *>(calloc(1, sizeof(front_slot)));
    if (!conn || !link) {
        free(conn);
        free(link);
        return nullptr;
    }
    conn->link = link;
    conn->memory = peer;
    conn->peer = *entry;
    conn->peer.sock = QV_INVALID_SOCKET;
    return conn;
}

void free_memory_connection(connection *conn) {
    if (conn->link->file) platform_close_file(conn->link->file);
    free(conn->link);
    if (conn->spool) platform_close_file(conn->spool);
    free(conn->request.auth_user);
    free(conn);
}

socket_entry memory_client_entry(uint32_t peer_address) {
    socket_entry entry = {};
    entry.remote_address.sin_family = AF_INET;
    entry.remote_address.sin_addr.s_addr = htonl(peer_address);
    entry.remote_address.sin_port = htons(40000);
    entry.local_address.sin_family = AF_INET;
    entry.local_address.sin_addr.s_addr = htonl(0x7f000001u);
    entry.local_address.sin_port = htons(8080);
    return entry;
}

int serve_from_memory(server_context *server, memory_peer *peer, uint32_t peer_address) {
    socket_entry entry = memory_client_entry(peer_address);
    connection *conn = memory_connection(server, peer, &entry);
    if (!conn) return -1;
    // A kept connection goes back to its front, which reads until the next
    // head is whole; here the next round of the request loop does. Every
    // round takes input or a buffered head, or ends the connection.
    serve_outcome outcome;
    do {
        outcome = serve_socket(conn);
    } while (outcome == SERVED_KEEP && (peer->taken < peer->input_length ||
                                        request_head_length(conn->buffer, conn->data_len) != 0));
    free_memory_connection(conn);
    return 0;
}
