// The QR code encoder: format and version information, Reed-Solomon blocks,
// capacity and version choice, the function patterns, the penalty rules and
// the mask choice. (Real decoders and a reference encoder check whole codes
// in tests/integration/test_qr_code.py.)
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qr_code.h"
#include "qr_terminal.h"

namespace {

// The five data bits are two for the level and three for the mask. Level M is 00, so mask 0 gives
// data 0 and code 0, and what remains is the XOR pattern itself, 0x5412.
TEST(QrCode, FormatBitsOfLevelM) {
    // Level M with each mask: five data bits, the BCH(15,5) code, the XOR.
    const unsigned expected[8] = {0x5412, 0x5125, 0x5e7c, 0x5b4b, 0x45f9, 0x40ce, 0x4f97, 0x4aa0};
    for (int mask = 0; mask < 8; mask++) EXPECT_EQ(qr_format_bits(mask), expected[mask]) << mask;
}

// The upper six of the 18 bits are the version and the lower twelve its error correction code:
// 0x07c94 shifted right by 12 is 7. Symbols below version 7 carry no such field, so the rows start
// there.
TEST(QrCode, VersionBits) {
    const struct {
        int version;
        unsigned bits;
    } cases[] = {{7, 0x07c94}, {8, 0x085bc}, {9, 0x09a99}, {10, 0x0a4d3}};
    for (auto &c : cases) EXPECT_EQ(qr_version_bits(c.version), c.bits) << c.version;
}

TEST(QrCode, ReedSolomonRemainderOfKnownBlocks) {
    const struct {
        std::vector<unsigned char> data, ec;
    } cases[] = {
        // "01234567" in numeric mode, version 1-M.
        {{0x10, 0x20, 0x0c, 0x56, 0x61, 0x80, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec,
          0x11},
         {0xa5, 0x24, 0xd4, 0xc1, 0xed, 0x36, 0xc7, 0x87, 0x2c, 0x55}},
        // "HELLO WORLD" in alphanumeric mode, version 1-M.
        {{0x20, 0x5b, 0x0b, 0x78, 0xd1, 0x72, 0xdc, 0x4d, 0x43, 0x40, 0xec, 0x11, 0xec, 0x11, 0xec,
          0x11},
         {0xc4, 0x23, 0x27, 0x77, 0xeb, 0xd7, 0xe7, 0xe2, 0x5d, 0x17}},
        // The first block of a version 5-Q symbol: 15 data, 18 correction.
        {{67, 85, 70, 134, 87, 38, 85, 194, 119, 50, 6, 18, 6, 103, 38},
         {213, 199, 11, 45, 115, 247, 241, 223, 229, 248, 154, 117, 154, 111, 86, 161, 111, 39}},
    };
    for (auto &c : cases) {
        // The length passed for the correction bytes decides how many are computed, so it is taken
        // from the expected block: 10 for the first two, 18 for the last.
        std::vector<unsigned char> ec(c.ec.size());
        qr_reed_solomon(c.data.data(), (int)c.data.size(), ec.data(), (int)ec.size());
        EXPECT_EQ(ec, c.ec);
    }
}

TEST(QrCode, SmallestVersionThatHoldsTheText) {
    // Index 0 is a placeholder, as versions start at 1. Version 1-M has 16 data bytes, or 128
    // bits. The mode takes 4 and the length 8, and the remaining 116 bits hold 14 whole bytes.
    // From version 10 the length field takes 16 bits, so its 216 data bytes hold 213.
    const int capacity[11] = {0, 14, 26, 42, 62, 84, 106, 122, 152, 180, 213};
    for (int v = 1; v <= 10; v++) EXPECT_EQ(qr_byte_capacity(v), capacity[v]) << v;
    // One object takes every result in turn, so a field that qr_encode failed to overwrite would
    // show up as the version or size of the previous text.
    static qr_code code;
    for (int v = 1; v <= 10; v++) {
        std::string fits(capacity[v], 'a'), over(capacity[v] + 1, 'a');
        ASSERT_TRUE(qr_encode(fits.data(), fits.size(), &code));
        EXPECT_EQ(code.version, v);
        // The side grows by four modules per version, from 21 at version 1 to 57 at version 10.
        EXPECT_EQ(code.size, 17 + 4 * v);
        // One byte over the capacity must move to the next version. Version 10 has no successor
        // here, so its overflow is tested separately with 214 bytes.
        if (v < 10) {
            ASSERT_TRUE(qr_encode(over.data(), over.size(), &code));
            EXPECT_EQ(code.version, v + 1);
        }
    }
    std::string too_long(214, 'a');
    EXPECT_FALSE(qr_encode(too_long.data(), too_long.size(), &code));
    // The object still held a version 10 symbol before this call, so the zeros show that a failure
    // clears the old result.
    EXPECT_EQ(code.version, 0);
    EXPECT_EQ(code.size, 0);
    // A fixed version or mask out of range, or a text the version cannot hold.
    EXPECT_FALSE(qr_encode_with("abc", 3, 11, QR_CHOOSE, &code));
    EXPECT_FALSE(qr_encode_with("abc", 3, 0, QR_CHOOSE, &code));
    EXPECT_FALSE(qr_encode_with("abc", 3, 1, 8, &code));
    EXPECT_FALSE(qr_encode_with(std::string(15, 'a').c_str(), 15, 1, 0, &code));
}

// The 15 format bits as read back from one of the two copies.
unsigned read_format_copy(const qr_code &c, int copy) {
    unsigned bits = 0;
    int n = c.size;
    for (int i = 0; i < 15; i++) {
        int row, column;
        if (copy == 0) {
            // This copy wraps around the top-left finder. Bits 0 to 5 run down column 8 from row
            // 0, bits 6 and 7 are in rows 7 and 8, bit 8 is in column 7, and bits 9 to 14 run left
            // from column 5 to 0. Row 6 and column 6 are skipped because the timing patterns
            // occupy them.
            row = i < 6 ? i : i < 8 ? i + 1 : 8;
            column = i < 8 ? 8 : i == 8 ? 7 : 14 - i;
        } else {
            // The second copy is split. Bits 0 to 7 run left along row 8 from the right edge, and
            // bits 8 to 14 run down column 8 from row n - 7 to the bottom. The module just above,
            // at row n - 8, is not a format bit; it is the fixed dark one.
            row = i < 8 ? 8 : n - 15 + i;
            column = i < 8 ? n - 1 - i : 8;
        }
        bits |= (unsigned)c.dark[row][column] << i;
    }
    return bits;
}

unsigned read_version_copy(const qr_code &c, int copy) {
    unsigned bits = 0;
    for (int i = 0; i < 18; i++) {
        // The 18 bits fill a block of three by six modules next to a finder: a runs over n - 11 to
        // n - 9 and b over 0 to 5. Bit 4, for instance, has a = n - 10 and b = 1. Copy 0 uses a as
        // the row, at the lower left, and copy 1 is its mirror image at the upper right.
        int a = c.size - 11 + i % 3, b = i / 3;
        bits |= (unsigned)(copy == 0 ? c.dark[a][b] : c.dark[b][a]) << i;
    }
    return bits;
}

void expect_finder(const qr_code &c, int top, int left) {
    // The range goes one module beyond the 7 x 7 finder on each side to include its light
    // separator.
    for (int dr = -1; dr <= 7; dr++) {
        for (int dc = -1; dc <= 7; dc++) {
            int row = top + dr, column = left + dc;
            // A finder sits in a corner, so part of that separator falls outside the symbol and
            // must not be indexed.
            if (row < 0 || column < 0 || row >= c.size || column >= c.size) continue;
            int ring = dr < 0 || dc < 0 || dr > 6 || dc > 6;
            int edge = dr == 0 || dc == 0 || dr == 6 || dc == 6;
            int core = dr >= 2 && dr <= 4 && dc >= 2 && dc <= 4;
            // Dark modules are the outer square and the 3 x 3 core. The band between them and the
            // separator around them must be light.
            EXPECT_EQ(c.dark[row][column], !ring && (edge || core)) << row << "," << column;
        }
    }
}

TEST(QrCode, FunctionPatternsAndInformationAreas) {
    static qr_code code;
    // Version 1 has no alignment pattern, 2 is the first with one, 7 is the first with version
    // information, and 10 is the largest supported.
    for (int version : {1, 2, 7, 10}) {
        for (int mask = 0; mask < 8; mask++) {
            // The text is 14 bytes, exactly what version 1 holds, so it fits every version in the
            // list.
            ASSERT_TRUE(qr_encode_with("http://1.2.3.4", 14, version, mask, &code));
            SCOPED_TRACE(testing::Message() << "version " << version << " mask " << mask);
            int n = code.size;
            EXPECT_EQ(code.mask, mask);
            expect_finder(code, 0, 0);
            expect_finder(code, 0, n - 7);
            expect_finder(code, n - 7, 0);
            // The timing patterns run between the finders and their separators, alternating and
            // dark at even positions.
            for (int i = 8; i < n - 8; i++) {
                EXPECT_EQ(code.dark[6][i], i % 2 == 0) << i;
                EXPECT_EQ(code.dark[i][6], i % 2 == 0) << i;
            }
            // This module is dark in every symbol whatever the mask, so it must be left out of
            // both the masking and the format bits.
            EXPECT_EQ(code.dark[n - 8][8], 1);
            EXPECT_EQ(read_format_copy(code, 0), qr_format_bits(mask));
            EXPECT_EQ(read_format_copy(code, 1), qr_format_bits(mask));
            if (version >= 7) {
                EXPECT_EQ(read_version_copy(code, 0), qr_version_bits(version));
                EXPECT_EQ(read_version_copy(code, 1), qr_version_bits(version));
            }
            if (version >= 2) {
                // The alignment pattern nearest the bottom-right corner.
                int centre = n - 7;
                // The pattern is 5 x 5 around its centre: a dark centre, a light ring at distance
                // 1 and a dark border at distance 2. In version 2, with 25 modules a side, the
                // centre is at row and column 18.
                for (int dr = -2; dr <= 2; dr++) {
                    for (int dc = -2; dc <= 2; dc++) {
                        int ring = abs(dr) == 1 ? abs(dc) <= 1 : abs(dc) == 1 && abs(dr) <= 1;
                        EXPECT_EQ(code.dark[centre + dr][centre + dc], !ring) << dr << "," << dc;
                    }
                }
            }
        }
    }
}

// An 11 x 11 symbol: a checkerboard with rows replaced as given.
qr_code board(std::vector<std::string> rows) {
    qr_code c = {};
    c.size = 11;
    for (int r = 0; r < 11; r++) {
        for (int k = 0; k < 11; k++) {
            // A row that is missing or empty keeps the checkerboard, while a given row must have
            // 11 characters, since each column is read from it.
            c.dark[r][k] =
                r < (int)rows.size() && !rows[r].empty() ? rows[r][k] == '1' : (r + k) % 2 == 0;
        }
    }
    return c;
}

// The checkerboard scores 0, so replacing one or two rows isolates a single rule. In the
// one-colour boards the rules add up: 22 lines of 9, 100 overlapping blocks of 3, and 100 for the
// balance, 598 in total.
TEST(QrCode, PenaltyRules) {
    const struct {
        const char *what;
        qr_code code;
        int penalty;
    } cases[] = {
        // 61 of 121 dark: near enough to half, and no runs, blocks or finders.
        {"checkerboard", board({}), 0},
        // Rule 1: a run of 7 scores 3 + 2.
        {"run of seven", board({"11111110101"}), 5},
        // Rule 2: one 2x2 block of dark modules.
        {"one block", board({"11101010101", "11010101010"}), 3},
        // Rule 3: dark-light-dark-dark-dark-light-dark followed by four light.
        {"finder-like", board({"10111010000"}), 40},
        {"finder-like reversed", board({"00001011101"}), 40},
        // Each line a run of 11 (3 + 6), 100 blocks, and 50% off half (10 x 10).
        {"all light", board(std::vector<std::string>(11, "00000000000")), 22 * 9 + 300 + 100},
        {"all dark", board(std::vector<std::string>(11, "11111111111")), 22 * 9 + 300 + 100},
    };
    for (auto &c : cases) EXPECT_EQ(qr_penalty(&c.code), c.penalty) << c.what;

    // Rule 3 down a column as well as along a row.
    qr_code column = board({});
    const char pattern[] = "10111010000";
    for (int r = 0; r < 11; r++) column.dark[r][0] = pattern[r] == '1';
    // The pair of checks accepts 40 or a multiple of it. A stray 3 from a single run or block
    // would break the first check, and a rule that looks along rows alone would give 0 and fail
    // the second.
    EXPECT_EQ(qr_penalty(&column) % 40, 0);
    EXPECT_GE(qr_penalty(&column), 40);
}

TEST(QrCode, MaskPatternRules) {
    // Row 0 to 5, column 0 to 5 of each mask pattern (1 = inverted).
    const char *expected[8] = {
        "101010010101101010010101101010010101", "111111000000111111000000111111000000",
        "100100100100100100100100100100100100", "100100001001010010100100001001010010",
        "111000111000000111000111111000111000", "111111100000100100101010100100100000",
        "111111111000110110101010101101100011", "101010000111100011010101111000011100",
    };
    for (int mask = 0; mask < 8; mask++) {
        std::string seen;
        // The 36 characters are read row by row, so the module at row r and column k is character
        // 6 * r + k. Mask 0 inverts where r + k is even, hence "101010" and then "010101".
        for (int r = 0; r < 6; r++)
            for (int k = 0; k < 6; k++) seen += qr_mask_rule(mask, r, k) ? '1' : '0';
        EXPECT_EQ(seen, expected[mask]) << mask;
    }
}

TEST(QrCode, ChosenMaskHasTheLowestPenalty) {
    const char *texts[] = {"http://a", "http://192.168.1.23:41235/tour.html",
                           "https://10.0.0.5:8080/", "http://172.16.254.1:49152/demo/index.html"};
    static qr_code chosen, forced;
    for (const char *text : texts) {
        ASSERT_TRUE(qr_encode(text, strlen(text), &chosen));
        int lowest = -1, lowest_mask = -1;
        for (int mask = 0; mask < 8; mask++) {
            // The version is held at the one chosen before, so the eight symbols differ by mask
            // and the format bits that name it, and their penalties can be compared.
            ASSERT_TRUE(qr_encode_with(text, strlen(text), chosen.version, mask, &forced));
            int p = qr_penalty(&forced);
            // A strict comparison keeps the lowest mask number on a tie, and the encoder must
            // break ties the same way. The negative start lets mask 0 in.
            if (lowest < 0 || p < lowest) lowest = p, lowest_mask = mask;
        }
        EXPECT_EQ(chosen.mask, lowest_mask) << text;  // the first of equals
        // The chosen symbol is scored again, because a right mask number could still stand beside
        // modules drawn with another mask.
        EXPECT_EQ(qr_penalty(&chosen), lowest) << text;
    }
}

// The drawing read back: one row of modules per half line.
std::vector<std::string> read_drawing(const std::string &text, size_t *lines) {
    std::vector<std::string> rows;
    *lines = 0;
    size_t at = 0;
    const std::string start = QR_LINE_START, end = QR_LINE_END;
    while (at < text.size()) {
        EXPECT_EQ(text.compare(at, start.size(), start), 0) << "line " << *lines;
        at += start.size();
        size_t stop = text.find(end, at);
        // Without an end marker there is no position to go on from, so reading stops after
        // recording the failure.
        if (stop == std::string::npos) {
            ADD_FAILURE() << "line " << *lines << " does not end with the reset";
            break;
        }
        // One character shows two modules, one above the other, so each printed line is split into
        // two strings.
        std::string upper, lower;
        // The step is taken in the body because cells differ in length: a space is one byte, a
        // block character three bytes of UTF-8.
        for (size_t i = at; i < stop;) {
            if (text[i] == ' ') {
                upper += '0', lower += '0', i++;
                continue;
            }
            std::string cell = text.substr(i, 3);
            // The characters end in 80 for the upper half block, 84 for the lower half and 88 for
            // the full block, so a full block sets both strings.
            upper += cell == "\xe2\x96\x80" || cell == "\xe2\x96\x88" ? '1' : '0';
            lower += cell == "\xe2\x96\x84" || cell == "\xe2\x96\x88" ? '1' : '0';
            EXPECT_TRUE(cell == "\xe2\x96\x80" || cell == "\xe2\x96\x84" || cell == "\xe2\x96\x88");
            i += 3;
        }
        rows.push_back(upper);
        rows.push_back(lower);
        at = stop + end.size();
        ++*lines;
    }
    return rows;
}

TEST(QrTerminal, HalfBlocksWithQuietZoneInBlackOnWhite) {
    static qr_code code;
    static char drawing[QR_TERMINAL_TEXT_MAX];
    for (const char *text :
         {"http://h:1/", "http://192.168.1.23:41235/tour.html",
          "http://10.11.12.13:50000/"
          "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"
          "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"
          "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"}) {
        ASSERT_TRUE(qr_encode(text, strlen(text), &code)) << text;
        size_t length = qr_terminal_text(&code, drawing, sizeof drawing);
        ASSERT_GT(length, 0u);
        EXPECT_EQ(strlen(drawing), length);
        size_t lines;
        std::vector<std::string> rows = read_drawing(std::string(drawing, length), &lines);
        int modules = code.size + 2 * QR_QUIET_ZONE;
        // The side is odd (17 + 4 * version plus an even margin), so the last line has half a row
        // to spare and the division rounds up. For 29 modules that is 15 lines.
        EXPECT_EQ((int)lines, (modules + 1) / 2);
        ASSERT_GE((int)rows.size(), modules);
        // The rows read back include the spare half row, which is one more than the modules. It
        // lies outside the symbol and must be light like the quiet zone.
        for (int r = 0; r < (int)rows.size(); r++) {
            ASSERT_EQ((int)rows[r].size(), modules) << r;
            for (int c = 0; c < modules; c++) {
                int row = r - QR_QUIET_ZONE, column = c - QR_QUIET_ZONE;
                int inside = row >= 0 && column >= 0 && row < code.size && column < code.size;
                // The inside test comes first so that the margin, where row or column may be
                // negative, does not index the module array.
                EXPECT_EQ(rows[r][c] == '1', inside && code.dark[row][column]) << r << "," << c;
            }
        }
    }
    // A buffer one byte short gets nothing.
    ASSERT_TRUE(qr_encode("http://h:1/", 11, &code));
    // The returned length leaves out the terminating zero, so a buffer of exactly this many bytes
    // is one short, and one of length + 1 is the smallest that works.
    size_t length = qr_terminal_text(&code, drawing, sizeof drawing);
    EXPECT_EQ(qr_terminal_text(&code, drawing, length), 0u);
    EXPECT_EQ(qr_terminal_text(&code, drawing, length + 1), length);
}

}  // namespace
