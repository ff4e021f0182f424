// The checksum that sync clients compare to tell a same-size edit from no
// change (ownCloud's and Nextcloud's "oc:checksums" property, which rclone
// reads with its owncloud and nextcloud vendors).
#ifndef QV_WEBDAV_CHECKSUM_H
#define QV_WEBDAV_CHECKSUM_H

#include <stdint.h>

// Files larger than this are not hashed, nor more than the answer limit
// for one PROPFIND: a listing would otherwise read every byte of the tree.
// Clients then compare sizes and times only.
enum { CHECKSUM_FILE_LIMIT = 64 << 20, CHECKSUM_ANSWER_LIMIT = 256 << 20, CHECKSUM_TEXT_SIZE = 64 };

// "MD5:<hex>" of the file; 0 when it cannot be read or is too large.
int file_checksums(const char *path, char out[CHECKSUM_TEXT_SIZE]);

#endif
