// Helpers shared by the Windows layer's files, and visible to its tests.
// Paths arrive as UTF-8 byte strings and reach Win32 as UTF-16.
#ifndef QV_WIN_LAYER_H
#define QV_WIN_LAYER_H

#include "platform.h"

// A UTF-8 path buffer holds at most 259 bytes and a terminator; a UTF-16
// one 260 code units.
enum { WIN_PATH_UNITS = QV_PATH_MAX, WIN_MODE_UNITS = 20 };

// Turns slashes into backslashes and shrinks runs of separators to one,
// except that the first two bytes of a network path (\\server) are kept.
void normalize_separators(char *text);

// 1 when the path's last byte is an ASCII letter or digit, '_' or '-'.
// Win32 drops trailing dots and blanks from names, so "a.txt." would open
// "a.txt"; names that end anywhere outside this set count as missing.
int has_safe_last_char(const char *path);

// Copies at most 259 bytes of the path, normalises it and converts it.
// The output is empty (and the result 0) when the path does not survive
// the round trip back to UTF-8, or names an alternate data stream or a
// device as its last component; the result is 1 otherwise.
int convert_path_utf16(const char *path, wchar_t out[WIN_PATH_UNITS]);

// The first 259 bytes of the path, normalised, in a 260-byte buffer.
void copy_normalized_path(const char *path, char out[WIN_PATH_UNITS]);

// Error bookkeeping for platform_error_text: a failed Win32 call records its
// code (and the matching errno), a failed runtime call leaves errno alone.
void note_win32_failure(void);
void note_win32_error(DWORD code);

// The seconds since 1970 of a Windows file time (100 ns ticks since 1601).
int64_t unix_time_of(FILETIME time);
// The nanoseconds past the whole second of unix_time_of (in 100 ns steps).
int32_t nanoseconds_of(FILETIME time);

// Waits up to 200 ms until one of the first 64 sockets is readable.
int wait_sockets(int count, socket_wait_item *items);

#endif
