// One request's connection to its backend (proxy.cpp opens it and sends
// the request, proxy_answer.cpp passes the answer back).
#ifndef QV_PROXY_LINK_H
#define QV_PROXY_LINK_H

#include "serve/proxy.h"

struct backend_link {
    connection *conn;
    qv_socket sock;
    void *tls;  // the session to an https backend, else null
    backend_url url;
    list_item prefix;
    int chunked;  // the request body goes on re-framed in chunks
    int upgrade;  // the request asks to switch protocols (WebSocket)
    // While the backend is silent, the client is watched for leaving (an
    // event stream's page that went away); cleared once the client sends
    // bytes, which only the socket's end could tell apart.
    int watch_client;
    // Why the backend failed, for its 502 page; empty: the usual words.
    char why[256];
};

// All bytes to the backend, waiting for it up to the request time-out at a
// time; 1, or 0 when it failed or the server stops.
int backend_send(backend_link *link, const char *bytes, size_t length);
// One read from the backend that does not wait: the count, 0 closed, -1
// failed, -2 it would wait (for a write when *wants_write).
int backend_read_now(backend_link *link, char *into, int room, int *wants_write);
// One read from the backend, waiting up to `milliseconds` (-1: until the
// server stops): the count, 0 closed, -1 failed (or the watched client
// left), -2 time ran out.
int backend_receive(backend_link *link, char *into, int room, int milliseconds);
// The one-line page for a backend that failed (502) or was too slow (504).
void send_backend_failure(backend_link *link, int status);
// Reads the backend's answer and passes it on (a WebSocket's frames both
// ways once switched).
void relay_backend_answer(backend_link *link);

#endif
