// The user's own files on Win32: the cache folder under the local
// application data, and files there that no one else reads. A folder under
// the user's profile only grants its owner (and the system) access already,
// so nothing has to be taken away from what is made there.
#include <stdlib.h>

#include "win_layer.h"

int platform_user_cache_folder(char *out, size_t size) {
    const wchar_t *base = _wgetenv(L"LOCALAPPDATA");
    if (!base || !base[0]) return 0;
    int n = WideCharToMultiByte(CP_UTF8, 0, base, -1, out, (int)size, nullptr, nullptr);
    if (n <= 1) return 0;
    size_t length = (size_t)n - 1;
    while (length > 3 && platform_is_separator(out[length - 1])) out[--length] = 0;
    return 1;
}

int platform_mkdir_private(const char *path) { return platform_mkdir(path); }

// The exclusive mode creates, and never opens what is there, a link included.
FILE *platform_create_new_file(const char *path, int) { return platform_fopen(path, "wbx"); }

int platform_make_folder_private(const char *) { return 0; }

// Named pipes and devices have names of their own (\\.\), which no
// mapped path reaches: what opens at a path is a file or fails.
FILE *platform_open_regular_file(const char *path) { return platform_fopen(path, "rb"); }

int platform_make_file_private(const char *) { return 0; }
