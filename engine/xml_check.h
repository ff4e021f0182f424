// Checks that bytes form one well-formed XML document (with namespaces).
#ifndef QV_XML_CHECK_H
#define QV_XML_CHECK_H

#include <stddef.h>

// 1 when text holds one root element with only comments, processing
// instructions and blanks around it, every prefix declared, every reference
// known; 0 otherwise. A document type declaration is refused.
int xml_well_formed(const char *text, size_t length);

#endif
