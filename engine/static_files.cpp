// Static file responses: dates, entity tags, the not-modified test, ranges,
// and the body sent in bounded memory.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "static_files.h"
#include "internal.h"
#include "answer_headers.h"
#include "file_access.h"
#include "file_types.h"
#include "live_reload.h"
#include "output.h"
#include "reload_script.h"
#include "socket_io.h"
#include "text.h"

// A client that takes no more of a file answer for this long gets the rest
// from the front.
enum { BODY_CHUNK_SIZE = 8192, SLOW_READER_WAIT_MS = 50 };

namespace {

const char day_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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

void format_etag(const file_info *info, char out[64]) {
    // A compressed copy has a tag of its own, never one of the file's: a
    // range of one must not be taken for a range of the other.
    if (info->coding != nullptr) {
        snprintf(out, 64, "\"%lx.%lld-%s\"", (unsigned long)info->modified, (long long)info->size,
                 info->coding);
    } else {
        snprintf(out, 64, "\"%lx.%lld\"", (unsigned long)info->modified, (long long)info->size);
    }
}

// The type of what the path names; a compressed copy ("page.html.br") has
// the type of the file it is a copy of.
static list_item content_type_of(const server_context *server, const char *path,
                                 const file_info *info) {
    const char *suffix = info->coding != nullptr ? strrchr(path, '.') : nullptr;
    if (suffix == nullptr) return mime_type_for_path(server, path);
    char original[QV_PATH_MAX];
    size_t length = (size_t)(suffix - path);
    if (length >= sizeof original) length = sizeof original - 1;
    memcpy(original, path, length);
    original[length] = '\0';
    return mime_type_for_path(server, original);
}

static int is_textual_type(list_item mime) {
    return (mime.len >= 3 && memcmp(mime.ptr, "app", 3) == 0) ||
           (mime.len >= 4 && memcmp(mime.ptr, "text", 4) == 0);
}

// How a file's answers may be cached under the policy in force.
enum cache_rule {
    CACHE_FREE,        // no cache lines; a current copy gets 304
    CACHE_NEVER,       // no-cache lines, Last-Modified = Date, never 304
    CACHE_REVALIDATE,  // "no-cache" only: real validators, a current copy gets 304
};

// Under the text-only policy, media keeps its real validators and is
// revalidated on every use: without any cache line a browser would take an
// image as fresh for a share of its age and show an edited one stale.
static cache_rule cache_rule_for(const server_context *server, list_item mime) {
    if (!server->no_cache) return CACHE_FREE;
    if (!server->no_cache_text_only || is_textual_type(mime)) return CACHE_NEVER;
    return CACHE_REVALIDATE;
}

// One element of an entity-tag list: whether it is weak, and its quoted
// text (or the lone "*"). 0 at the end of the list; an element that is
// neither gives an empty text and is skipped up to the next comma.
static int next_entity_tag(const char **cursor, int *weak, list_item *quoted) {
    const char *p = *cursor;
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    if (*p == '\0') return 0;
    *weak = strncmp(p, "W/", 2) == 0;
    if (*weak) p += 2;
    quoted->ptr = p;
    quoted->len = 0;
    const char *close = *p == '"' ? strchr(p + 1, '"') : nullptr;
    if (close != nullptr) {
        quoted->len = (int)(close - p + 1);
        p = close + 1;
    } else if (*p == '*' && !*weak) {
        const char *after = p + 1;
        while (*after == ' ' || *after == '\t') after++;
        if (*after == '\0' || *after == ',') quoted->len = 1;
    }
    while (*p != '\0' && *p != ',') p++;
    *cursor = p;
    return 1;
}

// Our own tags are strong, so a weak comparison ignores only the other
// side's W/; a strong one never matches a weak tag. Letter case is ignored,
// as the tag's hex digits may come back in either case.
static int tag_equals(int weak, list_item quoted, const char *tag, int strong) {
    if (strong && weak) return 0;
    return quoted.len == (int)strlen(tag) && ascii_ncasecmp(quoted.ptr, tag, quoted.len) == 0;
}

static int none_match_holds(const char *list, const char *tag) {
    int weak;
    list_item quoted;
    for (const char *p = list; next_entity_tag(&p, &weak, &quoted);) {
        if (quoted.len == 1 && quoted.ptr[0] == '*') return 1;
        if (tag_equals(weak, quoted, tag, 0)) return 1;
    }
    return 0;
}

static int requested_range(connection *conn, const file_info *info, long long *start,
                           long long *end);

// Whether the file's whole answer carries the live-reload script: an HTML
// file (not a compressed copy of one) while live reload is on.
static int page_gets_script(const server_context *server, list_item mime, const file_info *info) {
    return info->coding == nullptr && reload_script_goes_into(server, mime);
}

// Whether this answer carries the script: a range of the page is answered
// from the file as it is.
static int answer_gets_script(connection *conn, list_item mime, const file_info *info) {
    long long start, end;
    return page_gets_script(conn->server, mime, info) &&
           requested_range(conn, info, &start, &end) == 0;
}

// The tag of the bytes sent: with the script they are not the file's, so
// the tag says so (and the added length) and matches no copy of the file.
static void format_answer_etag(const file_info *info, int with_script, char out[64]) {
    if (!with_script) {
        format_etag(info, out);
        return;
    }
    snprintf(out, 64, "\"%lx.%lld+%d\"", (unsigned long)info->modified, (long long)info->size,
             (int)reload_script_tag_length);
}

int check_not_modified(connection *conn, const char *path, const file_info *info) {
    const char *since = find_header_value(&conn->request, "If-Modified-Since");
    const char *none_match = find_header_value(&conn->request, "If-None-Match");
    list_item mime = content_type_of(conn->server, path, info);
    char tag[64];
    format_answer_etag(info, answer_gets_script(conn, mime, info), tag);
    if (cache_rule_for(conn->server, mime) == CACHE_NEVER) return 0;
    // The tag, when sent, alone decides: the date cannot tell a file replaced
    // by an older one, or rewritten within the same second.
    if (none_match != nullptr) return none_match_holds(none_match, tag);
    return since != nullptr && parse_http_date(since) >= info->modified;
}

// Whether the copy that the client holds a part of is still the current
// one: an entity tag compared strongly, or a date exactly the file's time.
// Anything else means the rest of the range would belong to another file.
static int if_range_holds(const char *value, const file_info *info) {
    while (*value == ' ' || *value == '\t') value++;
    if (value[0] == '"' || strncmp(value, "W/", 2) == 0) {
        char tag[64];
        format_etag(info, tag);
        int weak;
        list_item quoted;
        const char *p = value;
        if (!next_entity_tag(&p, &weak, &quoted) || quoted.len == 0) return 0;
        // One tag and nothing after it: a list is no validator here.
        const char *rest = quoted.ptr + quoted.len;
        while (*rest == ' ' || *rest == '\t') rest++;
        return *rest == '\0' && tag_equals(weak, quoted, tag, 1);
    }
    return info->modified > 0 && parse_http_date(value) == info->modified;
}

// One signed decimal as scanf's %lld reads it (leading white space, a sign);
// out-of-range values saturate. 0 when no number is there.
static int read_range_number(const char **cursor, long long *out) {
    char *end = nullptr;
    long long value = strtoll(*cursor, &end, 10);
    if (end == *cursor) return 0;
    *out = value;
    *cursor = end;
    return 1;
}

int parse_range_header(const char *value, long long *start, long long *end) {
    static const char prefix[] = "bytes=";
    *start = 0;
    *end = 0;
    if (value == nullptr || ascii_ncasecmp(value, prefix, sizeof prefix - 1) != 0) return 0;
    const char *cursor = value + sizeof prefix - 1;
    if (!read_range_number(&cursor, start)) return 0;
    if (*cursor != '-') return 1;
    cursor++;
    return read_range_number(&cursor, end) ? 2 : 1;
}

// What the head of one file response says besides the fixed lines.
struct file_reply {
    int status;
    const char *reason;
    int64_t offset;
    int64_t length;
    char range_text[96];  // Content-Range value, empty for none: three 20-digit numbers
};

// The numbers of the Range header (their count) when the range is to be
// answered; 0 when the whole file is to be sent.
static int requested_range(connection *conn, const file_info *info, long long *start,
                           long long *end) {
    const char *header = find_header_value(&conn->request, "Range");
    *start = *end = 0;
    int count = header != nullptr ? parse_range_header(header, start, end) : 0;
    if (count < 1 || *start < 0 || *end < 0) return 0;
    const char *if_range = find_header_value(&conn->request, "If-Range");
    if (if_range != nullptr && !if_range_holds(if_range, info)) return 0;
    return count;
}

// Fills reply from the Range header; 0 when the range cannot be satisfied.
static int apply_range(connection *conn, const file_info *info, file_reply *reply) {
    long long start = 0, end = 0;
    int count = requested_range(conn, info, &start, &end);
    if (count == 0) return 1;
    if (start >= info->size || (count == 2 && end < start)) {
        reply->status = 416;
        reply->reason = "Range Not Satisfiable";
        reply->length = 0;
        snprintf(reply->range_text, sizeof reply->range_text, "bytes */%lld",
                 (long long)info->size);
        return 0;
    }
    int64_t last = info->size - 1;
    if (count == 2 && end < last) last = end;
    reply->status = 206;
    reply->reason = "Partial Content";
    reply->offset = start;
    reply->length = last - start + 1;
    snprintf(reply->range_text, sizeof reply->range_text, "bytes %lld-%lld/%lld", start,
             (long long)last, (long long)info->size);
    return 1;
}

static void send_file_head(connection *conn, list_item mime, const file_info *info,
                           const file_reply *reply, int with_script) {
    server_context *server = conn->server;
    if (mime.ptr == nullptr) mime.len = 0;
    char date[64], modified[64], tag[64];
    format_http_date((int64_t)time(nullptr), date);
    format_http_date(info->modified, modified);
    format_answer_etag(info, with_script, tag);
    cache_rule rule = cache_rule_for(server, mime);
    if (rule == CACHE_NEVER) memcpy(modified, date, sizeof date);
    conn->response_status = reply->status;
    response_head head;
    start_response_head(&head, reply->status, reply->reason);
    add_head_line(&head, "Date: %s", date);
    add_head_line(&head, "Last-Modified: %s", modified);
    add_head_line(&head, "Etag: %s", tag);
    if (rule == CACHE_NEVER) {
        add_head_line(&head, "Cache-Control: no-cache, must-revalidate");
        add_head_line(&head, "Pragma: no-cache");
    } else if (rule == CACHE_REVALIDATE) {
        add_head_line(&head, "Cache-Control: no-cache");
    }
    add_cors_line(conn, &head);
    add_head_line(&head, "Content-Type: %.*s", mime.len, mime.ptr != nullptr ? mime.ptr : "");
    if (info->coding != nullptr) add_head_line(&head, "Content-Encoding: %s", info->coding);
    add_length_line(&head, reply->length);
    add_head_line(&head, "Connection: %s", connection_header_value(conn));
    // Ranges of the answer with the script are not served (a range is sent
    // from the file itself), so none are offered for it.
    add_head_line(&head, "Accept-Ranges: %s", with_script ? "none" : "bytes");
    if (reply->range_text[0] != '\0') add_head_line(&head, "Content-Range: %s", reply->range_text);
    if (info->varies) add_head_line(&head, "Vary: Accept-Encoding");
    send_response_head(conn, &head);
}

static void send_stream_range(connection *conn, file_info *info, int64_t offset, int64_t length,
                              int may_hand_over);

// A page that gets the script is read whole before its head is written
// (up to this size), so that the length sent is that of the bytes read: a
// page rewritten while it is served (which live reload makes likely) then
// arrives whole as it was read, never shorter than its head says.
enum { PAGE_READ_WHOLE_LIMIT = 4 << 20 };

// The file's bytes from its start, or null when it is longer than the limit
// (or cannot be read); the count in *length.
static char *read_whole_page(qv_file *file, int64_t *length) {
    size_t room = 64 * 1024, used = 0;
    char *page = static_cast<char *>(malloc(room));
    while (page != nullptr) {
        long got;
        while (used < room && (got = platform_read_file(file, (int64_t)used, page + used,
                                                        (long)(room - used))) > 0)
            used += (size_t)got;
        if (used < room) break;  // the end, or an error: what was read stands
        if (room > PAGE_READ_WHOLE_LIMIT) {
            free(page);
            return nullptr;
        }
        char *grown = static_cast<char *>(realloc(page, room * 2));
        if (grown == nullptr) free(page);
        page = grown;
        room *= 2;
    }
    *length = (int64_t)used;
    return page;
}

// The file with the script's tag before its last </body> (or at its end).
static void send_with_script(connection *conn, file_info *info) {
    int64_t at = info->memory != nullptr
                     ? (int64_t)script_insertion_offset(info->memory, (size_t)info->size)
                     : file_script_insertion_offset(info->file, info->size);
    send_stream_range(conn, info, 0, at, 0);
    send_body(conn, reload_script_tag, (int64_t)reload_script_tag_length);
    send_file_range(conn, info, at, info->size - at);
}

void serve_static_file(connection *conn, const char *path, file_info *info) {
    file_reply reply;
    reply.status = 200;
    reply.reason = "OK";
    reply.offset = 0;
    reply.length = info->size;
    reply.range_text[0] = '\0';
    conn->response_status = 200;
    if (!open_file_to_send(conn, path, info)) {
        send_error_page(conn, 500, "Internal Server Error", "fopen(%s): %s", path,
                        platform_error_text());
        return;
    }
    if (info->memory != nullptr) reply.length = info->size;
    int satisfiable = apply_range(conn, info, &reply);
    list_item mime = content_type_of(conn->server, path, info);
    // Status 200 here means apply_range found no range to answer.
    int with_script = reply.status == 200 && page_gets_script(conn->server, mime, info);
    char *page = nullptr;
    if (with_script && info->memory == nullptr && info->size <= PAGE_READ_WHOLE_LIMIT) {
        int64_t length = 0;
        page = read_whole_page(info->file, &length);
        if (page != nullptr) {
            info->memory = page;
            info->size = length;
        }
    }
    if (with_script) reply.length = info->size + (int64_t)reload_script_tag_length;
    send_file_head(conn, mime, info, &reply, with_script);
    const char *method = conn->request.method;
    if (satisfiable && (method == nullptr || strcmp(method, "HEAD") != 0)) {
        if (with_script)
            send_with_script(conn, info);
        else
            send_file_range(conn, info, reply.offset, reply.length);
    }
    // A file whose rest the front sends is the front's to close.
    if (info->file != nullptr && info->file != conn->rest_file) platform_close_file(info->file);
    info->file = nullptr;
    if (page != nullptr) {
        info->memory = nullptr;
        free(page);
    }
}

// Zero-copy send of the file's bytes [*offset, *offset + *length) straight to
// the socket; advances both by what went out. Returns 1 when the body is
// finished, 0 when the copy loop is to go on from the new offset. When the
// client does not take the next bytes within a short wait, the front sends
// the rest: a worker is not held by a client that reads slowly.
static int send_file_direct(connection *conn, qv_file *file, int64_t *offset, int64_t *length) {
    // After spooled bytes, the file's must follow them into the spool.
    if (conn->tls_session != nullptr || conn->rate_limit > 0 || conn->spool != nullptr) return 0;
    for (;;) {
        int64_t before = *length;
        int finished = platform_send_file(conn->peer.sock, file, offset, length);
        count_body_bytes(conn, before - *length);
        if (finished >= 0) return finished;
        // A front hands the rest to itself at once.
        int ready = conn->on_front ? 0 : wait_for_socket(conn, 1, SLOW_READER_WAIT_MS);
        if (ready > 0) continue;
        if (ready < 0 || conn->server->stop_flag.load() != 0) return 1;
        // Counted as sent: the access record is written before the front
        // has sent it.
        conn->rest_file = file;
        conn->rest_offset = *offset;
        conn->rest_length = *length;
        count_body_bytes(conn, *length);
        *length = 0;
        return 1;
    }
}

static void send_memory_range(connection *conn, const file_info *info, int64_t offset,
                              int64_t length) {
    if (info->size <= 0 || offset < 0 || offset >= info->size) return;
    int64_t available = info->size - offset;
    conn_write(conn, info->memory + offset, length < available ? length : available);
}

// With may_hand_over 0 every byte goes out before this returns: what the
// caller sends next must follow these bytes.
static void send_stream_range(connection *conn, file_info *info, int64_t offset, int64_t length,
                              int may_hand_over) {
    if (length <= 0) return;
    if (info->memory != nullptr) {
        send_memory_range(conn, info, offset, length);
        return;
    }
    if (info->file == nullptr || offset < 0) return;
    if (may_hand_over && send_file_direct(conn, info->file, &offset, &length)) return;
    char buffer[BODY_CHUNK_SIZE];
    while (length > 0) {
        long want = length < BODY_CHUNK_SIZE ? (long)length : (long)BODY_CHUNK_SIZE;
        long got = platform_read_file(info->file, offset, buffer, want);
        if (got <= 0) break;
        int written = conn_write(conn, buffer, (int64_t)got);
        // A chunk that did not go out whole is not counted: the client is gone.
        if (written < (int)got) break;
        count_body_bytes(conn, written);
        offset += written;
        length -= written;
    }
}

void send_file_range(connection *conn, file_info *info, int64_t offset, int64_t length) {
    send_stream_range(conn, info, offset, length, 1);
}
