// Request dispatch (placeholder until written).
#include "internal.h"
// Answers every request with a 404 page. The other functions do next to nothing: mapping gives an
// empty path, lookups and tests find nothing, and encode_location_path is a plain bounded copy.
void dispatch_request(connection *conn) { send_error_page(conn, 404, "Not Found", "%s", "File not found"); }
void clean_uri_path(char *) {}
void map_uri_to_path(connection *, char *path, file_info *) { path[0] = 0; }
int is_hidden_path(connection *, const char *) { return 0; }
int find_index_file(connection *, char *, file_info *) { return 0; }
int first_tls_listener(const server_context *) { return -1; }
void redirect_to_tls_listener(connection *, int) {}
int is_put_or_delete(const connection *) { return 0; }
void encode_location_path(const char *src, char *dst, size_t dst_size) { bounded_copy(dst, dst_size, src); }
