// Finding the end of a request head and splitting it in place, refusing
// every head that two readers could take in different ways.
#ifndef QV_REQUEST_HEAD_H
#define QV_REQUEST_HEAD_H

#include "qorvex_engine.h"

// Why a head was refused: the status to answer with and the text for it.
struct head_refusal {
    int status;
    const char *message;
};

// The length of the head at the start of bytes (up to and with the empty
// line that ends it; lines end in CR LF or in LF alone); 0 while it is not
// complete; -1 as soon as it holds a control byte other than TAB or a CR
// that does not end a line.
int request_head_length(const char *bytes, int length);
// request_head_length for bytes that grow: *scanned (0 at first) remembers
// how far earlier calls looked, so a head that arrives a byte at a time is
// not scanned again from its start every time.
int scan_request_head(const char *bytes, int length, int *scanned);

// Splits the head in place into request: the head's length; 0 while it is
// not complete; -1 when it is refused, with the status and text in
// *refusal (which may be null). An absolute-form target leaves its path as
// the uri and its authority as the Host value.
int parse_request_head(char *bytes, int length, request_record *request, head_refusal *refusal);

// The refusal for a full buffer that holds no whole head: a request line
// that does not end in it is a target over the limit, anything else a head
// over it.
head_refusal oversized_head_refusal(const char *bytes, int length);

// Whether text is a Host value: a name, an IPv4 or a bracketed IPv6
// address, with or without a port.
int is_host_value(const char *text);

// How many bytes of body a connection front is to wait for behind a whole
// head of head_length bytes (at the start of `bytes`) before a worker takes
// the request, so that a client that sends its small body slowly holds no
// worker: a declared length that fits the request buffer with its head. 0
// for none, a method answered before its body is read (all but the WebDAV
// ones), a chunked body, a client that waits for 100 Continue, a framing
// the worker will refuse, or a longer body (a worker reads that, at
// BODY_MINIMUM_RATE at least).
int body_bytes_to_wait_for(const char *bytes, int head_length);

#endif
