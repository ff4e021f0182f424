// Folder scanning and sort order (placeholder until written).
#include "internal.h"
int scan_folder(connection *, const char *, void *, scan_callback) { return 0; }
void collect_listing_entry(dir_entry *, entry_list *) {}
int compare_listing_entries(const dir_entry *, const dir_entry *, const char *) { return 0; }
void apply_sort_request(server_context *server, const char *, char order_out[9]) { load_listing_order(server, order_out); }
