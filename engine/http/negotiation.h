// What a request's Accept and Accept-Encoding lists ask for.
#ifndef QV_NEGOTIATION_H
#define QV_NEGOTIATION_H

#include "core/internal.h"

// The weight, 0 to 1000, that a list such as "br;q=1.0, gzip;q=0.5" gives
// `name` (compared ignoring case); -1 when the list does not name it. A
// weight that cannot be read counts as 0.
int list_weight(const char *list, const char *name);
// Whether the request takes a body in this content coding ("br", "gzip").
int accepts_coding(const request_record *request, const char *coding);
// Whether the request names text/html among the types it takes: what a
// browser sends when it loads a page, not when it loads a script or image.
int accepts_html(const request_record *request);

#endif
