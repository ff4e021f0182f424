// A request target after decoding and cleaning must never climb out of the
// served folder: no segment may be "..", whether the segments are split at
// '/' or at '\' (the Windows build treats both as separators).
#include "fuzz_support.h"
#include "core/internal.h"
#include "serve/path_mapping.h"
#include "core/text.h"

static void check_no_parent_segment(const char *path) {
    const char *segment = path;
    for (const char *p = path;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            FUZZ_CHECK(!(p - segment == 2 && segment[0] == '.' && segment[1] == '.'));
            if (*p == '\0') break;
            segment = p + 1;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > REQUEST_BUFFER_SIZE) return 0;
    // Dispatch only sees targets that begin with '/': force it, as the
    // request line check does.
    char *target = static_cast<char *>(malloc(size + 2));
    if (target == nullptr) abort();
    target[0] = '/';
    memcpy(target + 1, data, size);
    target[size + 1] = '\0';
    // Cut the query, as dispatch does.
    char *mark = strchr(target, '?');
    if (mark != nullptr) *mark = '\0';

    int length = (int)strlen(target);
    int decoded = decode_url_escapes(target, length, target, length + 1, 0);
    FUZZ_CHECK(decoded >= 0 && decoded <= length);
    clean_uri_path(target);
    FUZZ_CHECK(strlen(target) <= (size_t)decoded);
    check_no_parent_segment(target);

    // Decoding into a destination that is too small reports -1 and still
    // terminates within it.
    char small[8];
    int r = decode_url_escapes((const char *)data, (int)size, small, (int)sizeof small, 1);
    FUZZ_CHECK(r >= -1 && r < (int)sizeof small);
    FUZZ_CHECK(memchr(small, '\0', sizeof small) != nullptr);

    // The listing's encoder never writes past its buffer and keeps to the
    // safe characters and complete escapes.
    char *name = terminated_copy(data, size);
    char encoded[64];
    encode_url_escapes(name, encoded, sizeof encoded);
    FUZZ_CHECK(strlen(encoded) < sizeof encoded);
    for (const char *p = encoded; *p != '\0'; p++) {
        if (*p == '%') {
            FUZZ_CHECK(p[1] != '\0' && p[2] != '\0');
            p += 2;
        }
    }
    free(name);
    free(target);
    return 0;
}
