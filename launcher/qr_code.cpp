// QR code encoding: the data codewords of a byte-mode segment, Reed-Solomon
// error correction per block, the interleaved codeword sequence, the function
// patterns, the zigzag placement, and the mask with the lowest penalty.
#include "qr_code.h"

#include <stdlib.h>
#include <string.h>

namespace {

// ---------------------------------------------------------------- tables

// Level M block structure: every block carries ec_per_block error correction
// codewords; the first group has blocks_1 blocks of data_1 data codewords,
// the second (possibly empty) group blocks_2 blocks of one codeword more.
struct block_layout {
    int ec_per_block;
    int blocks_1;
    int data_1;
    int blocks_2;
};

constexpr block_layout level_m[QR_MAX_VERSION + 1] = {
    {0, 0, 0, 0},                                                                    // no version 0
    {10, 1, 16, 0}, {16, 1, 28, 0}, {26, 1, 44, 0}, {18, 2, 32, 0}, {24, 2, 43, 0},  // 1-5
    {16, 4, 27, 0}, {18, 4, 31, 0}, {22, 2, 38, 2}, {22, 3, 36, 2}, {26, 4, 43, 1},  // 6-10
};

// Centres of the alignment patterns along each axis (none in version 1).
constexpr int alignment_centres[QR_MAX_VERSION + 1][3] = {
    {0, 0, 0},  {0, 0, 0},   {6, 18, 0},  {6, 22, 0},  {6, 26, 0},  {6, 30, 0},
    {6, 34, 0}, {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50},
};

constexpr int alignment_count(int version) {
    return version < 2 ? 0 : (alignment_centres[version][2] ? 3 : 2);
}

constexpr int data_codewords(int version) {
    const block_layout &b = level_m[version];
    return b.blocks_1 * b.data_1 + b.blocks_2 * (b.data_1 + 1);
}

constexpr int block_count(int version) {
    return level_m[version].blocks_1 + level_m[version].blocks_2;
}

constexpr int total_codewords(int version) {
    return data_codewords(version) + block_count(version) * level_m[version].ec_per_block;
}

// Modules left for data once the function patterns are drawn: the square,
// less three finders with their separators (3 x 64), the two timing lines,
// the format areas (31 with the dark module), the alignment patterns (25
// each, those on a timing line sharing 5 modules with it) and, from version
// 7, the two version areas.
constexpr int data_modules(int version) {
    int size = 17 + 4 * version;
    int n = alignment_count(version);
    int patterns = n ? n * n - 3 : 0;
    int on_timing = n ? 2 * (n - 2) : 0;
    return size * size - 3 * 64 - 2 * (size - 16) - 31 - 25 * patterns + 5 * on_timing -
           (version >= 7 ? 36 : 0);
}

constexpr bool layouts_fill_their_versions() {
    for (int v = QR_MIN_VERSION; v <= QR_MAX_VERSION; v++) {
        int spare = data_modules(v) - 8 * total_codewords(v);
        if (spare < 0 || spare > 7) return false;
    }
    return true;
}
static_assert(layouts_fill_their_versions(),
              "every version's codewords fill its data modules up to the remainder bits");

enum { MAX_CODEWORDS = total_codewords(QR_MAX_VERSION), MAX_EC_PER_BLOCK = 30 };

// ---------------------------------------------------------------- GF(256)

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1.
unsigned char gf_multiply(unsigned char a, unsigned char b) {
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y; y >>= 1) {
        if (y & 1) product ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11d;
    }
    return (unsigned char)product;
}

// The generator polynomial (x - a^0)(x - a^1)...(x - a^(n-1)), highest
// degree first; its leading coefficient 1 is g[0].
void generator_polynomial(int n, unsigned char *g) {
    g[0] = 1;
    unsigned char root = 1;  // a^i
    for (int degree = 0; degree < n; degree++) {
        g[degree + 1] = gf_multiply(g[degree], root);
        for (int j = degree; j > 0; j--) g[j] = g[j] ^ gf_multiply(g[j - 1], root);
        root = gf_multiply(root, 2);
    }
}

// ---------------------------------------------------------------- bits

struct bit_writer {
    unsigned char *bytes;
    int length;  // in bits
};

void put_bits(bit_writer *w, unsigned value, int count) {
    for (int i = count - 1; i >= 0; i--) {
        if ((value >> i) & 1) w->bytes[w->length >> 3] |= (unsigned char)(0x80 >> (w->length & 7));
        w->length++;
    }
}

