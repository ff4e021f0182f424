// The byte ranges a Range header asks of a representation: read, fitted to
// its length, sorted and joined where they overlap or touch.
#ifndef QV_BYTE_RANGES_H
#define QV_BYTE_RANGES_H

#include <stdint.h>

// More range specs than MAX_RANGE_SPECS in one header, or more parts than
// MAX_RANGE_PARTS once joined, and the whole representation is sent: many
// small parts cost more to send than the bytes they save.
enum { MAX_RANGE_SPECS = 64, MAX_RANGE_PARTS = 16 };

struct byte_range {
    int64_t first, last;  // both included
};

// The parts of a "bytes=" range set for a representation of `size` bytes:
// their count in `parts` (more than MAX_RANGE_PARTS: send it whole), 0 when
// the header is to be ignored (another unit, a spec that is no range, too
// many specs), -1 when none of its ranges can be satisfied.
int parse_byte_ranges(const char *value, int64_t size, byte_range parts[MAX_RANGE_SPECS]);

#endif
