// Byte-string routines that any file and any thread may use.
#ifndef QV_TEXT_H
#define QV_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "platform.h"
#include "qorvex_engine.h"

// One item of a comma-separated option value: a slice, not terminated.
struct list_item {
    const char *ptr;
    int len;
};

// Only ASCII letters fold: bytes from 128 up belong to UTF-8 names and must
// compare as they are.
inline int ascii_fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// The bytes of an HTTP token (a method, a field name): letters, digits and
// !#$%&'*+-.^_`|~; a table, since request heads are checked byte by byte.
struct byte_set {
    unsigned char has[256];
};
extern const byte_set token_bytes;
inline int is_token_byte(char c) { return token_bytes.has[(unsigned char)c]; }
int ascii_casecmp(const char *a, const char *b);
int ascii_ncasecmp(const char *a, const char *b, size_t n);
// Copies `n` bytes and the terminator with ASCII letters folded as the two
// above fold them: strcmp on two such copies orders as ascii_casecmp does.
void ascii_fold_copy(const char *in, size_t n, char *out);
void bounded_copy(char *dst, size_t size, const char *src);
char *split_token(char **cursor, const char *delimiters, const char *separators, char escape);
const char *find_header_value(const request_record *request, const char *name);
// How many subject bytes the pattern matches from the subject's start, or
// -1: '?' any byte, '*' any bytes up to a '/', "**" any bytes, '$' the end,
// '|' between alternatives. Time grows with pattern length times subject
// length, however many stars the pattern holds.
int pattern_match_length(const char *pattern, int len, const char *subject);
// The same with letter case folded and/or backslash taken as '/'.
enum { PATTERN_FOLD_CASE = 1, PATTERN_BACKSLASH_IS_SLASH = 2 };
int pattern_match_length_with(const char *pattern, int len, const char *subject, int flags);
// For a pattern against a path or a request path: names compared as the
// file system compares them, so every spelling of a name meets the pattern.
enum {
    FILE_NAME_PATTERN_FLAGS = (QV_NAMES_IGNORE_CASE ? PATTERN_FOLD_CASE : 0) |
                              (QV_PATH_SEPARATOR == '\\' ? PATTERN_BACKSLASH_IS_SLASH : 0)
};
int path_pattern_match_length(const char *pattern, int len, const char *subject);
// 1 when the first `length` bytes of path are the prefix, compared as
// path_pattern_match_length compares names.
int path_has_prefix(const char *path, const char *prefix, size_t length);
// 1 when the `length` bytes at name are all of `wanted`, compared as
// path_has_prefix compares them.
int path_name_is(const char *name, size_t length, const char *wanted);
int decode_url_escapes(const char *src, int src_len, char *dst, int dst_size, int plus_as_space);
void encode_url_escapes(const char *src, char *dst, size_t dst_size);
const char *next_list_item(const char *list, list_item *item, list_item *value);
int64_t parse_http_date(const char *text);
void format_http_date(int64_t time, char out[64]);
long long read_signed_decimal(const char *text);  // atoi rules, 64 bits
// A body length: digits, blanks around them allowed, within 64 bits. 0 with
// *length set, or -1 (and *length untouched) for anything else.
int parse_length_value(const char *text, int64_t *length);
// HTML-escapes & < > " ' into dst; always terminates dst; returns length.
size_t html_escape(const char *src, char *dst, size_t dst_size);

// Text on the heap that doubles its room as it grows; `failed` once memory
// ran out, after which nothing more is added.
struct grown_text {
    char *bytes;
    size_t length;
    size_t capacity;
    int failed;
};
// Room for `needed` more bytes and a terminator, unless that fails.
void grow_text(grown_text *text, size_t needed);
void grown_text_add(grown_text *text, const char *bytes, size_t n);
void grown_text_free(grown_text *text);

// Appends into a fixed buffer and keeps it terminated. Once something does
// not fit, `full` stays set and nothing more is added, so a cut text is
// never taken for a whole one (the caller may fall back to a checkpoint by
// setting `length` and the terminator).
struct append_buffer {
    char *bytes;
    size_t size;  // including the terminator
    size_t length;
    int full;
};
// An empty buffer over bytes; terminated when size allows.
void append_start(append_buffer *b, char *bytes, size_t size);
void append_bytes(append_buffer *b, const void *bytes, size_t n);
void append_text(append_buffer *b, const char *text);

// Cuts the separators that end the path ("dir/" names dir), but never a
// lone first one; returns the length left.
size_t cut_trailing_separators(char *path);

#endif
