// Range sets as a "bytes" Range header writes them: first-last, first- and
// -suffix specs in a comma list, blanks around the commas.
#include <string.h>

#include "http/byte_ranges.h"
#include "core/text.h"

namespace {

// One decimal, saturating at INT64_MAX (a first past any file is simply
// unsatisfiable, a last past it reaches the end); 0 when no digit is there.
int read_position(const char **cursor, int64_t *out) {
    const char *p = *cursor;
    if (*p < '0' || *p > '9') return 0;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        int digit = *p - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    *out = value;
    *cursor = p;
    return 1;
}

void skip_blanks(const char **cursor) {
    while (**cursor == ' ' || **cursor == '\t') (*cursor)++;
}

// One spec fitted to the size: 1 with the part, 0 for a valid spec that no
// byte satisfies, -1 for one that is no range at all.
int read_spec(const char **cursor, int64_t size, byte_range *part) {
    int64_t first = 0, last = INT64_MAX;
    if (**cursor == '-') {
        (*cursor)++;
        int64_t suffix;
        if (!read_position(cursor, &suffix)) return -1;
        if (suffix == 0 || size == 0) return 0;
        first = suffix >= size ? 0 : size - suffix;
    } else {
        if (!read_position(cursor, &first) || **cursor != '-') return -1;
        (*cursor)++;
        if (**cursor >= '0' && **cursor <= '9') {
            read_position(cursor, &last);
            if (last < first) return -1;
        }
        if (first >= size) return 0;
    }
    part->first = first;
    part->last = last >= size ? size - 1 : last;
    return 1;
}

// Sorted by their first byte, then joined where they overlap or touch:
// what the client gets is the same bytes, each once.
int join_parts(byte_range *parts, int count) {
    for (int i = 1; i < count; i++) {
        byte_range moved = parts[i];
        int j = i;
        for (; j > 0 && parts[j - 1].first > moved.first; j--) parts[j] = parts[j - 1];
        parts[j] = moved;
    }
    int joined = 0;
    for (int i = 0; i < count; i++) {
        if (joined > 0 && parts[i].first <= parts[joined - 1].last + 1) {
            if (parts[i].last > parts[joined - 1].last) parts[joined - 1].last = parts[i].last;
        } else {
            parts[joined++] = parts[i];
        }
    }
    return joined;
}

}  // namespace

int parse_byte_ranges(const char *value, int64_t size, byte_range parts[MAX_RANGE_SPECS]) {
    static const char unit[] = "bytes=";
    if (value == nullptr || ascii_ncasecmp(value, unit, sizeof unit - 1) != 0) return 0;
    const char *p = value + sizeof unit - 1;
    int specs = 0, count = 0;
    for (;;) {
        skip_blanks(&p);
        if (*p == ',') {  // an empty element of the list
            p++;
            continue;
        }
        if (*p == '\0') break;
        if (++specs > MAX_RANGE_SPECS) return 0;
        int read = read_spec(&p, size, &parts[count]);
        if (read < 0) return 0;
        count += read;
        skip_blanks(&p);
        if (*p != ',' && *p != '\0') return 0;
    }
    if (specs == 0) return 0;
    return count == 0 ? -1 : join_parts(parts, count);
}
