// Folder listing page (placeholder until written).
#include "internal.h"
void send_folder_listing(connection *conn, const char *) { send_error_page(conn, 403, "Directory Listing Denied", "Directory listing denied"); }
void print_listing_row(const dir_entry *) {}
void build_location_trail(const char *, char *out, size_t) { out[0] = 0; }
void format_size_text(const file_info *, char out[64]) { out[0] = 0; }
