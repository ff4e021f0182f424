// Well-formedness (with namespaces) of a short XML document in memory.
// The server answers every PROPFIND with the same properties, but a body
// that is not XML must still be refused rather than silently ignored.
#include "dav/xml_check.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Checks a short XML document in one forward pass without copying its text. xml_walk sets up one
// xml_scan, passes over what precedes the root, opens the root with xml_start_tag and lets
// xml_content run until the depth is back at zero. The helpers share the cursor p: they advance it
// over what they accept, and a refusal ends the walk. Open names and namespace declarations sit on
// two fixed stacks, which tags push and pop together, so a document that would overflow one is
// refused.
enum { XML_MAX_DEPTH = 64, XML_MAX_DECLS = 128, XML_MAX_ATTRS = 32 };

// A stretch of the document itself: it has no terminating zero and is good only as long as the
// caller's text is.
struct xml_span {
    const char *ptr;
    int len;
};

struct xml_scan {
    const char *p;
    const char *end;
    xml_span open[XML_MAX_DEPTH];
    // The value of decls before the element's own tag was read; closing the element goes back to
    // it, which drops just the declarations that tag made.
    int decl_mark[XML_MAX_DEPTH];
    int depth;
    // Declarations in force, innermost last; a default namespace has an
    // empty prefix.
    xml_span prefix[XML_MAX_DECLS];
    xml_span uri[XML_MAX_DECLS];
    // Kept because the namespace is handed out as written: a value in single quotes may contain a
    // bare double quote, and the other way round.
    char quote[XML_MAX_DECLS];
    int decls;
    xml_element_callback callback;
    void *data;
};

int xml_starts(const xml_scan *s, const char *text) {
    size_t n = strlen(text);
    // The room left is compared first, so memcmp stays inside the document; a marker cut off by
    // the end simply does not match.
    return (size_t)(s->end - s->p) >= n && memcmp(s->p, text, n) == 0;
}

int xml_skip_past(xml_scan *s, const char *terminator) {
    for (; s->p < s->end; s->p++) {
        if (xml_starts(s, terminator)) {
            s->p += strlen(terminator);
            return 1;
        }
    }
    return 0;
}

// Tells whether it skipped anything, which xml_start_tag needs to insist on a blank before an
// attribute.
int xml_skip_space(xml_scan *s) {
    const char *start = s->p;
    while (s->p < s->end && (*s->p == ' ' || *s->p == '\t' || *s->p == '\r' || *s->p == '\n'))
        s->p++;
    return s->p != start;
}

