// MD5 message digest (RFC 1321), computed by the engine itself so that
// Digest authentication needs no crypto library.
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "core/md5.h"

namespace {

// Per-step shift amounts, four per round.
const unsigned char shift_table[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

// floor(abs(sin(i + 1)) * 2^32), written out so that the result never
// depends on the platform's floating point.
const uint32_t sine_table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The count n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the
// shift table holds only 4 to 23. Rotating 0x80000001 left by 4 gives 0x00000010 | 0x8 =
// 0x00000018.
uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// Must run before the first md5_update. The block buffer stays unset on purpose: length % 64 says
// how many of its bytes are valid, and that is zero here.
void md5_init(md5_state *s) {
    s->abcd[0] = 0x67452301;
    s->abcd[1] = 0xefcdab89;
    s->abcd[2] = 0x98badcfe;
    s->abcd[3] = 0x10325476;
    s->length = 0;
}

namespace {

// Words are little-endian whatever the host's byte order.
void md5_transform(uint32_t abcd[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        // Each byte is widened to uint32_t before shifting, since a promoted int could overflow
        // into its sign bit at 24. Bytes 01 02 03 04 become 0x04030201.
        x[i] = (uint32_t)block[i * 4] | ((uint32_t)block[i * 4 + 1] << 8) |
               ((uint32_t)block[i * 4 + 2] << 16) | ((uint32_t)block[i * 4 + 3] << 24);
    }
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            // A bitwise choice: where b has a 1 the bit comes from c, elsewhere from d. The next
            // round chooses between b and c by d instead.
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Each round visits all sixteen words once in its own order: here 1, 6, 11 and so on,
            // from 5 * 16 + 1 = 81 and 81 % 16 = 1.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Computed before the four variables move along, because it reads all of them. The sums
        // wrap modulo 2^32, as the algorithm requires.
        uint32_t next_b = b + rotate_left(a + f + sine_table[i] + x[g], shift_table[i]);
        a = d;
        d = c;
        c = b;
        b = next_b;
    }
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

}  // namespace

// Input may arrive in pieces of any size: a started block is filled first, whole blocks are then
// hashed straight from the caller's bytes, and a tail under 64 bytes waits in the buffer.
void md5_update(md5_state *s, const unsigned char *bytes, size_t length) {
    size_t used = (size_t)(s->length % 64);
    s->length += length;
    if (used > 0) {
        size_t room = 64 - used;
        // Strictly less, so a piece that exactly fills the block is hashed now: with 60 bytes
        // held, 4 more leave nothing pending.
        if (length < room) {
            memcpy(s->block + used, bytes, length);
            return;
        }
        memcpy(s->block + used, bytes, room);
        md5_transform(s->abcd, s->block);
        bytes += room;
        length -= room;
    }
    for (; length >= 64; bytes += 64, length -= 64) md5_transform(s->abcd, bytes);
    memcpy(s->block, bytes, length);
}

static void md5_final(md5_state *s, unsigned char digest[16]) {
    // Taken before the padding goes through md5_update, which would add the padding to the length.
    uint64_t bit_length = s->length * 8;
    size_t used = (size_t)(s->length % 64);
    // A one bit, zeros up to 56 bytes modulo 64, then the bit length.
    unsigned char padding[72] = {0x80};
    // Always 1 to 64 bytes, so padding and length fit in 72. With 3 bytes pending, 53 + 8 complete
    // one block; with 56 pending the length no longer fits, and 64 + 8 run on to the end of a
    // second block.
    size_t pad_length = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; i++) padding[pad_length + i] = (unsigned char)(bit_length >> (8 * i));
    md5_update(s, padding, pad_length + 8);
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) digest[i * 4 + j] = (unsigned char)(s->abcd[i] >> (8 * j));
    }
}

// Finishing pads and advances the state, so it needs md5_init before it can hash another message.
void md5_final_hex(md5_state *s, char out[33]) {
    static const char hex_digits[] = "0123456789abcdef";
    unsigned char digest[16];
    md5_final(s, digest);
    for (int i = 0; i < 16; i++) {
        out[i * 2] = hex_digits[digest[i] >> 4];
        out[i * 2 + 1] = hex_digits[digest[i] & 15];
    }
    out[32] = '\0';
}

// The strings are hashed as one run with no separator, so "ab", "c" gives the digest of "abc"; a
// caller that needs a delimiter passes it as a string. The list must end with a null of pointer
// type, as va_arg reads a const char * each time.
void md5_hex_of_strings(char out[33], ...) {
    md5_state state;
    md5_init(&state);
    va_list ap;
    va_start(ap, out);
    for (const char *text = va_arg(ap, const char *); text != nullptr;
         text = va_arg(ap, const char *)) {
        md5_update(&state, (const unsigned char *)text, strlen(text));
    }
    va_end(ap);
    md5_final_hex(&state, out);
}
