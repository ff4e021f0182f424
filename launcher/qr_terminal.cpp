// Drawing a QR code for the terminal. A character cell is about twice as
// tall as it is wide, so each cell shows two modules one above the other:
// the upper, the lower, both or neither dark. The colours are fixed rather
// than the terminal's own, so that the code scans the same on a dark and on
// a light theme.
#include "qr_terminal.h"

#include <string.h>

static int dark_at(const qr_code *code, int row, int column) {
    row -= QR_QUIET_ZONE;
    column -= QR_QUIET_ZONE;
    if (row < 0 || column < 0 || row >= code->size || column >= code->size) return 0;
    return code->dark[row][column];
}

size_t qr_terminal_text(const qr_code *code, char *out, size_t size) {
    static const char *const cells[4] = {
        " ",             // neither dark
        "\xe2\x96\x84",  // U+2584 lower half block
        "\xe2\x96\x80",  // U+2580 upper half block
        "\xe2\x96\x88",  // U+2588 full block
    };
    int modules = code->size + 2 * QR_QUIET_ZONE;
    size_t length = 0;
    auto add = [&](const char *text) {
        size_t n = strlen(text);
        if (length + n < size) memcpy(out + length, text, n);
        length += n;
    };
    for (int row = 0; row < modules; row += 2) {
        add(QR_LINE_START);
        for (int column = 0; column < modules; column++)
            add(cells[dark_at(code, row, column) * 2 + dark_at(code, row + 1, column)]);
        add(QR_LINE_END);
    }
    if (size == 0 || length >= size) {
        if (size) out[0] = 0;
        return 0;
    }
    out[length] = 0;
    return length;
}
