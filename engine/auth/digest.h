// HTTP Digest authentication against password files.
#ifndef QV_DIGEST_H
#define QV_DIGEST_H

#include <stddef.h>
#include <stdio.h>

#include "core/internal.h"

struct digest_credentials {
    char *username;
    char *cnonce;
    char *response;
    char *uri;
    char *qop;
    char *nc;
    char *nonce;
};

struct password_file {
    FILE *stream;
    const char *memory;
    size_t size;
    size_t position;
};

// `is_folder`: whether the path names a folder, as the caller has just
// asked; -1 when it has not (it is asked here then).
int request_is_authorized(connection *conn, const char *path, int is_folder);
// Whether a folder below the request's (at `folder`, asked for as `uri`)
// answers to a password of its own: a password file in it, or a
// protect_uri prefix that covers it but not the request. A listing of the
// whole tree does not go into it.
int folder_has_own_password(connection *conn, const char *folder, const char *uri);
int put_delete_authorized(connection *conn);
int parse_digest_credentials(connection *conn, char *buffer, size_t size,
                             digest_credentials *credentials);
char *read_password_line(password_file *file, char line[256]);
int digest_response_matches(const char *method, const char *ha1, const char *uri, const char *nonce,
                            const char *nc, const char *cnonce, const char *qop,
                            const char *response);
void send_digest_challenge(connection *conn);
void close_password_file(password_file *file);
// Password files decide who may read and write, so no request may reach one:
// they are the files whose name ends in ".htpasswd". With ignore_case the
// test also catches the spellings under which a file system that ignores
// case opens the same file.
int is_password_file(const char *path, int ignore_case);
void digest_start(void);  // draws the nonce key once per process

#endif
