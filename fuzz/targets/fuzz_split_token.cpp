// The tokeniser on arbitrary text and arbitrary delimiter, separator and
// escape choices: the first bytes pick them, the rest is the text cut.
#include "fuzz_support.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    // Byte 0: delimiter count (1-4); byte 1: separator count (0-3); byte 2:
    // escape byte (0 for none, else taken as it is).
    size_t delimiter_count = 1 + data[0] % 4, separator_count = data[1] % 4;
    char escape = (char)data[2];
    size_t used = 3 + delimiter_count + separator_count;
    if (size < used) return 0;
    char delimiters[5] = {0}, separators[4] = {0};
    memcpy(delimiters, data + 3, delimiter_count);
    memcpy(separators, data + 3 + delimiter_count, separator_count);
    if (delimiters[0] == '\0') delimiters[0] = '"';

    size_t text_size = size - used;
    char *text = terminated_copy(data + used, text_size);
    size_t length = strlen(text);
    char *cursor = text;
    // Every call either moves the cursor on or finds the text used up.
    for (size_t round = 0; round <= length + 1; round++) {
        char *before = cursor;
        char *token = split_token(&cursor, delimiters, separators, escape);
        FUZZ_CHECK(token == before);
        FUZZ_CHECK(ends_inside(token, text, text_size));
        FUZZ_CHECK(points_into(cursor, text, length));
        FUZZ_CHECK(cursor >= before);
        FUZZ_CHECK(strlen(token) <= (size_t)(cursor - before) || *cursor == '\0');
        if (*cursor == '\0') {
            // Used up: further calls give empty tokens and stay put.
            char *again = split_token(&cursor, delimiters, separators, escape);
            FUZZ_CHECK(again == cursor && *again == '\0');
            break;
        }
        FUZZ_CHECK(cursor > before);
    }
    free(text);
    return 0;
}
