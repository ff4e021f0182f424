// Static file responses (placeholder until written).
#include "internal.h"
void format_http_date(int64_t, char out[64]) { out[0] = 0; }
void format_etag(const file_info *, char out[64]) { out[0] = 0; }
int check_not_modified(connection *, const file_info *) { return 0; }
void serve_static_file(connection *conn, const char *, file_info *) { send_error_page(conn, 404, "Not Found", "%s", "File not found"); }
void send_file_range(connection *, file_info *, int64_t, int64_t) {}
int parse_range_header(const char *, long long *, long long *) { return 0; }
