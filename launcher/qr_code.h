// A QR code encoder for the start report: a text (the server's address) in
// byte mode at error correction level M, in the smallest version from 1 to
// 10 that holds it. A pure function from text to module matrix; drawing the
// matrix is the caller's business.
#ifndef QV_QR_CODE_H
#define QV_QR_CODE_H

#include <stddef.h>

// Version 10 (57 modules, 65 with the quiet zone) is about the widest code
// that still fits an 80-column terminal beside nothing else, and holds 213
// bytes: far more than an address with a page.
enum {
    QR_MIN_VERSION = 1,
    QR_MAX_VERSION = 10,
    QR_MAX_SIZE = 17 + 4 * QR_MAX_VERSION,
    QR_MASK_COUNT = 8,
    QR_CHOOSE = -1,  // qr_encode_with: let the encoder choose
};

struct qr_code {
    int version;
    int size;  // modules per side: 17 + 4 * version
    int mask;  // the mask pattern used, 0 to 7
    // [row][column]; 1 is dark. Only size x size is used.
    unsigned char dark[QR_MAX_SIZE][QR_MAX_SIZE];
};

// 1 when the text fits; 0 when it needs more than the largest version, and
// then `out` holds no code (version and size 0).
int qr_encode(const char *text, size_t length, qr_code *out);
// The same with the version or the mask (or both) fixed rather than chosen;
// QR_CHOOSE leaves the choice to the encoder. 0 when the text does not fit
// the version or a value is out of range.
int qr_encode_with(const char *text, size_t length, int version, int mask, qr_code *out);

// The pieces, reachable for tests.
// The most bytes that version holds in byte mode at level M.
int qr_byte_capacity(int version);
// The 15 format bits of level M with this mask: five data bits, ten BCH bits,
// the whole XORed with the fixed pattern 101010000010010.
unsigned qr_format_bits(int mask);
// The 18 version bits (versions 7 and up): six data bits, twelve BCH bits.
unsigned qr_version_bits(int version);
// The ec_length error correction codewords of one block (the remainder of
// the data polynomial times x^ec_length divided by the generator polynomial).
void qr_reed_solomon(const unsigned char *data, int data_length, unsigned char *ec, int ec_length);
// The penalty score of a finished symbol, by the four rules of mask choice:
// runs of five or more, 2x2 blocks, finder-like 1:1:3:1:1 sequences beside
// four light modules, and the distance of the dark share from half.
int qr_penalty(const qr_code *code);
// 1 when mask pattern `mask` inverts the data module at (row, column).
int qr_mask_rule(int mask, int row, int column);

#endif
