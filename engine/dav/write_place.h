// Where a write lands: the folder that holds the last name of its path,
// held open after a walk from the served folder that followed no link, so
// that the write's own create, rename or removal happens there and nowhere
// else, whatever is swapped on the way meanwhile.
#ifndef QV_WRITE_PLACE_H
#define QV_WRITE_PLACE_H

#include <stddef.h>

#include "core/internal.h"

// Its name points into its own path: a place is passed by pointer, never
// copied.
struct write_place {
    qv_folder *folder;
    char path[QV_PATH_MAX];  // the path walked, without trailing separators
    size_t base;
    const char *name;  // its last name
};

// Opens the place of `path`, whose first `base` bytes are the served folder
// (reached as the system reaches it; with no base, the system's root or the
// current folder). 0, or -1 with errno set: ELOOP when a folder of the way
// is a link, EACCES when the path names the served folder itself.
int open_write_place(const char *path, size_t base, write_place *place);
// The same for the file a link at `path` leads to, when it is one (an
// upload through a link changes that file, as writing into the link
// would): `target` gets its path, and its place is walked from the served
// folder's real path, inside which it must lie (EACCES otherwise).
int open_link_target_place(const char *path, size_t base, char target[QV_PATH_MAX],
                           write_place *place);
void close_write_place(write_place *place);
// 1 when the place's path, walked anew, still leads to the folder the place holds:
// a write that took long (an upload) is not finished in a folder that was
// moved away from its path meanwhile.
int write_place_stands(const write_place *place);

// Makes the folders of the path's way that are missing, each inside the one
// before, never through a link; with `whole`, the last name too. 0, or -1
// with errno set; a file in the way (ENOTDIR) is left for the write that
// follows to meet, except as the last name of a `whole` walk.
int make_folders_of_way(const char *path, size_t base, int whole);

// Sets the modification time of what the path names (of the file a link
// there leads to), in the folder a walk that follows no link holds; the
// served folder itself is reached as given. 0 or -1.
int set_modified_within(const char *path, size_t base, int64_t seconds);

// The last name of a path (after its last separator).
const char *last_path_name(const char *path);

#endif
