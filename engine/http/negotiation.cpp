// Reading the weights of Accept and Accept-Encoding lists.
#include <string.h>

#include "http/negotiation.h"
#include "core/text.h"

// Splits a header list at its commas, finds the first element with the wanted name and turns its q
// parameter into thousandths. list_weight keeps -1 (not named) apart from 0 (refused or
// unreadable), so accepts_coding can fall back to other names; both accepts functions need a
// weight above 0.
static int is_blank(char c) { return c == ' ' || c == '\t'; }

// "q=0.5" and the like, as thousandths; 0 for anything that is not one.
static int read_weight(const char *p, const char *end) {
    if (p >= end || (*p != '0' && *p != '1')) return 0;
    int whole = *p++ - '0';
    int thousandths = 0, digits = 0;
    if (p < end && *p == '.') {
        // Up to three digits are read and the missing ones filled with zeros: "0.5" gives 5, then
        // 500. A fourth digit stays unread, which makes the whole weight 0.
        for (p++; p < end && *p >= '0' && *p <= '9' && digits < 3; p++, digits++)
            thousandths = thousandths * 10 + (*p - '0');
    }
    while (digits < 3) thousandths *= 10, digits++;
    while (p < end && is_blank(*p)) p++;
    if (p != end) return 0;
    int weight = whole * 1000 + thousandths;
    // "1.5" comes to 1500 and counts as 0, not as 1000.
    return weight > 1000 ? 0 : weight;
}

// The weight of one list element's parameters ("; q=0.5; level=1").
static int element_weight(const char *p, const char *end) {
    while (p < end) {
        const char *next = (const char *)memchr(p, ';', (size_t)(end - p));
        const char *stop = next ? next : end;
        while (p < stop && is_blank(*p)) p++;
        // "qs=1" also starts with q, but no '=' follows, so it is passed over.
        if (stop - p >= 2 && (p[0] == 'q' || p[0] == 'Q')) {
            const char *value = p + 1;
            while (value < stop && is_blank(*value)) value++;
            if (value < stop && *value == '=') {
                value++;
                while (value < stop && is_blank(*value)) value++;
                return read_weight(value, stop);
            }
        }
        p = next ? next + 1 : end;
    }
    // An element without a q has full weight.
    return 1000;
}

int list_weight(const char *list, const char *name) {
    if (list == nullptr) return -1;
    size_t name_length = strlen(name);
    const char *p = list;
    while (*p != '\0') {
        const char *comma = strchr(p, ',');
        const char *end = comma ? comma : p + strlen(p);
        while (p < end && is_blank(*p)) p++;
        const char *item_end = p;
        while (item_end < end && *item_end != ';' && !is_blank(*item_end)) item_end++;
        if ((size_t)(item_end - p) == name_length && ascii_ncasecmp(p, name, name_length) == 0)
            return element_weight(item_end, end);
        p = comma ? comma + 1 : end;
    }
    return -1;
}

int accepts_coding(const request_record *request, const char *coding) {
    const char *list = find_header_value(request, "Accept-Encoding");
    int weight = list_weight(list, coding);
    // Only a negative weight falls through: for "gzip;q=0, *" the 0 stands and the star is not
    // asked.
    if (weight < 0 && strcmp(coding, "gzip") == 0) weight = list_weight(list, "x-gzip");
    if (weight < 0) weight = list_weight(list, "*");
    return weight > 0;
}

int accepts_html(const request_record *request) {
    return list_weight(find_header_value(request, "Accept"), "text/html") > 0;
}
