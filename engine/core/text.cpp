// Byte-string routines shared by the engine. They work in place on
// terminated text, never allocate and keep no state, so any worker thread
// may call them at any time.
#include "core/text.h"

#include <limits.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char lower_hex[] = "0123456789abcdef";
const char upper_hex[] = "0123456789ABCDEF";

const percent_rule url_escape_rule = {"._-$,;~()", 0};

bool is_kept(const percent_rule *rule, unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && strchr(rule->kept, c) != nullptr;
}

// Pulls each escaped delimiter into the token by shifting the rest of the
// token left over the escape byte; returns the new end of the token.
char *join_escaped_delimiters(char *begin, char *end, const char *delimiters, char escape) {
    char *p = end - 1;
    while (p >= begin && *p == escape) {
        if (*end == '\0') {
            *p = '\0';  // a trailing escape byte escapes nothing
            break;
        }
        size_t n = strcspn(end + 1, delimiters);
        memmove(p, end, n + 1);
        end += n + 1;
        p += n;
    }
    for (char *q = p + 1; q < end; q++) *q = '\0';
    return end;
}

bool is_pattern_separator(unsigned char c, int flags) {
    return c == '/' || (c == '\\' && (flags & PATTERN_BACKSLASH_IS_SLASH));
}

unsigned char pattern_byte(unsigned char c, int flags) {
    if (c == '\\' && (flags & PATTERN_BACKSLASH_IS_SLASH)) return '/';
    return (flags & PATTERN_FOLD_CASE) ? (unsigned char)ascii_fold(c) : c;
}

// Matches the pattern bytes from *j up to the next star (or the end) against
// the subject from i: the subject position after them, or -1. *j is left on
// the star, or at len when the pattern is used up or '$' ended the match.
int match_fixed_part(const char *pattern, int len, int *j, const char *subject, int n, int i,
                     int flags) {
    for (; *j < len; (*j)++) {
        unsigned char c = (unsigned char)pattern[*j];
        if (c == '*') return i;
        if (c == '$') {
            *j = len;
            return i == n ? i : -1;
        }
        // A byte 0 in the pattern matches nothing: the subject ends there.
        if (i == n || c == '\0') return -1;
        if (c != '?' && pattern_byte(c, flags) != pattern_byte((unsigned char)subject[i], flags))
            return -1;
        i++;
    }
    return i;
}

// One star of an alternative, and how far the search behind it has got.
struct star_state {
    int after;      // pattern index just past the star or the pair
    int any_depth;  // "**", which may cover '/'
    int low;        // lowest subject position tried behind this star so far
    int next;       // the position to try next in the current round
    int bottom;     // where the current round began: the lowest it may try
};

// Starts a round of `star` at subject position q. A star prefers the
// longest cover, so a round tries positions from its far end down to q.
// Rounds of one star begin at ever lower q (the star before it tries its
// own positions downwards), and a position at or above `low` has already
// failed in an earlier round; each round therefore begins below `low`, and
// each star tries each subject position at most once in the whole search.
void start_star_round(star_state *star, const char *subject, int n, int q, int flags) {
    int limit = star->low - 1;
    int top = limit < n ? limit : n;
    if (!star->any_depth && top >= q) {
        int t = q;
        while (t < top && !is_pattern_separator((unsigned char)subject[t], flags)) t++;
        top = t;
    }
    star->next = top;
    star->bottom = q;
}

void open_star(star_state *star, const char *pattern, int len, int j, int n) {
    star->any_depth = j + 1 < len && pattern[j + 1] == '*';
    star->after = j + (star->any_depth ? 2 : 1);
    star->low = n + 1;
}

