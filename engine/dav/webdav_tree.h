// Whole folder trees for COPY, MOVE and DELETE: looking through them,
// copying them member by member, and removing them. No walk follows a
// symbolic link into another folder.
#ifndef QV_WEBDAV_TREE_H
#define QV_WEBDAV_TREE_H

#include "core/internal.h"
#include "dav/webdav.h"

// What a tree may hold that a request must not remove or copy with it.
enum {
    HOLDS_PASSWORD_FILE = 1,  // a file named like a password file
    HOLDS_SECRET_FILE = 2,    // a configured password file or the TLS key, by any name
    HOLDS_DENIED_NAME = 4,    // .git, .env and the like, which no request reaches
};
// 1 when the path itself or anything below it is one of `kinds`.
int tree_holds(connection *conn, const char *path, int kinds);

// Removes a file, a link or a whole folder tree; 0, or -1 with errno of the
// first failure (what could be removed is gone). The first `base` bytes of
// the path are the served folder: the removal walks from it without
// following links and removes each name in the folder it holds, so a
// folder swapped for a link meanwhile is removed as a link, not followed.
int remove_tree(const char *path, size_t base);

// One copy of a file or a tree. The three buffers are the source path, the
// destination path and the destination's uri (for the answer); the walk
// grows and shrinks them in place, so a deep tree costs no stack per level.
struct tree_copy {
    connection *conn;
    int all_entries;  // everything (a move); else what clients can see (a copy)
    int depth_infinite;
    int replace;  // a file may replace one that appeared at its target meanwhile
    char source[QV_PATH_MAX];
    char target[QV_PATH_MAX];
    // The served folder's part of target: the walk to the target's folder
    // starts there and follows no link; the copy then writes only into the
    // folders it holds.
    size_t target_base;
    char uri[QV_PATH_MAX];
    dav_text failures;  // one response per member that failed
    int failure_count;
    int first_error;  // errno of the first failure
};

// Copies the source (a file, or a folder with its members when
// depth_infinite) to the target, which must not exist; a file is written
// under a temporary name and renamed into place, so it is never seen half
// written. -1 when the target itself could not be made (nothing was
// recorded then); otherwise 0, and the members that failed are recorded.
int copy_tree(tree_copy *copy);

// Copies what is left of `from` to `to`; 0, or -1 with errno set.
int copy_bytes(FILE *from, FILE *to);

// Adds a response for one member to a multistatus text.
void add_member_status(dav_text *text, const char *uri, int status);

#endif
