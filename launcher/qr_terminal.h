// A QR code drawn as terminal text: two module rows per line with the
// Unicode half blocks, in black on a bright white background.
#ifndef QV_QR_TERMINAL_H
#define QV_QR_TERMINAL_H

#include <stddef.h>

#include "qr_code.h"

enum {
    QR_QUIET_ZONE = 4,  // light modules all round, as scanners expect
    // The largest code: 33 lines of 65 characters of up to 3 bytes each,
    // with the colour codes around each line.
    QR_TERMINAL_TEXT_MAX = 8192,
};

// The colours every line starts with (black on bright white) and ends with.
#define QR_LINE_START "\x1b[30;107m"
#define QR_LINE_END "\x1b[0m\n"

// Writes the lines, terminated, into out; their length, or 0 when they do
// not fit in `size` bytes.
size_t qr_terminal_text(const qr_code *code, char *out, size_t size);

#endif
