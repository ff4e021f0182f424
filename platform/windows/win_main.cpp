// The program's entry point on Windows. Its arguments arrive as UTF-16; the
// launcher and the engine speak UTF-8. Built into the program only.
#include <stdlib.h>

#include "launcher.h"
#include "win_layer.h"

int wmain(int argc, wchar_t **wargv) {
    char **argv = static_cast<char **>(calloc(argc + 1, sizeof(char *)));
    for (int i = 0; i < argc; i++) {
        int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        argv[i] = static_cast<char *>(malloc(n > 0 ? n : 1));
        argv[i][0] = 0;
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, argv[i], n, nullptr, nullptr);
    }
    return run_launcher(argc, argv);
}
