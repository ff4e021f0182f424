// The script that makes a page follow changes of the served files, the
// tag that pulls it into every HTML answer, and where that tag goes.
#ifndef QV_RELOAD_SCRIPT_H
#define QV_RELOAD_SCRIPT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct qv_file;

// The reserved request paths: the script, and the event stream it reads.
extern const char reload_script_uri[];
extern const char reload_events_uri[];

extern const char reload_script_text[];
extern const size_t reload_script_length;
extern const char reload_script_tag[];
extern const size_t reload_script_tag_length;

// Where the tag goes in an HTML text: just before its last "</body" (in any
// letter case) that a '>' or white space follows; the text's length when it
// has none, so the tag is appended.
size_t script_insertion_offset(const char *bytes, size_t length);
// The same for the first `size` bytes of an open file, read from its end
// backwards; `size` when there is none or the file cannot be read.
int64_t file_script_insertion_offset(qv_file *file, int64_t size);

#endif
