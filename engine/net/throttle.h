// A slow network on purpose (the network_throttle option): answers are
// paced to a download rate through the connection's rate limit, request
// bodies are read at an upload rate, and every answer waits a latency
// before its first byte.
#ifndef QV_THROTTLE_H
#define QV_THROTTLE_H

#include "core/internal.h"

struct network_throttle {
    int down_kbits;  // 0: answers are not paced
    int up_kbits;    // 0: bodies are not paced
    int latency_ms;
};

// "DOWN_KBITS,UP_KBITS,LATENCY_MS" (each a plain number, at most 10 Gbit/s
// and 60 s); 1 with *out set, 0 for another text.
int parse_network_throttle(const char *text, network_throttle *out);
// Reads the option into the server; 1, or 0 with the reason logged.
int apply_network_throttle(server_context *server);
// 1 when answers wait: a front then hands every request to the workers,
// since it must never wait itself.
int network_is_throttled(const server_context *server);
// Before a request's answer: the latency.
void throttle_answer_start(connection *conn);
// After `bytes` of a request body have been read from the socket: the wait
// that keeps the reads at the upload rate.
void throttle_body_read(connection *conn, int bytes);

#endif
