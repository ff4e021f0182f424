// Request dispatch: from a parsed request to exactly one response.
#ifndef QV_DISPATCH_H
#define QV_DISPATCH_H

#include "core/internal.h"

void dispatch_request(connection *conn);
// Whether the parsed request in conn is a GET or HEAD without a body for an
// existing file on disk of at most `limit` bytes: an answer that neither
// waits for the client nor takes long to make. Decodes the request's uri
// in place, so the record is only good for this question afterwards; the
// mapping it made is kept in conn->premapped (0 without one) for the
// dispatch of the same request that follows.
int is_quick_request(connection *conn, int64_t limit);
int is_put_or_delete(const connection *conn);

#endif