// The search behind the first star, which stands at pattern index j and
// begins at subject position q. It finds what a backtracking search that
// tries every star's longest cover first would find, in time proportional
// to pattern length times subject length.
int match_behind_stars(const char *pattern, int len, int j, const char *subject, int n, int q,
                       star_state *stars, int flags) {
    int depth = 0, opened = 1;
    open_star(&stars[0], pattern, len, j, n);
    start_star_round(&stars[0], subject, n, q, flags);
    for (;;) {
        star_state *star = &stars[depth];
        if (star->next < star->bottom) {
            if (depth == 0) return -1;
            depth--;
            stars[depth].next--;  // what followed that position failed
            continue;
        }
        int f = star->next;
        star->low = f;
        if (star->after == len) return f;  // a star at the end covers all it may
        int k = star->after;
        int end = match_fixed_part(pattern, len, &k, subject, n, f, flags);
        if (end < 0) {
            star->next--;
            continue;
        }
        if (k >= len) return end;
        depth++;
        if (depth == opened) open_star(&stars[opened++], pattern, len, k, n);
        start_star_round(&stars[depth], subject, n, end, flags);
    }
}

enum { STARS_ON_STACK = 32 };

int match_alternative(const char *pattern, int len, const char *subject, int flags) {
    int n = (int)strlen(subject);
    int j = 0;
    int end = match_fixed_part(pattern, len, &j, subject, n, 0, flags);
    if (end < 0 || j >= len) return end;
    int star_bytes = 0;
    for (int k = j; k < len && pattern[k] != '$'; k++) star_bytes += pattern[k] == '*';
    star_state on_stack[STARS_ON_STACK];
    star_state *stars = on_stack;
    if (star_bytes > STARS_ON_STACK) {
        stars = (star_state *)malloc((size_t)star_bytes * sizeof *stars);
        if (stars == nullptr) return -1;
    }
    int r = match_behind_stars(pattern, len, j, subject, n, end, stars, flags);
    if (stars != on_stack) free(stars);
    return r;
}

constexpr byte_set make_token_bytes() {
    byte_set set{};
    const char marks[] = "!#$%&'*+-.^_`|~";
    for (int c = 0; c < 256; c++) {
        int alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        for (const char *m = marks; *m != '\0' && !alnum; m++) alnum = *m == c;
        set.has[c] = (unsigned char)alnum;
    }
    return set;
}

}  // namespace

const byte_set token_bytes = make_token_bytes();

int ascii_casecmp(const char *a, const char *b) {
    for (;; a++, b++) {
        int d = ascii_fold((unsigned char)*a) - ascii_fold((unsigned char)*b);
        if (d != 0 || *a == '\0') return d;
    }
}

void ascii_fold_copy(const char *in, size_t n, char *out) {
    for (size_t i = 0; i < n; i++) out[i] = (char)ascii_fold((unsigned char)in[i]);
    out[n] = 0;
}

int ascii_ncasecmp(const char *a, const char *b, size_t n) {
    for (; n > 0; n--, a++, b++) {
        int d = ascii_fold((unsigned char)*a) - ascii_fold((unsigned char)*b);
        if (d != 0 || *a == '\0') return d;
    }
    return 0;
}

void bounded_copy(char *dst, size_t size, const char *src) {
    if (size == 0) return;
    size_t i = 0;
    for (; src[i] != '\0' && i + 1 < size; i++) dst[i] = src[i];
    dst[i] = '\0';
}

char *split_token(char **cursor, const char *delimiters, const char *separators, char escape) {
    char *begin = *cursor;
    char *end = begin + strcspn(begin, delimiters);
    if (escape != '\0' && end > begin)
        end = join_escaped_delimiters(begin, end, delimiters, escape);
    if (*end != '\0') {
        size_t skip = 1 + strspn(end + 1, separators);
        memset(end, 0, skip);
        end += skip;
    }
    *cursor = end;
    return begin;
}

const char *find_header_value(const request_record *request, const char *name) {
    int count = request->header_count;
    if (count > MAX_REQUEST_HEADERS) count = MAX_REQUEST_HEADERS;
    for (int i = 0; i < count; i++) {
        if (ascii_casecmp(request->headers[i].name, name) == 0) return request->headers[i].value;
    }
    return nullptr;
}

int pattern_match_length_with(const char *pattern, int len, const char *subject, int flags) {
    if (len < 0) len = 0;
    // The first alternative that matches at least one byte wins; otherwise
    // the last one's result stands, whatever it is.
    for (;;) {
        const char *bar = (const char *)memchr(pattern, '|', (size_t)len);
        if (bar == nullptr) return match_alternative(pattern, len, subject, flags);
        int first = (int)(bar - pattern);
        int r = match_alternative(pattern, first, subject, flags);
        if (r > 0) return r;
        pattern = bar + 1;
        len -= first + 1;
    }
}

