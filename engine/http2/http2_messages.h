// The HTTP/2 streams' requests are served by the HTTP/1.1 request path:
// a stream's fields become a request head, and the head of its answer
// becomes the stream's fields again. These are the two translations and
// the decoding of a chunked answer body, kept free of any I/O.
#ifndef QV_HTTP2_MESSAGES_H
#define QV_HTTP2_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#include "core/text.h"

// A stream's request as its fields arrive: the pseudo-fields kept apart,
// every other field already a head line.
struct h2_request {
    char method[24];
    grown_text path;
    grown_text authority;
    grown_text lines;  // "name: value\r\n" for each field passed on
    int has_length;    // a content-length came
    int refused;       // a field that no head line may carry (CR, LF, NUL)
};

// Adds one field as the client sent it (names in lower case, as HTTP/2
// has them). Fields that belong to one connection only are dropped, and
// so is Expect: a stream's body comes without being asked for.
void h2_request_field(h2_request *request, const char *name, size_t name_length, const char *value,
                      size_t value_length);
// The request head, into `head`: 1, or 0 when the request cannot be made
// one (a pseudo-field missing, a field refused). `with_body`: the body
// follows, chunked when no length was given.
int h2_request_head(const h2_request *request, int with_body, grown_text *head);
void h2_request_free(h2_request *request);

// One field of an answer, pointing into the head it was read from.
struct h2_field {
    const char *name;
    size_t name_length;
    const char *value;
    size_t value_length;
};
enum { H2_ANSWER_FIELDS = 96 };
// Reads an answer head (its status line and fields, up to the empty line)
// in place: names are lowered, the status goes first as ":status", and
// fields of the connection (Connection, Keep-Alive, Transfer-Encoding and
// the like) are left out. The count of fields, or -1 when the head is not
// one; *status and *chunked say how the body comes.
int h2_answer_fields(char *head, size_t length, h2_field *fields, int room, int *status,
                     int *chunked);

// The body of a chunked answer, decoded as it comes.
struct h2_unchunker {
    int state;
    int64_t left;  // of the current chunk
};
// Decodes `n` bytes in place; the count of body bytes now at `bytes`.
// h2_unchunk_state tells whether the body ended or its framing broke.
size_t h2_unchunk(h2_unchunker *decoder, char *bytes, size_t n);
enum { H2_UNCHUNK_GOING = 0, H2_UNCHUNK_DONE = 1, H2_UNCHUNK_BROKEN = -1 };
int h2_unchunk_state(const h2_unchunker *decoder);

#endif
