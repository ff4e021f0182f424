// The wildcard matcher with pattern and subject from the input: byte 0 is
// the pattern's length, then the pattern bytes, then the subject.
#include "fuzz_support.h"
#include "core/text.h"

// The matcher's time grows with pattern length times subject length
// whatever the number of stars, so any mix of stars must finish well inside
// the fuzzer's time-out.
enum { MAX_PATTERN = 48, MAX_SUBJECT = 256 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t pattern_length = data[0] % (MAX_PATTERN + 1);
    if (size - 1 < pattern_length) return 0;
    size_t subject_length = size - 1 - pattern_length;
    if (subject_length > MAX_SUBJECT) return 0;
    for (size_t i = 0; i < pattern_length; i++) {
        // Option values are C strings: a pattern never holds a NUL byte.
        if (data[1 + i] == 0) return 0;
    }

    // The pattern is a slice, not terminated: an exact-size block.
    char *pattern = static_cast<char *>(malloc(pattern_length > 0 ? pattern_length : 1));
    if (pattern == nullptr) abort();
    memcpy(pattern, data + 1, pattern_length);
    char *subject = terminated_copy(data + 1 + pattern_length, subject_length);

    int r = pattern_match_length(pattern, (int)pattern_length, subject);
    FUZZ_CHECK(r >= -1 && r <= (int)strlen(subject));
    // A match never depends on what follows the matched prefix unless the
    // pattern anchors with '$' or a wildcard could reach further.
    if (r > 0 && memchr(pattern, '$', pattern_length) == nullptr &&
        memchr(pattern, '*', pattern_length) == nullptr &&
        memchr(pattern, '|', pattern_length) == nullptr) {
        FUZZ_CHECK(r == (int)pattern_length);
        char saved = subject[r];
        subject[r] = '\0';
        FUZZ_CHECK(pattern_match_length(pattern, (int)pattern_length, subject) == r);
        subject[r] = saved;
    }
    free(subject);
    free(pattern);
    return 0;
}