int pattern_match_length(const char *pattern, int len, const char *subject) {
    return pattern_match_length_with(pattern, len, subject, 0);
}

int path_pattern_match_length(const char *pattern, int len, const char *subject) {
    return pattern_match_length_with(pattern, len, subject, FILE_NAME_PATTERN_FLAGS);
}

int path_has_prefix(const char *path, const char *prefix, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (path[i] == '\0') return 0;
        if (pattern_byte((unsigned char)path[i], FILE_NAME_PATTERN_FLAGS) !=
            pattern_byte((unsigned char)prefix[i], FILE_NAME_PATTERN_FLAGS))
            return 0;
    }
    return 1;
}

int path_name_is(const char *name, size_t length, const char *wanted) {
    return length == strlen(wanted) && path_has_prefix(name, wanted, length);
}

int decode_url_escapes(const char *src, int src_len, char *dst, int dst_size, int plus_as_space) {
    if (dst_size <= 0) return -1;
    int i = 0, j = 0;
    while (i < src_len && j < dst_size - 1) {
        int high = i < src_len - 2 && src[i] == '%' ? hex_value((unsigned char)src[i + 1]) : -1;
        int low = high >= 0 ? hex_value((unsigned char)src[i + 2]) : -1;
        if (low >= 0) {
            dst[j++] = (char)((high << 4) | low);
            i += 3;
        } else {
            dst[j++] = plus_as_space && src[i] == '+' ? ' ' : src[i];
            i++;
        }
    }
    dst[j] = '\0';
    return i < src_len ? -1 : j;
}

size_t percent_encode(const char *src, size_t src_len, const percent_rule *rule, char *dst,
                      size_t dst_size, size_t *taken) {
    size_t i = 0, out = 0;
    if (dst_size > 0) {
        const char *hex = rule->upper_hex ? upper_hex : lower_hex;
        for (; i < src_len; i++) {
            unsigned char c = (unsigned char)src[i];
            if (is_kept(rule, c)) {
                if (out + 1 >= dst_size) break;
                dst[out++] = (char)c;
            } else {
                if (out + 3 >= dst_size) break;
                dst[out++] = '%';
                dst[out++] = hex[c >> 4];
                dst[out++] = hex[c & 15];
            }
        }
        dst[out] = '\0';
    }
    if (taken != nullptr) *taken = i;
    return out;
}

void encode_url_escapes(const char *src, char *dst, size_t dst_size) {
    if (dst_size == 0) return;
    size_t len = strlen(src), done = 0, out = 0;
    dst[0] = '\0';
    while (done < len && out + 1 < dst_size) {
        size_t taken;
        out += percent_encode(src + done, len - done, &url_escape_rule, dst + out, dst_size - out,
                              &taken);
        done += taken;
        // A byte whose escape no longer fits is left out; shorter ones after
        // it may still fit.
        if (done < len) done++;
    }
}

const char *next_list_item(const char *list, list_item *item, list_item *value) {
    if (list == nullptr || *list == '\0') return nullptr;
    const char *comma = strchr(list, ',');
    item->ptr = list;
    item->len = (int)(comma != nullptr ? comma - list : (ptrdiff_t)strlen(list));
    const char *rest = comma != nullptr ? comma + 1 : list + item->len;
    if (value != nullptr) {
        const char *eq = (const char *)memchr(item->ptr, '=', (size_t)item->len);
        if (eq != nullptr) {
            value->ptr = eq + 1;
            value->len = item->len - (int)(eq + 1 - item->ptr);
            item->len = (int)(eq - item->ptr);
        } else {
            value->ptr = nullptr;
            value->len = 0;
        }
    }
    return rest;
}

// A two-digit year of the old RFC 850 form: the latest year with those
// digits that is not more than 50 years ahead.
static int full_year_of(int two_digits) {
    int now = (int)(time(nullptr) / 31556952 + 1970);
    int year = now / 100 * 100 + two_digits;
    return year > now + 50 ? year - 100 : year;
}

