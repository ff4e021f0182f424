// Counting what an HTTP/2 client sends against the limits.
#include "http2/http2_limits.h"
#include "http2/http2_link.h"

// Counts a link's frames, resets and header bytes, and ends the session when a limit is passed.
// The checks return 1 to go on, or the 0 that end_with_goaway returns. That function keeps the
// first nonzero code in `calm_down`, so a later hit does not end the session a second time.
int end_with_goaway(h2_link *link, uint32_t code) {
    if (!link->calm_down) {
        link->calm_down = code;
        link->calls->terminate_session(link->session, code);
    }
    return 0;
}

static int count_in_window(h2_link *link, int *count, int limit) {
    int64_t now = platform_monotonic_ms();
    if (now - link->window_start >= H2_FLOOD_WINDOW_MS) {
        link->window_start = now;
        // The three counters share one window, so they start again together.
        link->resets = link->settings = link->pings = 0;
    }
    // The limit itself still passes: the 50th SETTINGS in a window is accepted, the 51st ends the
    // session.
    if (++*count > limit) return end_with_goaway(link, NGHTTP2_ENHANCE_YOUR_CALM);
    return 1;
}

int count_frame(h2_link *link, const nghttp2_frame_hd *hd) {
    switch (hd->type) {
        case NGHTTP2_HEADERS:
            link->block_frames = 0;
            link->block_bytes = hd->length;
            break;
        case NGHTTP2_CONTINUATION:
            link->block_frames++;
            link->block_bytes += hd->length;
            if (link->block_frames > H2_BLOCK_FRAMES || link->block_bytes > H2_BLOCK_LIMIT)
                return end_with_goaway(link, NGHTTP2_ENHANCE_YOUR_CALM);
            break;
        case NGHTTP2_SETTINGS:
            return count_in_window(link, &link->settings, H2_SETTINGS_PER_WINDOW);
        case NGHTTP2_PING:
            return count_in_window(link, &link->pings, H2_PINGS_PER_WINDOW);
        default:
            break;
    }
    return 1;
}

int count_reset(h2_link *link) {
    return count_in_window(link, &link->resets, H2_RESETS_PER_WINDOW);
}

int field_list_fits(h2_link *link, size_t bytes) {
    if (bytes <= H2_FIELD_LIST_LIMIT) return 1;
    return end_with_goaway(link, NGHTTP2_ENHANCE_YOUR_CALM);
}
