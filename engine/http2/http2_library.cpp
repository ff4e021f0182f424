// Finding libnghttp2 and its calls by name. A library that lacks any of
// them counts as missing, so that HTTP/2 is either whole or not offered.
#include <stdlib.h>

#include <mutex>

#include "http2/http2_library.h"
#include "platform.h"

static http2_calls calls;
static const http2_calls *loaded;
static std::once_flag looked;

static void *open_library(void) {
    const char *chosen = platform_is_privileged_program() ? nullptr : getenv("QV_NGHTTP2_LIBRARY");
    if (chosen && *chosen) return platform_load_library(chosen);
    int count = 0;
    const char *const *names = platform_http2_libraries(&count);
    for (int i = 0; i < count; i++) {
        if (void *library = platform_load_library(names[i])) return library;
    }
    return nullptr;
}

// Fills `calls` from the library; 0 when one is missing.
static int resolve(void *library) {
    void *address;
#define QV_HTTP2_RESOLVE(member, name, result, ...) \
    address = platform_find_symbol(library, name);  \
    if (!address) return 0;                         \
    calls.member = reinterpret_cast<result (*)(__VA_ARGS__)>(address);
    QV_HTTP2_CALLS(QV_HTTP2_RESOLVE)
#undef QV_HTTP2_RESOLVE
    return 1;
}

static void look_for_library(void) {
    void *library = open_library();
    if (library && resolve(library)) loaded = &calls;
}

const http2_calls *http2_library(void) {
    std::call_once(looked, look_for_library);
    return loaded;
}
