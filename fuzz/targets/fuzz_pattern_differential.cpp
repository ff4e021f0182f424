// The wildcard matcher against the backtracking matcher it replaced, kept
// here as the oracle: both must give the same length for every pattern and
// subject. Byte 0 holds the pattern's length (low five bits) and the flags
// (the next two); then come the pattern bytes, then the subject. Inputs stay
// small because the oracle's time grows exponentially with the stars.
#include "fuzz_support.h"
#include "core/text.h"

namespace {

enum { MAX_STARS = 5, MAX_SUBJECT = 40 };

int reference_match(const char *pattern, int len, const char *subject);

int reference_without_alternatives(const char *pattern, int len, const char *subject) {
    int i = 0;
    for (int j = 0; j < len; j++, i++) {
        char c = pattern[j];
        if (c == '?') {
            if (subject[i] == '\0') return -1;
        } else if (c == '$') {
            return subject[i] == '\0' ? i : -1;
        } else if (c == '*') {
            bool any_depth = j + 1 < len && pattern[j + 1] == '*';
            j += any_depth ? 2 : 1;
            int cover = (int)(any_depth ? strlen(subject + i) : strcspn(subject + i, "/"));
            if (j == len) return i + cover;
            for (int k = cover; k >= 0; k--) {
                int r = reference_match(pattern + j, len - j, subject + i + k);
                if (r != -1) return i + k + r;
            }
            return -1;
        } else if (c != subject[i]) {
            return -1;
        }
    }
    return i;
}

int reference_match(const char *pattern, int len, const char *subject) {
    if (len < 0) len = 0;
    const char *bar = len > 0 ? (const char *)memchr(pattern, '|', (size_t)len) : nullptr;
    if (bar == nullptr) return reference_without_alternatives(pattern, len, subject);
    int first = (int)(bar - pattern);
    int r = reference_without_alternatives(pattern, first, subject);
    if (r > 0) return r;
    return reference_match(bar + 1, len - first - 1, subject);
}

// What the flags make of a byte, applied to both texts before the oracle
// sees them.
void fold_for_oracle(char *text, size_t length, int flags) {
    for (size_t i = 0; i < length; i++) {
        if ((flags & PATTERN_BACKSLASH_IS_SLASH) && text[i] == '\\') text[i] = '/';
        if ((flags & PATTERN_FOLD_CASE) && text[i] >= 'A' && text[i] <= 'Z') text[i] += 'a' - 'A';
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t pattern_length = data[0] & 31;
    int flags = (data[0] >> 5) & 3;
    if (size - 1 < pattern_length) return 0;
    size_t subject_length = size - 1 - pattern_length;
    if (subject_length > MAX_SUBJECT) return 0;
    int stars = 0;
    for (size_t i = 0; i < pattern_length; i++) {
        // Option values are C strings: a pattern never holds a NUL byte.
        if (data[1 + i] == 0) return 0;
        stars += data[1 + i] == '*';
    }
    if (stars > MAX_STARS) return 0;

    // The pattern is a slice, not terminated: an exact-size block.
    char *pattern = static_cast<char *>(malloc(pattern_length > 0 ? pattern_length : 1));
    if (pattern == nullptr) abort();
    memcpy(pattern, data + 1, pattern_length);
    char *subject = terminated_copy(data + 1 + pattern_length, subject_length);

    int r = pattern_match_length_with(pattern, (int)pattern_length, subject, flags);
    fold_for_oracle(pattern, pattern_length, flags);
    fold_for_oracle(subject, subject_length, flags);
    int expected = reference_match(pattern, (int)pattern_length, subject);
    if (r != expected) {
        fprintf(stderr, "pattern [%.*s] flags %d subject [%s]: %d, oracle %d\n",
                (int)pattern_length, pattern, flags, subject, r, expected);
    }
    FUZZ_CHECK(r == expected);
    free(subject);
    free(pattern);
    return 0;
}
