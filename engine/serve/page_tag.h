// The tag a feature puts into the HTML pages the engine serves (see
// page_addition): whether an answer takes it, and where in the page it goes.
#ifndef QV_PAGE_TAG_H
#define QV_PAGE_TAG_H

#include "core/internal.h"
#include "core/text.h"

// Whether an answer of this content type gets the registered tag: an HTML
// answer while a tag is registered.
int page_tag_goes_into(const server_context *server, list_item type);

// Where the tag goes in an HTML text: just before its last "</body" (in any
// letter case) that a '>' or white space follows; the text's length when it
// has none, so the tag is appended.
size_t script_insertion_offset(const char *bytes, size_t length);
// The same for the first `size` bytes of an open file, read from its end
// backwards; `size` when there is none or the file cannot be read.
int64_t file_script_insertion_offset(qv_file *file, int64_t size);

#endif
