// The limits that keep one HTTP/2 client from taking the server's time or
// memory with frames that cost it nothing to send: streams opened and
// reset at once, header blocks that never end or that decode to far more
// than they take, floods of SETTINGS and PING (each of which the server
// must answer). A client past one is sent GOAWAY (ENHANCE_YOUR_CALM).
#ifndef QV_HTTP2_LIMITS_H
#define QV_HTTP2_LIMITS_H

#include <stddef.h>

#include "http2/nghttp2_abi.h"

struct h2_link;

enum {
    H2_FIELD_LIST_LIMIT = 64 * 1024,  // decoded, as SETTINGS_MAX_HEADER_LIST_SIZE counts
    H2_BLOCK_LIMIT = 64 * 1024,       // a header block's encoded bytes
    H2_BLOCK_FRAMES = 32,             // CONTINUATION frames of one header block
    H2_FLOOD_WINDOW_MS = 10000,
    H2_RESETS_PER_WINDOW = 200,
    H2_SETTINGS_PER_WINDOW = 50,
    H2_PINGS_PER_WINDOW = 100,
};

// The session ends with GOAWAY and the code; what else the client sends
// is not read. 0.
int end_with_goaway(h2_link *link, uint32_t code);
// Counts a frame as it begins; 0 when a limit was hit (the session ends).
int count_frame(h2_link *link, const nghttp2_frame_hd *hd);
// A stream the client reset.
int count_reset(h2_link *link);
// 1 while a stream's fields, `bytes` of them so far, stay within the limit.
int field_list_fits(h2_link *link, size_t bytes);

#endif
