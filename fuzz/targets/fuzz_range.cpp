// The Range header reader against the scanf format it stands for, with the
// unit's case ignored.
#include "fuzz_support.h"
#include "static_files.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) return 0;
    char *text = terminated_copy(data, size);
    long long start = -7, end = -7;
    int n = parse_range_header(text, &start, &end);
    FUZZ_CHECK(n >= 0 && n <= 2);
    if (n < 2) FUZZ_CHECK(end == 0);
    if (n < 1) FUZZ_CHECK(start == 0);

    // The format's literal matches case for case, so the unit is folded
    // into the copy it reads.
    if (size >= 6 && ascii_ncasecmp(text, "bytes=", 6) == 0) memcpy(text, "bytes=", 6);
    long long scan_start = 0, scan_end = 0;
    int scanned = sscanf(text, "bytes=%lld-%lld", &scan_start, &scan_end);
    if (scanned < 0) scanned = 0;
    FUZZ_CHECK(scanned == n);
    if (n >= 1) FUZZ_CHECK(scan_start == start);
    if (n == 2) FUZZ_CHECK(scan_end == end);
    free(text);
    return 0;
}
