// Helpers shared by the fuzz targets: every input is copied into a heap
// block of exactly its size (plus a terminator where the routine wants
// text), so that AddressSanitizer sees any read past the end.
#ifndef QV_FUZZ_SUPPORT_H
#define QV_FUZZ_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// A terminated heap copy of the bytes; embedded NULs stay, so the text as a
// string may end early, as it does for the engine.
inline char *terminated_copy(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr) abort();
    memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

// An invariant broke: say which, and crash so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            abort();                                                                            \
        }                                                                                       \
    } while (0)

// True when p lies inside [begin, begin + size].
inline bool points_into(const char *p, const char *begin, size_t size) {
    return p != nullptr && p >= begin && p <= begin + size;
}

// The terminated text at p ends inside the block [begin, begin + size].
inline bool ends_inside(const char *p, const char *begin, size_t size) {
    if (!points_into(p, begin, size)) return false;
    const void *nul = memchr(p, '\0', (size_t)(begin + size + 1 - p));
    return nul != nullptr;
}

// A file of a target's tree, written whole, or the run stops.
inline void put_file(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

#endif
