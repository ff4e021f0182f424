// The Range header reader against a reference of its own: the header split
// at its commas, each element matched to the grammar on its own, and the
// bytes it asks for marked one by one in a map of a few file sizes; the
// parts read must be exactly the runs of marked bytes.
#include <vector>

#include "http/byte_ranges.h"
#include "fuzz_support.h"
#include "core/text.h"

namespace {

// INT64_MAX for a number too long for it, as the reader saturates.
int64_t reference_number(const char *digits, size_t n) {
    int64_t value = 0;
    for (size_t i = 0; i < n; i++) {
        if (value > (INT64_MAX - 9) / 10) return INT64_MAX;
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}

bool all_digits(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// -1: the header is to be ignored; else the count of parts in `runs`
// (0: nothing satisfiable), from the bytes the specs mark.
int reference_parts(const char *text, int64_t size, std::vector<byte_range> *runs) {
    if (ascii_ncasecmp(text, "bytes=", 6) != 0) return -1;
    std::vector<char> marked((size_t)size, 0);
    int specs = 0;
    for (const char *element = text + 6;;) {
        const char *comma = strchr(element, ',');
        const char *end = comma ? comma : element + strlen(element);
        const char *b = element, *e = end;
        while (b < e && (*b == ' ' || *b == '\t')) b++;
        while (e > b && (e[-1] == ' ' || e[-1] == '\t')) e--;
        if (b < e) {
            if (++specs > MAX_RANGE_SPECS) return -1;
            const char *dash = (const char *)memchr(b, '-', (size_t)(e - b));
            if (dash == nullptr) return -1;
            size_t left = (size_t)(dash - b), right = (size_t)(e - dash - 1);
            if (!all_digits(b, left) || !all_digits(dash + 1, right)) return -1;
            if (left == 0 && right == 0) return -1;
            int64_t first, last;
            if (left == 0) {
                int64_t suffix = reference_number(dash + 1, right);
                first = suffix >= size ? 0 : size - suffix;
                last = suffix == 0 ? -1 : size - 1;
            } else {
                first = reference_number(b, left);
                last = right ? reference_number(dash + 1, right) : INT64_MAX;
                if (last < first) return -1;
            }
            for (int64_t i = first; i <= last && i < size; i++) marked[(size_t)i] = 1;
        }
        if (comma == nullptr) break;
        element = comma + 1;
    }
    if (specs == 0) return -1;
    for (int64_t i = 0; i < size; i++) {
        if (!marked[(size_t)i]) continue;
        if (!runs->empty() && runs->back().last == i - 1)
            runs->back().last = i;
        else
            runs->push_back({i, i});
    }
    return (int)runs->size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 512) return 0;
    char *text = terminated_copy(data, size);
    for (int64_t file_size : {0, 1, 7, 100, 1000}) {
        byte_range parts[MAX_RANGE_SPECS];
        int n = parse_byte_ranges(text, file_size, parts);
        std::vector<byte_range> runs;
        int expected = reference_parts(text, file_size, &runs);
        if (expected < 0) {
            FUZZ_CHECK(n == 0);
        } else if (expected == 0) {
            FUZZ_CHECK(n == -1);
        } else {
            FUZZ_CHECK(n == expected);
            for (int i = 0; i < n; i++) {
                FUZZ_CHECK(parts[i].first == runs[(size_t)i].first);
                FUZZ_CHECK(parts[i].last == runs[(size_t)i].last);
            }
        }
    }
    free(text);
    return 0;
}
