// The terminal on Win32: telling a console window from a pipe or a file, and
// writing UTF-8 text with colours to it whatever its code page.
#include <string.h>

#include "win_layer.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

int platform_stdout_is_terminal(void) {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int platform_terminal_columns(void) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// The console is written through its wide-character call, which shows the
// block characters whatever its code page.
const char *platform_terminal_cannot_draw(void) { return nullptr; }

// The wide call shows UTF-8 text correctly whatever the console's code page.
static void write_wide(HANDLE console, const char *text, size_t length) {
    while (length > 0) {
        // Pieces end at a line feed, so no character is split between two.
        size_t piece = length;
        const void *feed = memchr(text, '\n', length);
        if (feed) piece = (size_t)(static_cast<const char *>(feed) - text) + 1;
        if (piece > 2048) piece = 2048;
        wchar_t wide[2048];
        int n = MultiByteToWideChar(CP_UTF8, 0, text, (int)piece, wide, 2048);
        DWORD written;
        if (n > 0) WriteConsoleW(console, wide, (DWORD)n, &written, nullptr);
        text += piece;
        length -= piece;
    }
}

// Consoles before Windows 10 do not read escape sequences: there each
// "ESC[...m" is turned into the attribute it stands for (the reset into the
// attributes the console had, anything else into black on bright white).
static void write_with_attributes(HANDLE console, const char *text, size_t length) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    WORD normal = GetConsoleScreenBufferInfo(console, &info)
                      ? info.wAttributes
                      : (WORD)(FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
    const WORD black_on_white =
        BACKGROUND_RED | BACKGROUND_GREEN | BACKGROUND_BLUE | BACKGROUND_INTENSITY;
    const char *end = text + length;
    while (text < end) {
        const char *escape = static_cast<const char *>(memchr(text, '\x1b', (size_t)(end - text)));
        const char *stop = escape ? escape : end;
        write_wide(console, text, (size_t)(stop - text));
        if (!escape) break;
        const char *m = static_cast<const char *>(memchr(escape, 'm', (size_t)(end - escape)));
        if (!m) break;
        int reset = m - escape == 3 && escape[2] == '0';
        SetConsoleTextAttribute(console, reset ? normal : black_on_white);
        text = m + 1;
    }
}

void platform_write_terminal_text(const char *text, size_t length) {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (!GetConsoleMode(console, &mode)) {
        fwrite(text, 1, length, stdout);
        return;
    }
    // The console is written directly, past the buffered stream.
    fflush(stdout);
    if (SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        write_wide(console, text, length);
        SetConsoleMode(console, mode);
    } else {
        write_with_attributes(console, text, length);
    }
}