int xml_name_byte(unsigned char c, int first) {
    // Bytes from 0x80 up are taken as name bytes without decoding them.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80)
        return 1;
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

// A name with at most one colon, which must have text on both sides.
int xml_qname(xml_scan *s, xml_span *name, int *prefix_len) {
    name->ptr = s->p;
    if (s->p >= s->end || !xml_name_byte((unsigned char)*s->p, 1)) return 0;
    while (s->p < s->end && xml_name_byte((unsigned char)*s->p, 0)) s->p++;
    name->len = (int)(s->p - name->ptr);
    const char *colon = (const char *)memchr(name->ptr, ':', (size_t)name->len);
    *prefix_len = colon ? (int)(colon - name->ptr) : 0;
    if (!colon) return 1;
    // For "D:prop" the length is 6 and the prefix 1, which leaves 4 for the local name; "D:"
    // leaves 0 and is refused.
    int rest = name->len - *prefix_len - 1;
    return *prefix_len > 0 && rest > 0 && !memchr(colon + 1, ':', (size_t)rest);
}

int xml_span_is(xml_span span, const char *text) { return xml_text_is(span.ptr, span.len, text); }

// The namespace the prefix stands for; an empty one for no namespace.
void xml_resolve(const xml_scan *s, const char *ptr, int len, xml_element *element) {
    // These stay when no declaration matches, as for a name without a prefix where no default
    // namespace is in force.
    element->ns = "";
    element->ns_len = 0;
    element->ns_quote = '"';
    xml_span wanted = {ptr, len};
    if (xml_span_is(wanted, "xml")) {
        element->ns = "http://www.w3.org/XML/1998/namespace";
        element->ns_len = (int)strlen(element->ns);
        return;
    }
    // Searched from the innermost, so a redeclared prefix hides the outer one. An inner xmlns=""
    // is found first as well, and its empty value means no namespace again.
    for (int i = s->decls - 1; i >= 0; i--) {
        if (s->prefix[i].len == len && memcmp(s->prefix[i].ptr, ptr, (size_t)len) == 0) {
            element->ns = s->uri[i].ptr;
            element->ns_len = s->uri[i].len;
            element->ns_quote = s->quote[i];
            return;
        }
    }
}

int xml_prefix_declared(const xml_scan *s, const char *ptr, int len) {
    xml_span wanted = {ptr, len};
    // A name without a prefix needs no declaration, and "xml" is bound by the standard.
    if (len == 0 || xml_span_is(wanted, "xml")) return 1;
    for (int i = s->decls - 1; i >= 0; i--) {
        if (s->prefix[i].len == len && memcmp(s->prefix[i].ptr, ptr, (size_t)len) == 0) return 1;
    }
    return 0;
}

// After "&": a character reference or one of the five predefined entities.
int xml_reference(xml_scan *s) {
    const char *start = s->p;
    if (s->p < s->end && *s->p == '#') {
        s->p++;
        int hex = s->p < s->end && *s->p == 'x';
        if (hex) s->p++;
        const char *digits = s->p;
        while (s->p < s->end &&
               (isdigit((unsigned char)*s->p) || (hex && isxdigit((unsigned char)*s->p))))
            s->p++;
        // At least one digit is required: "&#;" and "&#x;" are refused.
        if (s->p == digits) return 0;
    } else {
        static const char *const names[] = {"lt", "gt", "amp", "quot", "apos"};
        size_t i = 0;
        for (; i < sizeof names / sizeof names[0]; i++) {
            // The semicolon must follow directly, and inside the document, so "&lt" at the very
            // end or "&ltx;" matches nothing.
            if (xml_starts(s, names[i]) && s->p + strlen(names[i]) < s->end &&
                s->p[strlen(names[i])] == ';')
                break;
        }
        if (i == sizeof names / sizeof names[0]) return 0;
        s->p += strlen(names[i]);
    }
    if (s->p >= s->end || *s->p != ';' || s->p == start) return 0;
    s->p++;
    return 1;
}

int xml_attribute_value(xml_scan *s, xml_span *value, char *quote_out) {
    if (s->p >= s->end || (*s->p != '"' && *s->p != '\'')) return 0;
    char quote = *s->p++;
    *quote_out = quote;
    value->ptr = s->p;
    while (s->p < s->end && *s->p != quote) {
        // A bare '<' is not allowed in a value, whereas '>' is.
        if (*s->p == '<') return 0;
        // The '&' is consumed before the call, since xml_reference starts behind it. It stops at
        // the first byte that does not fit, so a broken reference cannot carry the scan past the
        // closing quote.
        if (*s->p++ == '&' && !xml_reference(s)) return 0;
    }
    if (s->p >= s->end) return 0;
    value->len = (int)(s->p - value->ptr);
    s->p++;
    return 1;
}

// One attribute; namespace declarations are recorded for the element.
int xml_attribute(xml_scan *s, xml_span *prefixed, int *prefixed_count) {
    xml_span name, value;
    int prefix_len;
    char quote;
    if (!xml_qname(s, &name, &prefix_len)) return 0;
    xml_skip_space(s);
    if (s->p >= s->end || *s->p++ != '=') return 0;
    xml_skip_space(s);
    if (!xml_attribute_value(s, &value, &quote)) return 0;
    xml_span prefix = {name.ptr, prefix_len};
    int is_default = xml_span_is(name, "xmlns");
    if (is_default || xml_span_is(prefix, "xmlns")) {
        // For "xmlns:D" the prefix length is 5, so the local name starts at 6 and is 7 - 5 - 1 = 1
        // byte long. A plain "xmlns" has no colon, and the next line gives it the empty prefix
        // instead.
        xml_span local = {name.ptr + prefix_len + 1, name.len - prefix_len - 1};
        if (is_default) local = xml_span{name.ptr, 0};
        // A prefix cannot be bound to the empty name, nor can "xmlns" be bound.
        if ((!is_default && value.len == 0) || xml_span_is(local, "xmlns") ||
            s->decls == XML_MAX_DECLS)
            return 0;
        s->prefix[s->decls] = local;
        s->uri[s->decls] = value;
        s->quote[s->decls++] = quote;
        return 1;
    }
    // Only noted here: the declaration of this prefix may come later in the same tag, so
    // xml_start_tag looks it up once the tag has been read.
    if (prefix_len > 0) {
        if (*prefixed_count == XML_MAX_ATTRS) return 0;
        prefixed[(*prefixed_count)++] = prefix;
    }
    return 1;
}

// After "<": -1 malformed, 0 an empty element, 1 an element now open.
int xml_start_tag(xml_scan *s) {
    xml_span name, prefixed[XML_MAX_ATTRS];
    int prefix_len, prefixed_count = 0, mark = s->decls;
    if (!xml_qname(s, &name, &prefix_len)) return -1;
    for (;;) {
        int spaced = xml_skip_space(s);
        if (xml_starts(s, "/>") || xml_starts(s, ">")) break;
        if (!spaced || !xml_attribute(s, prefixed, &prefixed_count)) return -1;
    }
    // Checked after all attributes because an element may declare its own prefix, as in
    // <D:propfind xmlns:D="DAV:">.
    if (!xml_prefix_declared(s, name.ptr, prefix_len)) return -1;
    for (int i = 0; i < prefixed_count; i++) {
        if (!xml_prefix_declared(s, prefixed[i].ptr, prefixed[i].len)) return -1;
    }
    // Called before the element is pushed, so s->depth is the number of its ancestors, and while
    // its own declarations are still in force.
    if (s->callback) {
        xml_element element;
        xml_resolve(s, name.ptr, prefix_len, &element);
        element.depth = s->depth;
        element.local = name.ptr + (prefix_len > 0 ? prefix_len + 1 : 0);
        element.local_len = name.len - (prefix_len > 0 ? prefix_len + 1 : 0);
        s->callback(&element, s->data);
    }
    // The loop above stopped at "/>" or ">", so a slash here is known to have its '>' behind it.
    // An empty element is not pushed, and its declarations end at once.
    if (*s->p == '/') {
        s->p += 2;
        s->decls = mark;
        return 0;
    }
    s->p++;
    // With 64 elements open there is no slot for another; an empty element at that depth still
    // passes, as it needs none.
    if (s->depth == XML_MAX_DEPTH) return -1;
    s->open[s->depth] = name;
    s->decl_mark[s->depth++] = mark;
    return 1;
}

// After "</".
int xml_end_tag(xml_scan *s) {
    xml_span name;
    int prefix_len;
    if (!xml_qname(s, &name, &prefix_len)) return 0;
    // xml_content calls this only while depth is above 0, so there is an open element to look at.
    xml_span open = s->open[s->depth - 1];
    // The names are compared as written, prefix included: two prefixes for the same namespace do
    // not match each other.
    if (open.len != name.len || memcmp(open.ptr, name.ptr, (size_t)name.len) != 0) return 0;
    xml_skip_space(s);
    if (s->p >= s->end || *s->p++ != '>') return 0;
    s->decls = s->decl_mark[--s->depth];
    return 1;
}

// A comment or processing instruction: 1 taken, 0 none here, -1 malformed.
int xml_misc(xml_scan *s) {
    if (xml_starts(s, "<!--")) return xml_skip_past(s, "-->") ? 1 : -1;
    if (xml_starts(s, "<?")) return xml_skip_past(s, "?>") ? 1 : -1;
    return 0;
}

int xml_content(xml_scan *s) {
    // The order of the tests matters: the longer markers must be tried before the plain '<', whose
    // branch refuses everything else that starts with "<!".
    while (s->depth > 0) {
        if (s->p >= s->end) return 0;
        if (xml_starts(s, "</")) {
            s->p += 2;
            if (!xml_end_tag(s)) return 0;
        } else if (xml_starts(s, "<![CDATA[")) {
            if (!xml_skip_past(s, "]]>")) return 0;
        } else if (xml_starts(s, "<!--") || xml_starts(s, "<?")) {
            if (xml_misc(s) < 0) return 0;
        } else if (*s->p == '<') {
            s->p++;
            if (xml_starts(s, "!") || xml_start_tag(s) < 0) return 0;
        } else if (*s->p++ == '&') {
            if (!xml_reference(s)) return 0;
        }
    }
    return 1;
}

}  // namespace