int count_bits(int version) { return version <= 9 ? 8 : 16; }

// Mode, count, the bytes, the terminator and the padding: exactly
// data_codewords(version) codewords.
void make_data_codewords(const char *text, size_t length, int version, unsigned char *out) {
    int capacity = data_codewords(version);
    memset(out, 0, (size_t)capacity);
    bit_writer w = {out, 0};
    put_bits(&w, 4, 4);  // byte mode
    put_bits(&w, (unsigned)length, count_bits(version));
    for (size_t i = 0; i < length; i++) put_bits(&w, (unsigned char)text[i], 8);
    int room = capacity * 8 - w.length;
    put_bits(&w, 0, room < 4 ? room : 4);
    w.length = (w.length + 7) & ~7;
    for (int pad = 0; w.length < capacity * 8; pad ^= 1) put_bits(&w, pad ? 0x11 : 0xec, 8);
}

// Data codewords split into blocks, each followed by its error correction;
// the result takes the first codeword of every block, then the second, and
// so on, first through the data and then through the error correction.
void interleave(int version, const unsigned char *data, unsigned char *out) {
    const block_layout &b = level_m[version];
    int blocks = block_count(version);
    unsigned char ec[QR_MAX_VERSION * 2][MAX_EC_PER_BLOCK];
    const unsigned char *starts[QR_MAX_VERSION * 2];
    int lengths[QR_MAX_VERSION * 2];
    const unsigned char *next = data;
    for (int i = 0; i < blocks; i++) {
        starts[i] = next;
        lengths[i] = b.data_1 + (i >= b.blocks_1 ? 1 : 0);
        qr_reed_solomon(next, lengths[i], ec[i], b.ec_per_block);
        next += lengths[i];
    }
    int n = 0;
    for (int k = 0; k <= b.data_1; k++) {
        for (int i = 0; i < blocks; i++) {
            if (k < lengths[i]) out[n++] = starts[i][k];
        }
    }
    for (int k = 0; k < b.ec_per_block; k++) {
        for (int i = 0; i < blocks; i++) out[n++] = ec[i][k];
    }
}

// ---------------------------------------------------------------- the matrix

struct symbol {
    qr_code *code;
    unsigned char reserved[QR_MAX_SIZE][QR_MAX_SIZE];  // 1: a function module
};

void set_function(symbol *s, int row, int column, int dark) {
    s->code->dark[row][column] = (unsigned char)dark;
    s->reserved[row][column] = 1;
}

// A finder pattern with its light separator, at the given top-left corner.
void draw_finder(symbol *s, int top, int left) {
    int size = s->code->size;
    for (int dr = -1; dr <= 7; dr++) {
        for (int dc = -1; dc <= 7; dc++) {
            int row = top + dr, column = left + dc;
            if (row < 0 || row >= size || column < 0 || column >= size) continue;
            int ring = dr < 0 || dr > 6 || dc < 0 || dc > 6 ? -1 : 0;
            int dark = ring == 0 && (dr == 0 || dr == 6 || dc == 0 || dc == 6 ||
                                     (dr >= 2 && dr <= 4 && dc >= 2 && dc <= 4));
            set_function(s, row, column, dark);
        }
    }
}

void draw_alignment(symbol *s, int centre_row, int centre_column) {
    for (int dr = -2; dr <= 2; dr++) {
        for (int dc = -2; dc <= 2; dc++) {
            int distance = abs(dr) > abs(dc) ? abs(dr) : abs(dc);
            set_function(s, centre_row + dr, centre_column + dc, distance != 1);
        }
    }
}

