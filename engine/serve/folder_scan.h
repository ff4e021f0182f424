// Reading a folder's visible entries and the server-wide listing order.
#ifndef QV_FOLDER_SCAN_H
#define QV_FOLDER_SCAN_H

#include "core/internal.h"

struct dir_entry {
    connection *conn;
    char *name;
    file_info info;
    // What the type column sorts by, worked out once when the entry is
    // collected rather than at every comparison; null until then.
    const char *type_label;
    const char *type_extension;
    // The name with its letters folded, for a big sort by name to compare
    // with strcmp; null until the entry is collected.
    const char *folded_name;
};

struct entry_list {
    dir_entry *entries;
    int count;
    int capacity;
};

typedef void (*scan_callback)(dir_entry *entry, void *data);
// The HTML listing leaves out what the system calls hidden (dot-names on
// POSIX, the hidden attribute on Windows); a WebDAV answer names every entry
// that a request could reach.
enum scan_purpose { SCAN_LISTING, SCAN_SERVED };
int scan_folder(connection *conn, const char *folder, void *data, scan_callback callback);
int scan_folder_as(connection *conn, const char *folder, scan_purpose purpose, void *data,
                   scan_callback callback);
void collect_listing_entry(dir_entry *entry, entry_list *list);
// `order` is one snapshot of listing_order taken for the whole sort, so a
// sort never sees the order change half way.
int compare_listing_entries(const dir_entry *a, const dir_entry *b, const char *order);
// The list's entries in the order compare_listing_entries gives, as
// pointers into the list; null when out of memory (free() the result).
const dir_entry **sort_listing_entries(const entry_list *list, const char *order);
// Applies a "sort=" request to the server's order (with "order=asc" or
// "order=desc" the key comes first in that direction; without, a key that is
// already first flips its direction) and writes the order that
// this request is to use into order_out (9 bytes, terminated).
void apply_sort_request(server_context *server, const char *query, char order_out[9]);

// What the engine's own unfinished writes are named: ".<name>" QV_TEMP_TAG
// and 16 hex digits (WebDAV's uploads and the files it moves aside), which
// no listing shows. 1 for such a name.
#define QV_TEMP_TAG ".qvput-"
int is_temp_name(const char *name);

#endif
