// The page that a folder without an index file gets.
#ifndef QV_LISTING_H
#define QV_LISTING_H

#include <stddef.h>

#include "core/internal.h"

void send_folder_listing(connection *conn, const char *folder);
void build_location_trail(const char *uri, char *out, size_t out_size);
void format_size_text(const file_info *info, char out[64]);

#endif