void draw_function_patterns(symbol *s) {
    int size = s->code->size, version = s->code->version;
    draw_finder(s, 0, 0);
    draw_finder(s, 0, size - 7);
    draw_finder(s, size - 7, 0);
    for (int i = 8; i < size - 8; i++) {
        set_function(s, 6, i, i % 2 == 0);
        set_function(s, i, 6, i % 2 == 0);
    }
    int n = alignment_count(version);
    for (int a = 0; a < n; a++) {
        for (int b = 0; b < n; b++) {
            // The three corners taken by finders get none.
            if ((a == 0 && b == 0) || (a == 0 && b == n - 1) || (a == n - 1 && b == 0)) continue;
            draw_alignment(s, alignment_centres[version][a], alignment_centres[version][b]);
        }
    }
    // Format areas (filled per mask later) and the module that is always dark.
    for (int i = 0; i <= 8; i++) {
        if (i == 6) continue;  // the timing lines cross there
        set_function(s, 8, i, 0);
        set_function(s, i, 8, 0);
    }
    for (int i = 0; i < 8; i++) set_function(s, 8, size - 1 - i, 0);
    for (int i = 0; i < 7; i++) set_function(s, size - 1 - i, 8, 0);
    set_function(s, size - 8, 8, 1);
    if (version >= 7) {
        unsigned bits = qr_version_bits(version);
        for (int i = 0; i < 18; i++) {
            int dark = (bits >> i) & 1;
            set_function(s, size - 11 + i % 3, i / 3, dark);
            set_function(s, i / 3, size - 11 + i % 3, dark);
        }
    }
}

// Two columns at a time from the right edge, upwards and downwards in turn,
// stepping over the vertical timing line; each codeword's bits go most
// significant first into the modules not taken by function patterns.
void place_codewords(symbol *s, const unsigned char *codewords, int count) {
    int size = s->code->size;
    int bit = 0, total = count * 8;
    int upward = 1;
    for (int right = size - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;
        for (int step = 0; step < size; step++) {
            int row = upward ? size - 1 - step : step;
            for (int k = 0; k < 2; k++) {
                int column = right - k;
                if (s->reserved[row][column]) continue;
                int dark = bit < total && ((codewords[bit >> 3] >> (7 - (bit & 7))) & 1);
                s->code->dark[row][column] = (unsigned char)dark;
                bit++;  // the remainder bits past the last codeword stay light
            }
        }
        upward = !upward;
    }
}

void draw_format_bits(symbol *s, int mask) {
    int size = s->code->size;
    unsigned bits = qr_format_bits(mask);
    unsigned char *const m = &s->code->dark[0][0];
    auto at = [&](int row, int column) -> unsigned char & { return m[row * QR_MAX_SIZE + column]; };
    for (int i = 0; i < 15; i++) {
        unsigned char dark = (unsigned char)((bits >> i) & 1);
        // Around the top-left finder: up column 8, then leftwards along row 8,
        // stepping over the timing lines.
        if (i < 6)
            at(i, 8) = dark;
        else if (i < 8)
            at(i + 1, 8) = dark;
        else if (i == 8)
            at(8, 7) = dark;
        else
            at(8, 14 - i) = dark;
        // The copy: along row 8 from the right edge, then up column 8 from
        // the bottom edge.
        if (i < 8)
            at(8, size - 1 - i) = dark;
        else
            at(size - 15 + i, 8) = dark;
    }
}

void apply_mask(symbol *s, int mask) {
    int size = s->code->size;
    for (int row = 0; row < size; row++) {
        for (int column = 0; column < size; column++) {
            if (!s->reserved[row][column] && qr_mask_rule(mask, row, column))
                s->code->dark[row][column] ^= 1;
        }
    }
}

// ---------------------------------------------------------------- penalty

// Rules 1 and 3 along one line of modules, given by its first module and
// the step to the next.
int line_penalty(const unsigned char *first, int step, int size) {
    int score = 0;
    int run = 1;
    for (int i = 1; i <= size; i++) {
        if (i < size && first[i * step] == first[(i - 1) * step]) {
            run++;
            continue;
        }
        if (run >= 5) score += 3 + (run - 5);
        run = 1;
    }
    static const unsigned char finder_like[2][11] = {
        {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0},
        {0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1},
    };
    for (int start = 0; start + 11 <= size; start++) {
        for (const unsigned char *pattern : finder_like) {
            int k = 0;
            while (k < 11 && first[(start + k) * step] == pattern[k]) k++;
            if (k == 11) score += 40;
        }
    }
    return score;
}

void choose_mask(symbol *s, int mask) {
    qr_code best;
    int best_score = -1;
    for (int candidate = 0; candidate < QR_MASK_COUNT; candidate++) {
        if (mask != QR_CHOOSE && candidate != mask) continue;
        apply_mask(s, candidate);
        draw_format_bits(s, candidate);
        s->code->mask = candidate;
        int score = mask == QR_CHOOSE ? qr_penalty(s->code) : 0;
        if (best_score < 0 || score < best_score) {
            best = *s->code;
            best_score = score;
        }
        apply_mask(s, candidate);  // the mask is its own inverse
    }
    *s->code = best;
}

}  // namespace

