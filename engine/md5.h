// MD5 as lower-case hex, for Digest authentication.
#ifndef QV_MD5_H
#define QV_MD5_H

void md5_hex_of_strings(char out[33], ...);  // strings ended by a null

#endif
