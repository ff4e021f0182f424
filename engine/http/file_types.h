// What kind of file a name is: MIME type, listing label, icon, highlight.
#ifndef QV_FILE_TYPES_H
#define QV_FILE_TYPES_H

#include <stddef.h>

#include "core/internal.h"
#include "core/text.h"

struct file_type_row {
    const char *suffix;
    size_t suffix_length;
    const char *content_type;
    const char *category;
};
extern const file_type_row file_type_table[];  // ends with a null suffix

struct entry_type {
    char type_label[64];
    const char *icon_class;
    int highlight;
};

int find_file_type(const char *name);
list_item mime_type_for_path(const server_context *server, const char *path);
void describe_entry_type(const char *name, int is_directory, entry_type *out);

#endif