// ---------------------------------------------------------------- interface

int qr_byte_capacity(int version) {
    if (version < QR_MIN_VERSION || version > QR_MAX_VERSION) return 0;
    return (data_codewords(version) * 8 - 4 - count_bits(version)) / 8;
}

// The remainder of value * x^(degree of generator) divided by the generator,
// both as bit patterns; the codes of the format and the version bits.
static unsigned bch_code(unsigned value, unsigned generator, int generator_degree) {
    unsigned r = value << generator_degree;
    for (int bit = 31; bit >= generator_degree; bit--) {
        if ((r >> bit) & 1) r ^= generator << (bit - generator_degree);
    }
    return (value << generator_degree) | r;
}

unsigned qr_format_bits(int mask) {
    const unsigned level_m_bits = 0;  // L 01, M 00, Q 11, H 10
    return bch_code((level_m_bits << 3) | (unsigned)(mask & 7), 0x537, 10) ^ 0x5412;
}

unsigned qr_version_bits(int version) { return bch_code((unsigned)version, 0x1f25, 12); }

void qr_reed_solomon(const unsigned char *data, int data_length, unsigned char *ec, int ec_length) {
    unsigned char g[MAX_EC_PER_BLOCK + 1];
    generator_polynomial(ec_length, g);
    memset(ec, 0, (size_t)ec_length);
    for (int i = 0; i < data_length; i++) {
        unsigned char factor = data[i] ^ ec[0];
        memmove(ec, ec + 1, (size_t)ec_length - 1);
        ec[ec_length - 1] = 0;
        for (int j = 0; j < ec_length; j++) ec[j] ^= gf_multiply(g[j + 1], factor);
    }
}

int qr_mask_rule(int mask, int row, int column) {
    int i = row, j = column;
    switch (mask) {
        case 0:
            return (i + j) % 2 == 0;
        case 1:
            return i % 2 == 0;
        case 2:
            return j % 3 == 0;
        case 3:
            return (i + j) % 3 == 0;
        case 4:
            return (i / 2 + j / 3) % 2 == 0;
        case 5:
            return (i * j) % 2 + (i * j) % 3 == 0;
        case 6:
            return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
        case 7:
            return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
        default:
            return 0;
    }
}

int qr_penalty(const qr_code *code) {
    int size = code->size;
    int score = 0;
    for (int i = 0; i < size; i++) {
        score += line_penalty(&code->dark[i][0], 1, size);
        score += line_penalty(&code->dark[0][i], QR_MAX_SIZE, size);
    }
    for (int row = 0; row + 1 < size; row++) {
        for (int column = 0; column + 1 < size; column++) {
            unsigned char c = code->dark[row][column];
            if (code->dark[row][column + 1] == c && code->dark[row + 1][column] == c &&
                code->dark[row + 1][column + 1] == c)
                score += 3;
        }
    }
    int dark = 0, total = size * size;
    for (int row = 0; row < size; row++) {
        for (int column = 0; column < size; column++) dark += code->dark[row][column];
    }
    // 10 for every full 5% step away from half dark.
    score += 10 * (abs(dark * 100 - total * 50) / (total * 5));
    return score;
}

int qr_encode_with(const char *text, size_t length, int version, int mask, qr_code *out) {
    memset(out, 0, sizeof *out);
    if (mask != QR_CHOOSE && (mask < 0 || mask >= QR_MASK_COUNT)) return 0;
    if (version == QR_CHOOSE) {
        version = QR_MIN_VERSION;
        while (version <= QR_MAX_VERSION && (size_t)qr_byte_capacity(version) < length) version++;
    }
    if (version < QR_MIN_VERSION || version > QR_MAX_VERSION) return 0;
    if ((size_t)qr_byte_capacity(version) < length) return 0;

    unsigned char data[MAX_CODEWORDS];
    unsigned char codewords[MAX_CODEWORDS];
    make_data_codewords(text, length, version, data);
    interleave(version, data, codewords);

    out->version = version;
    out->size = 17 + 4 * version;
    symbol s;
    memset(s.reserved, 0, sizeof s.reserved);
    s.code = out;
    draw_function_patterns(&s);
    place_codewords(&s, codewords, total_codewords(version));
    choose_mask(&s, mask);
    return 1;
}

int qr_encode(const char *text, size_t length, qr_code *out) {
    return qr_encode_with(text, length, QR_CHOOSE, QR_CHOOSE, out);
}
