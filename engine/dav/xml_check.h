// Checks that bytes form one well-formed XML document (with namespaces).
#ifndef QV_XML_CHECK_H
#define QV_XML_CHECK_H

#include <stddef.h>

// 1 when text holds one root element with only comments, processing
// instructions and blanks around it, every prefix declared, every reference
// known; 0 otherwise. A document type declaration is refused.
int xml_well_formed(const char *text, size_t length);

// One start tag, as xml_walk meets it: how deep it stands (0 for the root),
// its namespace name as written in the declaration (references not
// expanded; empty for no namespace) with the quote that was around it, and
// its local name. The texts point into the document.
struct xml_element {
    int depth;
    const char *ns;
    int ns_len;
    char ns_quote;
    const char *local;
    int local_len;
};
// 1 when the `len` bytes at ptr (a name or namespace of an element) are
// exactly `text`.
int xml_text_is(const char *ptr, int len, const char *text);
// 1 when the element is `local` in the DAV: namespace.
int xml_is_dav(const xml_element *element, const char *local);
typedef void (*xml_element_callback)(const xml_element *element, void *data);
// xml_well_formed, calling back for every start tag in document order. The
// callback may have been called for a document that turns out malformed.
int xml_walk(const char *text, size_t length, xml_element_callback callback, void *data);

#endif
