// UTF-8 paths on their way to the wide-character Win32 calls.
#include <string.h>

#include "win_layer.h"

void normalize_separators(char *text) {
    size_t w = 0;
    size_t r = 0;
    while (text[r]) {
        char c = text[r] == '/' ? '\\' : text[r];
        text[w++] = c;
        r++;
        // The very first separator keeps its neighbour: \\server\share.
        if (c == '\\' && w > 1) {
            while (text[r] == '/' || text[r] == '\\') r++;
        }
    }
    text[w] = 0;
}

static int is_safe_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

int has_safe_last_char(const char *path) {
    size_t len = path ? strlen(path) : 0;
    return len > 0 && is_safe_ascii((unsigned char)path[len - 1]);
}

void copy_normalized_path(const char *path, char out[WIN_PATH_UNITS]) {
    size_t len = path ? strlen(path) : 0;
    if (len > WIN_PATH_UNITS - 1) len = WIN_PATH_UNITS - 1;
    if (len) memcpy(out, path, len);
    out[len] = 0;
    normalize_separators(out);
}

static wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? (wchar_t)(c - 32) : c; }

// The component's base name (up to its first dot, blanks dropped at the end)
// against the names that Win32 maps to devices in every folder.
static int is_device_name(const wchar_t *name) {
    wchar_t base[8];
    size_t n = 0;
    for (; name[n] && name[n] != L'.'; n++) {
        if (n >= 7) return 0;
        base[n] = ascii_upper(name[n]);
    }
    while (n > 0 && base[n - 1] == L' ') n--;
    base[n] = 0;
    static const wchar_t *const fixed[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t *word : fixed)
        if (wcscmp(base, word) == 0) return 1;
    if (n == 4 && (wcsncmp(base, L"COM", 3) == 0 || wcsncmp(base, L"LPT", 3) == 0))
        return base[3] >= L'1' && base[3] <= L'9';
    return 0;
}

// 1 for "name:stream" forms and for the reserved device names (CON, NUL,
// COM1, ...) as the last component: Win32 opens something other than the
// file in the folder for them.
static int names_stream_or_device(const wchar_t *path) {
    const wchar_t *last = path;
    for (size_t i = 0; path[i]; i++) {
        if (path[i] == L':') {
            // Only a drive letter may carry a colon; "file:stream" opens an
            // alternate data stream, and "x.htpasswd::$DATA" is the file
            // itself under a name that no hiding rule recognises.
            int letter =
                (path[0] >= L'a' && path[0] <= L'z') || (path[0] >= L'A' && path[0] <= L'Z');
            if (i != 1 || !letter) return 1;
        }
        if (path[i] == L'\\') last = path + i + 1;
    }
    return is_device_name(last);
}

// The component of `path` that holds position i: its start and end.
static void component_at(const wchar_t *path, size_t i, size_t *start, size_t *end) {
    *start = i;
    while (*start > 0 && path[*start - 1] != L'\\') --*start;
    *end = i;
    while (path[*end] && path[*end] != L'\\') ++*end;
}

// A short (8.3) name such as "GIT~1" opens the file of another name, which
// every rule that goes by names (the deny list, the hide patterns, the
// password files, protect_uri) would judge: a component with a '~' that
// exists must be its own long name. One that does not exist names nothing
// else; one that cannot be resolved is refused. From unit `from` on.
static int names_by_short_name(const wchar_t *path, size_t from) {
    for (size_t i = from; path[i]; i++) {
        if (path[i] != L'~') continue;
        size_t start, end;
        component_at(path, i, &start, &end);
        wchar_t prefix[WIN_PATH_UNITS], long_form[WIN_PATH_UNITS];
        memcpy(prefix, path, end * sizeof(wchar_t));
        prefix[end] = 0;
        DWORD n = GetLongPathNameW(prefix, long_form, WIN_PATH_UNITS);
        if (n == 0) {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return 1;
        } else {
            if (n >= WIN_PATH_UNITS) return 1;
            size_t last = n;
            while (last > 0 && long_form[last - 1] != L'\\' && long_form[last - 1] != L'/') last--;
            if (n - last != end - start ||
                _wcsnicmp(long_form + last, path + start, end - start) != 0)
                return 1;
        }
        i = end > i ? end - 1 : i;
    }
    return 0;
}

int platform_names_are_long(const char *path, size_t from) {
    if (strchr(path + from, '~') == nullptr) return 1;
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(path, wide)) return 1;  // opens nothing anyway
    char base[WIN_PATH_UNITS];
    if (from >= sizeof base) return 0;
    memcpy(base, path, from);
    base[from] = 0;
    int units = from > 0 ? MultiByteToWideChar(CP_UTF8, 0, base, -1, nullptr, 0) - 1 : 0;
    if (units < 0) return 0;
    return !names_by_short_name(wide, (size_t)units);
}

int convert_path_utf16(const char *path, wchar_t out[WIN_PATH_UNITS]) {
    char copy[WIN_PATH_UNITS];
    copy_normalized_path(path, copy);
    memset(out, 0, WIN_PATH_UNITS * sizeof(wchar_t));
    if (MultiByteToWideChar(CP_UTF8, 0, copy, -1, out, WIN_PATH_UNITS) <= 0) {
        out[0] = 0;
        return 0;
    }
    // Invalid UTF-8 comes back with replacement characters; such a name is
    // never handed to the system, which would look up some other name.
    char back[WIN_PATH_UNITS];
    int n = WideCharToMultiByte(CP_UTF8, 0, out, -1, back, WIN_PATH_UNITS, nullptr, nullptr);
    if (n <= 0 || strcmp(back, copy) != 0 || names_stream_or_device(out)) {
        out[0] = 0;
        return 0;
    }
    return out[0] != 0;
}

int64_t unix_time_of(FILETIME time) {
    uint64_t ticks = ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
    return (int64_t)((ticks - 116444736000000000ULL) / 10000000ULL);
}

int32_t nanoseconds_of(FILETIME time) {
    uint64_t ticks = ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
    return (int32_t)(ticks % 10000000ULL * 100);
}