// The date forms after the first four: "Sunday, 06-Nov-94 08:49:37 GMT"
// and asctime's "Sun Nov  6 08:49:37 1994".
static int scan_older_date_forms(const char *text, char month[4], int *day, int *year, int *hour,
                                 int *minute, int *second) {
    char weekday[16];
    if (sscanf(text, "%15[A-Za-z], %d-%3s-%d %d:%d:%d", weekday, day, month, year, hour, minute,
               second) == 7) {
        if (*year >= 0 && *year < 100) *year = full_year_of(*year);
        return 1;
    }
    return sscanf(text, "%15[A-Za-z] %3s %d %d:%d:%d %d", weekday, month, day, hour, minute, second,
                  year) == 7;
}

int64_t parse_http_date(const char *text) {
    char month[4] = "";
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(text, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
        sscanf(text, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
        sscanf(text, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) !=
            6 &&
        sscanf(text, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
        !scan_older_date_forms(text, month, &day, &year, &hour, &minute, &second)) {
        return 0;
    }
    if (year <= 1970) return 0;
    int m = 0;
    while (m < 12 && strcmp(month, month_names[m]) != 0) m++;
    if (m == 12) return 0;
    auto leaps = [](int64_t y) { return y / 4 - y / 100 + y / 400; };
    // 64-bit sums: nothing is range-checked, so huge fields must not overflow.
    int64_t days = ((int64_t)year - 1970) * 365 + (leaps(year - 1) - leaps(1969)) +
                   days_before_month[m] + ((int64_t)day - 1);
    bool leap_year = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (m >= 2 && leap_year) days++;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

long long read_signed_decimal(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    // Accumulated as a negative number, whose range is the larger one.
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        int digit = *text - '0';
        if (value < (LLONG_MIN + digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 - digit;
    }
    if (negative) return value;
    return value == LLONG_MIN ? LLONG_MAX : -value;
}

int parse_length_value(const char *text, int64_t *length) {
    // Blanks may stand around the number; anything else (a sign, a second
    // number, a digit too many) makes the framing of the body unknowable.
    while (*text == ' ' || *text == '\t') text++;
    if (*text < '0' || *text > '9') return -1;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        int digit = *text - '0';
        if (value > (INT64_MAX - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    while (*text == ' ' || *text == '\t') text++;
    if (*text != '\0') return -1;
    *length = value;
    return 0;
}

void escape_control_bytes(const char *src, char *dst, size_t dst_size) {
    if (dst_size == 0) return;
    size_t out = 0;
    for (; *src != '\0'; src++) {
        unsigned char c = (unsigned char)*src;
        bool control = c < 0x20 || c == 0x7f;
        size_t need = control ? 4 : 1;
        if (out + need >= dst_size) break;
        if (control) {
            dst[out++] = '\\';
            dst[out++] = 'x';
            dst[out++] = lower_hex[c >> 4];
            dst[out++] = lower_hex[c & 15];
        } else {
            dst[out++] = (char)c;
        }
    }
    dst[out] = '\0';
}

size_t html_escape(const char *src, char *dst, size_t dst_size) {
    if (dst_size == 0) return 0;
    size_t out = 0;
    for (; *src != '\0'; src++) {
        const char *entity = nullptr;
        switch (*src) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&#39;";
                break;
            default:
                break;
        }
        size_t need = entity != nullptr ? strlen(entity) : 1;
        if (out + need >= dst_size) break;
        if (entity != nullptr) {
            memcpy(dst + out, entity, need);
        } else {
            dst[out] = *src;
        }
        out += need;
    }
    dst[out] = '\0';
    return out;
}

void append_start(append_buffer *b, char *bytes, size_t size) {
    b->bytes = bytes;
    b->size = size;
    b->length = 0;
    b->full = 0;
    if (size > 0) bytes[0] = '\0';
}

void append_bytes(append_buffer *b, const void *bytes, size_t n) {
    if (b->full) return;
    if (n >= b->size - b->length) {
        b->full = 1;
        return;
    }
    memcpy(b->bytes + b->length, bytes, n);
    b->length += n;
    b->bytes[b->length] = '\0';
}

void append_text(append_buffer *b, const char *text) { append_bytes(b, text, strlen(text)); }

void grow_text(grown_text *text, size_t needed) {
    if (text->failed || text->capacity - text->length > needed) return;
    size_t capacity = text->capacity ? text->capacity * 2 : 4096;
    while (capacity - text->length <= needed) capacity *= 2;
    char *grown = static_cast<char *>(realloc(text->bytes, capacity));
    if (!grown) {
        text->failed = 1;
        return;
    }
    text->bytes = grown;
    text->capacity = capacity;
}

void grown_text_add(grown_text *text, const char *bytes, size_t n) {
    grow_text(text, n);
    if (text->failed) return;
    memcpy(text->bytes + text->length, bytes, n);
    text->length += n;
}

void grown_text_free(grown_text *text) {
    free(text->bytes);
    *text = grown_text{};
}

int plain_decimal(const char *text, const char *end, int limit) {
    if (text >= end || end - text > 9) return -1;
    int value = 0;
    for (const char *c = text; c < end; c++) {
        if (*c < '0' || *c > '9') return -1;
        value = value * 10 + (*c - '0');
    }
    return value <= limit ? value : -1;
}

namespace {

const char day_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The last second whose time may be counted out by hand: 9999-12-31
// 23:59:59, the last with a four-digit year.
const int64_t LAST_COUNTED_SECOND = 253402300799LL;

void put_digits(char *at, int value, int width) {
    for (int i = width - 1; i >= 0; i--, value /= 10) at[i] = (char)('0' + value % 10);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" from its parts.
void write_http_date(char out[64], int weekday, int day, int month, int year, int hour, int minute,
                     int second) {
    memcpy(out, day_names[weekday], 3);
    memcpy(out + 3, ", ", 2);
    put_digits(out + 5, day, 2);
    out[7] = ' ';
    memcpy(out + 8, month_names[month], 3);
    out[11] = ' ';
    put_digits(out + 12, year, 4);
    out[16] = ' ';
    put_digits(out + 17, hour, 2);
    out[19] = ':';
    put_digits(out + 20, minute, 2);
    out[22] = ':';
    put_digits(out + 23, second, 2);
    memcpy(out + 25, " GMT", 5);
}

// The calendar date of a day counted from 1970-01-01, in the proleptic
// Gregorian calendar, by counting whole 400-year eras from 0000-03-01.
void civil_date(int64_t days, int *year, int *month, int *day) {
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t day_of_era = z - era * 146097;
    int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t march_month = (5 * day_of_year + 2) / 153;  // 0 = March
    *day = (int)(day_of_year - (153 * march_month + 2) / 5 + 1);
    *month = (int)(march_month < 10 ? march_month + 2 : march_month - 10);  // 0 = January
    *year = (int)(year_of_era + era * 400 + (*month <= 1 ? 1 : 0));
}

}  // namespace

void format_http_date(int64_t time_value, char out[64]) {
    // Counted by hand: the C library's conversion takes a lock of the whole
    // process for each call, and every answer asks for two of them. Names
    // are written by hand so that the process locale cannot change them.
    if (time_value >= 0 && time_value <= LAST_COUNTED_SECOND) {
        int64_t days = time_value / 86400, rest = time_value % 86400;
        int year, month, day;
        civil_date(days, &year, &month, &day);
        write_http_date(out, (int)((days + 4) % 7), day, month, year, (int)(rest / 3600),
                        (int)(rest / 60 % 60), (int)(rest % 60));
        return;
    }
    struct tm parts;
    if (!platform_utc_time(time_value, &parts) || parts.tm_wday < 0 || parts.tm_wday > 6 ||
        parts.tm_mon < 0 || parts.tm_mon > 11) {
        out[0] = '\0';
        return;
    }
    snprintf(out, 64, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[parts.tm_wday],
             parts.tm_mday, month_names[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
             parts.tm_min, parts.tm_sec);
}

size_t cut_trailing_separators(char *path) {
    size_t length = strlen(path);
    while (length > 1 && platform_is_separator(path[length - 1])) path[--length] = '\0';
    return length;
}
