// The throttle's three numbers, and the waits they make.
#include "net/throttle.h"

#include <string.h>

#include "core/logging.h"
#include "platform.h"
#include "core/text.h"

enum { MAX_KBITS = 10000000, MAX_LATENCY_MS = 60000 };

int parse_network_throttle(const char *text, network_throttle *out) {
    if (!text) return 0;
    const char *first = strchr(text, ',');
    const char *second = first ? strchr(first + 1, ',') : nullptr;
    if (!first || !second) return 0;
    network_throttle t;
    t.down_kbits = plain_decimal(text, first, MAX_KBITS);
    t.up_kbits = plain_decimal(first + 1, second, MAX_KBITS);
    t.latency_ms = plain_decimal(second + 1, second + 1 + strlen(second + 1), MAX_LATENCY_MS);
    if (t.down_kbits < 0 || t.up_kbits < 0 || t.latency_ms < 0) return 0;
    *out = t;
    return 1;
}

static int bytes_per_second(int kbits) { return (int)((int64_t)kbits * 1000 / 8); }

int apply_network_throttle(server_context *server) {
    const char *text = get_option(server, NETWORK_THROTTLE);
    if (!text) return 1;
    network_throttle t;
    if (!parse_network_throttle(text, &t)) {
        log_error(placeholder_connection(server),
                  "network_throttle is not DOWN_KBITS,UP_KBITS,LATENCY_MS: %s", text);
        return 0;
    }
    // In bytes a second, as the rate limit counts (a whole kbit/s is 125).
    server->default_rate_limit.store(bytes_per_second(t.down_kbits));
    server->upload_bytes_per_second = bytes_per_second(t.up_kbits);
    server->added_latency_ms = t.latency_ms;
    return 1;
}

int network_is_throttled(const server_context *server) {
    return server->default_rate_limit.load() > 0 || server->added_latency_ms > 0;
}

void throttle_answer_start(connection *conn) {
    if (conn->server->added_latency_ms > 0) platform_sleep_ms(conn->server->added_latency_ms);
}

void throttle_body_read(connection *conn, int bytes) {
    int rate = conn->server->upload_bytes_per_second;
    if (rate <= 0 || bytes <= 0) return;
    // What the read takes at the rate; the part below a millisecond is
    // carried to the next read, so that many small reads are not rounded
    // away.
    int64_t owed = conn->upload_owed_us + (int64_t)bytes * 1000000 / rate;
    int64_t ms = owed / 1000;
    conn->upload_owed_us = owed - ms * 1000;
    if (ms > 0) platform_sleep_ms((int)ms);
}
