// Static file responses: dates, entity tags, the not-modified test, ranges,
// and the body sent in bounded memory.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "serve/static_files.h"
#include "core/internal.h"
#include "http/byte_ranges.h"
#include "http/answer_headers.h"
#include "core/file_access.h"
#include "http/file_types.h"
#include "serve/page_tag.h"
#include "http/output.h"
#include "net/socket_io.h"
#include "core/text.h"

// A client that takes no more of a file answer for this long gets the rest
// from the front.
enum { BODY_CHUNK_SIZE = 8192, SLOW_READER_WAIT_MS = 50 };

// The modification time to the nanosecond (where the file system keeps it)
// and the size: a save of the same length within the same second still
// changes the tag, and an unchanged file keeps it across restarts. `mark`
// tells apart answers that are not the file's bytes as they are.
static void format_tag_with(const file_info *info, const char *mark, char out[64]) {
    snprintf(out, 64, "\"%llx.%lx.%lld%s\"", (unsigned long long)info->modified,
             (unsigned long)info->modified_ns, (long long)info->size, mark);
}

void format_etag(const file_info *info, char out[64]) {
    // A compressed copy has a tag of its own, never one of the file's: a
    // range of one must not be taken for a range of the other.
    char mark[24] = "";
    if (info->coding != nullptr) snprintf(mark, sizeof mark, "-%s", info->coding);
    format_tag_with(info, mark, out);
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

// glTF models (JSON, or JSON with its buffers) were served as text/plain
// before they had types of their own, and keep the policy they had.
static int is_textual_type(list_item mime) {
    return (mime.len >= 3 && memcmp(mime.ptr, "app", 3) == 0) ||
           (mime.len >= 4 && memcmp(mime.ptr, "text", 4) == 0) ||
           (mime.len >= 10 && memcmp(mime.ptr, "model/gltf", 10) == 0);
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

int tag_list_holds(const char *list, const char *tag, int strong) {
    int weak;
    list_item quoted;
    for (const char *p = list; next_entity_tag(&p, &weak, &quoted);) {
        if (quoted.len == 1 && quoted.ptr[0] == '*') return 1;
        if (tag_equals(weak, quoted, tag, strong)) return 1;
    }
    return 0;
}

static int none_match_holds(const char *list, const char *tag) {
    return tag_list_holds(list, tag, 0);
}

static int requested_ranges(connection *conn, const file_info *info,
                            byte_range parts[MAX_RANGE_SPECS]);

// Whether a count from requested_ranges has the answer be about ranges
// (206 or 416) rather than the whole file.
static int ranges_answered(int count) {
    return count < 0 || (count > 0 && count <= MAX_RANGE_PARTS);
}

// Whether the file's whole answer carries the live-reload script: an HTML
// file (not a compressed copy of one) while live reload is on.
static int page_gets_script(const server_context *server, list_item mime, const file_info *info) {
    return info->coding == nullptr && page_tag_goes_into(server, mime);
}

// Whether this answer carries the script: a range of the page is answered
// from the file as it is.
static int answer_gets_script(connection *conn, list_item mime, const file_info *info) {
    byte_range parts[MAX_RANGE_SPECS];
    return page_gets_script(conn->server, mime, info) &&
           !ranges_answered(requested_ranges(conn, info, parts));
}

// The tag of the bytes sent: with the script they are not the file's, so
// the tag says so (and the added length) and matches no copy of the file.
static void format_answer_etag(const server_context *server, const file_info *info, int with_script,
                               char out[64]) {
    if (!with_script) {
        format_etag(info, out);
        return;
    }
    char mark[24];
    snprintf(mark, sizeof mark, "+%d", (int)server->page_tag.tag_length);
    format_tag_with(info, mark, out);
}

int check_not_modified(connection *conn, const char *path, const file_info *info) {
    const char *since = find_header_value(&conn->request, "If-Modified-Since");
    const char *none_match = find_header_value(&conn->request, "If-None-Match");
    list_item mime = content_type_of(conn->server, path, info);
    char tag[64];
    format_answer_etag(conn->server, info, answer_gets_script(conn, mime, info), tag);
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

// What the head of one file response says besides the fixed lines.
struct file_reply {
    int status;
    const char *reason;
    int64_t offset;
    int64_t length;
    char range_text[96];  // Content-Range value, empty for none: three 20-digit numbers
    // Several ranges go out as the parts of a multipart/byteranges body.
    int part_count;
    char boundary[24];
    byte_range parts[MAX_RANGE_SPECS];
};

static void start_reply(file_reply *reply, int status, const char *reason, int64_t length) {
    reply->status = status;
    reply->reason = reason;
    reply->offset = 0;
    reply->length = length;
    reply->range_text[0] = '\0';
    reply->part_count = 0;
    reply->boundary[0] = '\0';
}

// The parts the Range header asks for (see parse_byte_ranges). Only a GET
// is answered in ranges: a HEAD is answered as the GET without a Range.
static int requested_ranges(connection *conn, const file_info *info,
                            byte_range parts[MAX_RANGE_SPECS]) {
    const char *header = find_header_value(&conn->request, "Range");
    const char *method = conn->request.method;
    if (header == nullptr || method == nullptr || strcmp(method, "GET") != 0) return 0;
    int count = parse_byte_ranges(header, info->size, parts);
    if (count == 0) return 0;
    const char *if_range = find_header_value(&conn->request, "If-Range");
    if (if_range != nullptr && !if_range_holds(if_range, info)) return 0;
    return count;
}

// The head of part `i` of a multipart answer, as snprintf writes it.
static int format_part_head(char *out, size_t size, const file_reply *reply, list_item mime,
                            int64_t file_size, int i) {
    const byte_range &part = reply->parts[i];
    return snprintf(out, size,
                    "\r\n--%s\r\nContent-Type: %.*s\r\nContent-Range: bytes %lld-%lld/%lld\r\n\r\n",
                    reply->boundary, mime.len, mime.ptr != nullptr ? mime.ptr : "",
                    (long long)part.first, (long long)part.last, (long long)file_size);
}

static int format_closing_line(char *out, size_t size, const file_reply *reply) {
    return snprintf(out, size, "\r\n--%s--\r\n", reply->boundary);
}

// A boundary no file is likely to hold: a different one for every answer.
static void choose_boundary(file_reply *reply, const file_info *info) {
    static std::atomic<uint64_t> answers{0};
    uint64_t x = (uint64_t)platform_monotonic_ms() * 0x9e3779b97f4a7c15ULL ^
                 answers.fetch_add(1, std::memory_order_relaxed) ^
                 (uint64_t)info->modified_ns << 20 ^ (uint64_t)info->size;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    snprintf(reply->boundary, sizeof reply->boundary, "qv%016llx", (unsigned long long)x);
}

static void set_multipart(file_reply *reply, const file_info *info, list_item mime, int count) {
    reply->status = 206;
    reply->reason = "Partial Content";
    reply->part_count = count;
    choose_boundary(reply, info);
    int64_t length = format_closing_line(nullptr, 0, reply);
    for (int i = 0; i < count; i++) {
        length += format_part_head(nullptr, 0, reply, mime, info->size, i);
        length += reply->parts[i].last - reply->parts[i].first + 1;
    }
    reply->length = length;
}

// Fills reply from the Range header; 0 when no range can be satisfied.
static int apply_ranges(connection *conn, const file_info *info, list_item mime,
                        file_reply *reply) {
    int count = requested_ranges(conn, info, reply->parts);
    if (!ranges_answered(count)) return 1;
    if (count < 0) {
        start_reply(reply, 416, "Range Not Satisfiable", 0);
        snprintf(reply->range_text, sizeof reply->range_text, "bytes */%lld",
                 (long long)info->size);
        return 0;
    }
    // The parts of a compressed copy would need its coding in each part's
    // head, where clients do not look for it: the copy goes out whole.
    if (count > 1 && info->coding != nullptr) return 1;
    if (count > 1) {
        set_multipart(reply, info, mime, count);
        return 1;
    }
    const byte_range &part = reply->parts[0];
    reply->status = 206;
    reply->reason = "Partial Content";
    reply->offset = part.first;
    reply->length = part.last - part.first + 1;
    snprintf(reply->range_text, sizeof reply->range_text, "bytes %lld-%lld/%lld",
             (long long)part.first, (long long)part.last, (long long)info->size);
    return 1;
}

static void add_content_lines(connection *conn, response_head *head, list_item mime,
                              const file_info *info, const file_reply *reply, int with_script) {
    if (reply->part_count > 1)
        add_head_line(head, "Content-Type: multipart/byteranges; boundary=%s", reply->boundary);
    else
        add_head_line(head, "Content-Type: %.*s", mime.len, mime.ptr != nullptr ? mime.ptr : "");
    if (info->coding != nullptr) add_head_line(head, "Content-Encoding: %s", info->coding);
    add_length_line(head, reply->length);
    add_head_line(head, "Connection: %s", connection_header_value(conn));
    // Ranges of the answer with the script are not served (a range is sent
    // from the file itself), so none are offered for it.
    add_head_line(head, "Accept-Ranges: %s", with_script ? "none" : "bytes");
    if (reply->range_text[0] != '\0') add_head_line(head, "Content-Range: %s", reply->range_text);
}

static void send_file_head(connection *conn, list_item mime, const file_info *info,
                           const file_reply *reply, int with_script) {
    server_context *server = conn->server;
    if (mime.ptr == nullptr) mime.len = 0;
    char modified[64], tag[64];
    format_answer_etag(conn->server, info, with_script, tag);
    cache_rule rule = cache_rule_for(server, mime);
    conn->response_status = reply->status;
    response_head head;
    start_response_head(&head, reply->status, reply->reason);
    if (rule == CACHE_NEVER)
        bounded_copy(modified, sizeof modified, head.date);
    else
        format_http_date(info->modified, modified);
    add_head_line(&head, "Last-Modified: %s", modified);
    add_head_line(&head, "Etag: %s", tag);
    if (rule == CACHE_NEVER) {
        add_head_line(&head, "Cache-Control: no-cache, must-revalidate");
        add_head_line(&head, "Pragma: no-cache");
    } else if (rule == CACHE_REVALIDATE) {
        add_head_line(&head, "Cache-Control: no-cache");
    }
    add_cors_line(conn, &head);
    // A 304 carries the validators and cache lines of the answer it stands
    // for and nothing that describes a body: the client keeps its own copy's.
    if (reply->status != 304)
        add_content_lines(conn, &head, mime, info, reply, with_script);
    else
        add_head_line(&head, "Connection: %s", connection_header_value(conn));
    if (info->varies) add_head_line(&head, "Vary: Accept-Encoding");
    send_response_head(conn, &head);
}

void send_not_modified(connection *conn, const char *path, const file_info *info) {
    list_item mime = content_type_of(conn->server, path, info);
    file_reply reply;
    start_reply(&reply, 304, "Not Modified", 0);
    send_file_head(conn, mime, info, &reply, answer_gets_script(conn, mime, info));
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
    send_body(conn, conn->server->page_tag.tag, (int64_t)conn->server->page_tag.tag_length);
    send_file_range(conn, info, at, info->size - at);
}

// Each part with its head, then the closing line; every byte goes out
// before the next part's head.
static void send_parts(connection *conn, file_info *info, list_item mime, const file_reply *reply) {
    char text[512];
    for (int i = 0; i < reply->part_count; i++) {
        int n = format_part_head(text, sizeof text, reply, mime, info->size, i);
        if (n >= (int)sizeof text) {
            // A long type from extra_mime_types.
            char *long_text = static_cast<char *>(malloc((size_t)n + 1));
            if (long_text == nullptr) return;
            format_part_head(long_text, (size_t)n + 1, reply, mime, info->size, i);
            send_body(conn, long_text, n);
            free(long_text);
        } else if (n > 0) {
            send_body(conn, text, n);
        }
        const byte_range &part = reply->parts[i];
        send_stream_range(conn, info, part.first, part.last - part.first + 1, 0);
    }
    int n = format_closing_line(text, sizeof text, reply);
    send_body(conn, text, n);
}

void serve_static_file(connection *conn, const char *path, file_info *info) {
    file_reply reply;
    start_reply(&reply, 200, "OK", info->size);
    conn->response_status = 200;
    if (!open_file_to_send(conn, path, info)) {
        send_error_page(conn, 500, "Internal Server Error", "fopen(%s): %s", path,
                        platform_error_text());
        return;
    }
    if (info->memory != nullptr) reply.length = info->size;
    list_item mime = content_type_of(conn->server, path, info);
    if (mime.ptr == nullptr) mime.len = 0;
    int satisfiable = apply_ranges(conn, info, mime, &reply);
    // Status 200 here means apply_ranges found no range to answer.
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
    if (with_script) reply.length = info->size + (int64_t)conn->server->page_tag.tag_length;
    send_file_head(conn, mime, info, &reply, with_script);
    const char *method = conn->request.method;
    if (satisfiable && (method == nullptr || strcmp(method, "HEAD") != 0)) {
        if (with_script)
            send_with_script(conn, info);
        else if (reply.part_count > 1)
            send_parts(conn, info, mime, &reply);
        else
            send_file_range(conn, info, reply.offset, reply.length);
    }
    // A file whose rest the front sends is the front's to close.
    if (info->file != nullptr && !(conn->link && info->file == conn->link->file))
        platform_close_file(info->file);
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
    if (conn->tls_session != nullptr || conn->rate_limit > 0 || conn->memory ||
        conn->spool != nullptr)
        return 0;
    for (;;) {
        int64_t before = *length;
        int finished = platform_send_file(conn->peer.sock, file, offset, length);
        count_body_bytes(conn, before - *length);
        if (finished >= 0) return finished;
        // A front hands the rest to itself at once.
        int ready = conn->on_front ? 0 : wait_for_socket(conn, 1, SLOW_READER_WAIT_MS);
        if (ready > 0) continue;
        if (ready < 0 || conn->server->stop_flag.load() != 0) return 1;
        // With no connection record to leave the rest in, it goes out as
        // any write does.
        if (!conn->link) return 0;
        // Counted as sent: the access record is written before the front
        // has sent it.
        conn->link->file = file;
        conn->link->offset = *offset;
        conn->link->left = *length;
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
