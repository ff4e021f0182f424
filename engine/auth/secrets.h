// What no request may reach, whatever name it uses: the password files that
// the options name and the TLS private key (a password file's hashes are
// enough to log in, the key opens the traffic), and, unless the dotfiles
// option allows them, the version-control folders and environment files
// that scanners look for first.
#ifndef QV_SECRETS_H
#define QV_SECRETS_H

#include "core/internal.h"

// 1 when the dotfiles option keeps this name from the network: ".git",
// ".svn", ".hg", ".env" and ".env.*", compared as the file system compares
// names. `length` bytes from `name`, which need not be terminated there.
int is_denied_name(connection *conn, const char *name, size_t length);
// 1 when some component of the request path is such a name.
int path_has_denied_component(connection *conn, const char *path);

enum { MAX_SECRET_FILES = 64 };
struct secret_file {
    file_identity id;
    int64_t size;
};
// The secret files that exist at the moment, looked up once for a request
// or a folder scan (they are looked up anew each time: an edited password
// file may be a new file).
struct secret_files {
    int count;
    int configured;  // the first ones: those the options name; then the folder password files
    int incomplete;  // more exist than the table holds: the rest are looked up again
    secret_file files[MAX_SECRET_FILES];
};
void find_secret_files(connection *conn, secret_files *secrets);
// 1 when the path, described by `info` (size and kind), leads to one of
// them through any name or link.
int leads_to_secret_file(connection *conn, const secret_files *secrets, const char *path,
                         const file_info *info);
// Both in one, for a single path.
int is_secret_file(connection *conn, const char *path, const file_info *info);
// A folder password file was met at `path`: from now on any name that
// leads to the same file is one too. At most KNOWN_PASSWORD_FILES are kept.
void remember_password_file(server_context *server, const char *path);
// Meets the password files in the tree below `folder` (at most `budget`
// entries are looked at), so that a link or a hard link to one is known as
// one before any request went near it.
void find_password_files_below(connection *conn, const char *folder, int budget);
// Calls `visit` with each name that a secret file is configured under, and
// each folder password file met, until it returns non-zero; returns that
// value, or 0.
int for_each_secret_name(connection *conn, int (*visit)(const char *name, void *data), void *data);

#endif
