// Request dispatch: from a parsed request to exactly one response.
#ifndef QV_DISPATCH_H
#define QV_DISPATCH_H

#include "internal.h"
#include "text.h"

void dispatch_request(connection *conn);
// Whether the parsed request in conn is a GET or HEAD without a body for an
// existing file on disk of at most `limit` bytes: an answer that neither
// waits for the client nor takes long to make. Decodes the request's uri
// in place, so the record is only good for this question afterwards; the
// mapping it made is kept in conn->premapped (0 without one) for the
// dispatch of the same request that follows.
int is_quick_request(connection *conn, int64_t limit);
void clean_uri_path(char *target);
// Maps a decoded, cleaned uri to its file-system path (document root or
// rewrite target, without the script-prefix cut); *folder is the folder it
// was mapped under. 0 when it would not fit or would climb out of that
// folder, and such a path is never to be used.
int map_uri_path(connection *conn, const char *uri, char *path, list_item *folder);
int is_hidden_path(connection *conn, const char *path);
int find_index_file(connection *conn, char *path, file_info *info);
int first_tls_listener(const server_context *server);
void redirect_to_tls_listener(connection *conn, int index);
// Fills conn->peer.local_address from the socket.
void learn_local_address(connection *conn);
int is_put_or_delete(const connection *conn);
// Percent-encodes control bytes, blanks, quotes and bytes from 0x80 up, so a
// path can stand in a Location header. Always terminates dst.
void encode_location_path(const char *src, char *dst, size_t dst_size);

#endif