int xml_text_is(const char *ptr, int len, const char *text) {
    return (size_t)len == strlen(text) && memcmp(ptr, text, (size_t)len) == 0;
}

// Compares the resolved namespace, so the prefix the client chose plays no part.
int xml_is_dav(const xml_element *element, const char *local) {
    return xml_text_is(element->ns, element->ns_len, "DAV:") &&
           xml_text_is(element->local, element->local_len, local);
}

// One root element with comments, processing instructions and blanks
// around it. A document type declaration is refused: nothing here needs one.
int xml_walk(const char *text, size_t length, xml_element_callback callback, void *data) {
    // Zeroed memory gives the empty stacks the scan starts with. When there is none, the answer is
    // 0, the same as for a malformed document.
    xml_scan *s = static_cast<xml_scan *>(calloc(1, sizeof(xml_scan)));
    if (!s) return 0;
    s->callback = callback;
    s->data = data;
    s->p = text;
    s->end = text + length;
    // A UTF-8 byte order mark may precede the document.
    if (xml_starts(s, "\xEF\xBB\xBF")) s->p += 3;
    int ok = 0, r;
    do {
        xml_skip_space(s);
    } while ((r = xml_misc(s)) == 1);
    if (r == 0 && s->p < s->end && *s->p == '<') {
        s->p++;
        r = xml_start_tag(s);
        // An empty root is complete already; an open one must be closed by xml_content.
        ok = r == 0 || (r == 1 && xml_content(s));
    }
    while (ok) {
        xml_skip_space(s);
        if (s->p == s->end) break;
        // After the root, text, a second element or a broken comment all end here as malformed.
        if (xml_misc(s) != 1) ok = 0;
    }
    free(s);
    return ok;
}

int xml_well_formed(const char *text, size_t length) {
    return xml_walk(text, length, nullptr, nullptr);
}
