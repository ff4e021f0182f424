// Option values are read by their row's type, once, by one rule.
#include <gtest/gtest.h>

#include "core/option_table.h"

namespace {

// One row is a text handed to the parser for one option. The value field is compared only when
// parses is 1, so the 0 in a refused row is filler.
struct value_case {
    option_index option;
    const char *text;
    int parses;
    int64_t value;
};

// The rows probe both sides of a limit: STREAM_COMMENT_MS refuses 0 and takes 1, NUM_THREADS takes
// 10000 and refuses 10001. Yes/no words match whole and in any case, and numbers are bare digits,
// so "007" reads as 7 while a sign, a unit or a trailing blank refuses the text.
TEST(OptionValues, EachTypeReadsItsOwnTexts) {
    const value_case cases[] = {
        {ENABLE_KEEP_ALIVE, "yes", 1, 1},
        {ENABLE_KEEP_ALIVE, "Yes", 1, 1},
        {ENABLE_KEEP_ALIVE, "NO", 1, 0},
        {ENABLE_KEEP_ALIVE, "y", 0, 0},
        {ENABLE_KEEP_ALIVE, "yess", 0, 0},
        {ENABLE_KEEP_ALIVE, "1", 0, 0},
        {ENABLE_KEEP_ALIVE, "", 0, 0},
        {REQUEST_TIMEOUT_MS, "30000", 1, 30000},
        {REQUEST_TIMEOUT_MS, "0", 1, 0},
        {REQUEST_TIMEOUT_MS, "007", 1, 7},
        {REQUEST_TIMEOUT_MS, "2147483647", 1, 2147483647},
        {REQUEST_TIMEOUT_MS, "2147483648", 0, 0},
        {REQUEST_TIMEOUT_MS, "abc", 0, 0},
        {REQUEST_TIMEOUT_MS, "-5", 0, 0},
        {REQUEST_TIMEOUT_MS, "+5", 0, 0},
        {REQUEST_TIMEOUT_MS, "1s", 0, 0},
        {REQUEST_TIMEOUT_MS, "1 ", 0, 0},
        {REQUEST_TIMEOUT_MS, "", 0, 0},
        {STREAM_COMMENT_MS, "0", 0, 0},
        {STREAM_COMMENT_MS, "1", 1, 1},
        {NUM_THREADS, "10000", 1, 10000},
        {NUM_THREADS, "10001", 0, 0},
        {ALLOW_PORT_REUSE, "1", 1, 1},
        {ALLOW_PORT_REUSE, "2", 0, 0},
        {FRONT_ANSWER_BYTES, "9223372036854775807", 1, INT64_MAX},
        {FRONT_ANSWER_BYTES, "9223372036854775808", 0, 0},
        {FRONT_ANSWER_BYTES, "99999999999999999999999", 0, 0},
        {LISTENING_PORTS, "8080s,8443", 1, 0},
        {DOCUMENT_ROOT, "", 1, 0},
    };
    for (const value_case &c : cases) {
        // No row expects -1, so a parser that reports success without storing a value fails here,
        // even in rows that expect 0, such as the text options.
        int64_t value = -1;
        const option_row &row = option_table[c.option];
        EXPECT_EQ(parse_option_text(row, c.text, &value), c.parses) << row.name << "=" << c.text;
        if (c.parses) {
            EXPECT_EQ(value, c.value) << row.name << "=" << c.text;
        }
    }
}

}  // namespace
