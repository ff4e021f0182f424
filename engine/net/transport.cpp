// The one place where a connection's bytes are read and written.
#include "net/transport.h"
#include "net/memory_peer.h"
#include "net/tls.h"

// What a call that gave `n` waits for: 0 read, 1 write, -1 nothing (it
// failed, or the peer closed).
static int wait_kind(const transport *t, int n) {
    if (t->tls_session) {
        int kind = tls_wait_kind(t->tls_session, n);
        if (kind == TLS_WANTS_READ) return 0;
        return kind == TLS_WANTS_WRITE ? 1 : -1;
    }
    return n < 0 && platform_socket_would_block() ? 0 : -1;
}

int transport_read(const transport *t, char *into, int room, int *want_write) {
    *want_write = 0;
    if (t->memory) return memory_read(t->memory, into, room);
    int n =
        t->tls_session ? tls_read(t->tls_session, into, room) : platform_recv(t->sock, into, room);
    if (n > 0) return n;
    int wait = wait_kind(t, n);
    if (wait >= 0) {
        *want_write = wait;
        return TRANSPORT_WOULD_WAIT;
    }
    return n < 0 ? -1 : 0;
}

int transport_write(const transport *t, const char *bytes, int length, bool more, int *want_write) {
    *want_write = 0;
    if (t->memory) return memory_write(t->memory, bytes, length);
    int n;
    if (t->tls_session)
        n = tls_write(t->tls_session, bytes, length);
    else
        n = more ? platform_send_more(t->sock, bytes, length)
                 : platform_send(t->sock, bytes, length);
    if (n > 0) return n;
    // A plain send that would block waits to write.
    int wait = t->tls_session ? wait_kind(t, n) : (n < 0 && platform_socket_would_block() ? 1 : -1);
    if (wait < 0) return -1;
    *want_write = wait;
    return TRANSPORT_WOULD_WAIT;
}
