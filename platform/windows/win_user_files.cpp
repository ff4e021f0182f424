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

FILE *platform_create_private_file(const char *path) { return platform_fopen(path, "wb"); }

int platform_make_file_private(const char *) { return 0; }
