// Serving a connection held in memory: the request loop as a worker runs
// it, with the front's part (waiting for the next head) done in place.
#include <stdlib.h>

#include "memory_transport.h"
#include "connection.h"
#include "request_head.h"

int serve_from_memory(server_context *server, memory_peer *peer, uint32_t peer_address) {
    connection *conn = create_connection(server);
    if (!conn) return -1;
    conn->memory = peer;
    conn->peer.remote_address.sin_family = AF_INET;
    conn->peer.remote_address.sin_addr.s_addr = htonl(peer_address);
    conn->peer.remote_address.sin_port = htons(40000);
    conn->peer.local_address.sin_family = AF_INET;
    conn->peer.local_address.sin_addr.s_addr = htonl(0x7f000001u);
    conn->peer.local_address.sin_port = htons(8080);
    // A kept connection goes back to its front, which reads until the next
    // head is whole; here the next round of the request loop does. Every
    // round takes input or a buffered head, or ends the connection.
    serve_outcome outcome;
    do {
        outcome = serve_socket(conn);
    } while (outcome == SERVED_KEEP && (peer->taken < peer->input_length ||
                                        request_head_length(conn->buffer, conn->data_len) != 0));
    if (conn->rest_file) platform_close_file(conn->rest_file);
    free(conn->request.auth_user);
    free(conn);
    return 0;
}
