// MD5 as lower-case hex, for Digest authentication and the checksums that
// sync clients compare.
#ifndef QV_MD5_H
#define QV_MD5_H

#include <stddef.h>
#include <stdint.h>

struct md5_state {
    uint32_t abcd[4];
    uint64_t length;  // bytes hashed so far
    unsigned char block[64];
};
void md5_init(md5_state *s);
void md5_update(md5_state *s, const unsigned char *bytes, size_t length);
void md5_final_hex(md5_state *s, char out[33]);

void md5_hex_of_strings(char out[33], ...);  // strings ended by a null

#endif
