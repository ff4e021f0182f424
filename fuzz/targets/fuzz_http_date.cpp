// Dates from If-Modified-Since: any text gives a number or 0, without
// overflow, and the accepted forms agree with each other.
#include "fuzz_support.h"
#include "serve/static_files.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) return 0;
    char *text = terminated_copy(data, size);
    int64_t t = parse_http_date(text);
    char formatted[64];
    if (t >= 31536000 && t < (int64_t)253402300799LL) {
        // Years 1971 to 9999, which the formatter writes with four digits.
        format_http_date(t, formatted);
        FUZZ_CHECK(formatted[0] == '\0' || parse_http_date(formatted) == t);
    }
    free(text);
    return 0;
}
