// Reads the file once through MD5.
#include <stdio.h>
#include <stdlib.h>

#include "dav/webdav_checksum.h"
#include "core/internal.h"
#include "core/md5.h"

// Hashes a file chunk by chunk and writes "MD5:" with the hex digest to `out`, which stays
// untouched when the answer is 0.
int file_checksums(const char *path, char out[CHECKSUM_TEXT_SIZE]) {
    enum { CHUNK = 65536 };
    FILE *file = platform_fopen(path, "rb");
    if (!file) return 0;
    unsigned char *chunk = static_cast<unsigned char *>(malloc(CHUNK));
    md5_state state;
    md5_init(&state);
    int64_t total = 0;
    size_t n = 0;
    // The limit is tested before each read, so at most one chunk beyond it is hashed before the
    // loop stops.
    while (chunk && total <= CHECKSUM_FILE_LIMIT && (n = fread(chunk, 1, CHUNK, file)) > 0) {
        md5_update(&state, chunk, n);
        total += (int64_t)n;
    }
    int whole = chunk != nullptr && !ferror(file) && total <= CHECKSUM_FILE_LIMIT;
    free(chunk);
    fclose(file);
    if (!whole) return 0;
    char hex[33];
    md5_final_hex(&state, hex);
    snprintf(out, CHECKSUM_TEXT_SIZE, "MD5:%s", hex);
    return 1;
}
