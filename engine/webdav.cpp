// Writing through the server: PUT stores a request body as a file, DELETE
// removes one, and PROPFIND describes a resource and its visible children.
//
// A whole-body PUT never writes into the target itself. The body goes into a
// hidden temporary file beside it, which replaces the target only once every
// declared byte has arrived and been written, so an upload that is cut
// off, fails or races another upload never leaves a half-written file.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "internal.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

enum { BODY_CHUNK = 8192, ERROR_TEXT_SIZE = 256, TEMP_NAME_PART = 64, TEMP_ATTEMPTS = 16 };

// Larger PROPFIND bodies are not examined (and, as before, not read).
const int64_t PROPFIND_BODY_LIMIT = 65536;

const char PASSWORD_FILE_PATTERN[] = "**.htpasswd$";

void copy_error_text(char out[ERROR_TEXT_SIZE]) {
    bounded_copy(out, ERROR_TEXT_SIZE, platform_error_text());
}

// Password files decide who may write; letting a writer replace one would let
// it hand out write access. The suffix test ignores case because the file
// systems of macOS and Windows do.
int names_password_file(const char *path) {
    if (pattern_match_length(PASSWORD_FILE_PATTERN, (int)(sizeof PASSWORD_FILE_PATTERN - 1), path) >
        0)
        return 1;
    size_t len = strlen(path);
    const size_t suffix = sizeof ".htpasswd" - 1;
    return len >= suffix && ascii_casecmp(path + len - suffix, ".htpasswd") == 0;
}

// A body that is neither read nor wholly buffered would be taken for the next
// request on a kept connection (a buffered one is dropped with the head).
void close_if_body_unread(connection *conn) {
    if (conn->body_length < 0) {
        conn->close_after = 1;
        return;
    }
    if (conn->consumed_content >= conn->body_length) return;
    if ((int64_t)conn->data_len - conn->request_len < conn->body_length) conn->close_after = 1;
}

int refuse_password_file(connection *conn, const char *path) {
    if (!names_password_file(path)) return 0;
    close_if_body_unread(conn);
    send_error_page(conn, 403, "Forbidden", "%s", "");
    return 1;
}

void send_put_success(connection *conn) {
    // The line carries no length, so only the close marks its end.
    conn->close_after = 1;
    conn_printf(conn, "HTTP/1.1 %d OK\r\n\r\n", conn->response_status);
}

void send_open_failure(connection *conn, const char *path, const char *error) {
    close_if_body_unread(conn);
    send_error_page(conn, 500, "Internal Server Error", "fopen(%s): %s", path, error);
}

int is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

int seek_to(FILE *file, long long offset) {
#ifdef _WIN32
    return _fseeki64(file, offset, SEEK_SET);
#else
    return fseeko(file, (off_t)offset, SEEK_SET);
#endif
}

int replace_file(const char *from, const char *to) {
#ifdef _WIN32
    wchar_t wide_from[QV_PATH_MAX], wide_to[QV_PATH_MAX];
    if (!MultiByteToWideChar(CP_UTF8, 0, from, -1, wide_from, QV_PATH_MAX) ||
        !MultiByteToWideChar(CP_UTF8, 0, to, -1, wide_to, QV_PATH_MAX)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = EACCES;
    return -1;
#else
    return rename(from, to) == 0 ? 0 : -1;
#endif
}

// Uploads through a symbolic link change the file it points at, as writing
// into the link would, instead of replacing the link by a plain file.
void resolve_link(const char *path, char target[QV_PATH_MAX]) {
    bounded_copy(target, QV_PATH_MAX, path);
#ifndef _WIN32
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return;
    char *real = realpath(path, nullptr);
    if (real && strlen(real) < QV_PATH_MAX) bounded_copy(target, QV_PATH_MAX, real);
    free(real);
#endif
}

// The replacement keeps the permission bits of the file it replaces, so an
// upload does not make a private file readable or drop an execute bit.
void keep_permissions(FILE *temp, const char *target) {
#ifndef _WIN32
    struct stat st;
    if (stat(target, &st) == 0) fchmod(fileno(temp), st.st_mode & 07777);
#else
    (void)temp;
    (void)target;
#endif
}

unsigned long long temp_name_seed(const connection *conn) {
    static std::atomic<unsigned long long> sequence{0};
    unsigned long long x =
        (unsigned long long)std::chrono::steady_clock::now().time_since_epoch().count();
    x ^= (unsigned long long)(uintptr_t)conn << 16;
    x ^= sequence.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
    x ^= (unsigned long long)time(nullptr) << 32;
    // Mix the bits so that neighbouring seeds give unrelated names.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// Length of at most `limit` bytes of name that does not end inside a UTF-8
// sequence, so the Windows build can still convert the temporary name.
size_t utf8_prefix_length(const char *name, size_t limit) {
    size_t len = strlen(name);
    if (len <= limit) return len;
    len = limit;
    while (len > 0 && ((unsigned char)name[len] & 0xC0) == 0x80) len--;
    return len;
}

// Creates ".<name>.qvput-<random>" beside the target, exclusively so that
// no other upload can share it. Null with errno set when that fails.
FILE *create_temp_file(connection *conn, const char *target, char temp[QV_PATH_MAX]) {
    size_t folder_len = strlen(target);
    while (folder_len > 0 && !is_separator(target[folder_len - 1])) folder_len--;
    const char *name = target + folder_len;
    size_t name_len = utf8_prefix_length(name, TEMP_NAME_PART);
    const size_t decoration = sizeof "..qvput-" - 1 + 16;  // dots, tag and random digits
    if (folder_len + name_len + decoration >= QV_PATH_MAX) name_len = 0;  // deep paths: short name
    if (folder_len + name_len + decoration >= QV_PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; attempt++) {
        snprintf(temp, QV_PATH_MAX, "%.*s.%.*s.qvput-%016llx", (int)folder_len, target,
                 (int)name_len, name, temp_name_seed(conn));
        FILE *file = platform_fopen(temp, "wbx");
        if (file) return file;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

// Flushes and closes; 0 only when every buffered byte reached the file.
int finish_file(FILE *file) {
    int failed = fflush(file) != 0 || ferror(file);
    if (fclose(file) != 0) failed = 1;
    return failed ? -1 : 0;
}

void send_incomplete(connection *conn) {
    conn->close_after = 1;
    send_error_page(conn, 577, "Internal Server Error", "%s", "");
}

void put_whole_body(connection *conn, const char *path, const file_info *info) {
    char target[QV_PATH_MAX], temp[QV_PATH_MAX], error[ERROR_TEXT_SIZE];
    resolve_link(path, target);
    if (info->modified != 0) {
        // Replacing would succeed even where the file itself may not be
        // written; only a file that opens for writing is replaced.
        FILE *probe = platform_fopen(target, "rb+");
        if (!probe) {
            copy_error_text(error);
            send_open_failure(conn, path, error);
            return;
        }
        fclose(probe);
    }
    FILE *file = create_temp_file(conn, target, temp);
    if (!file) {
        copy_error_text(error);
        send_open_failure(conn, path, error);
        return;
    }
    platform_mark_cloexec(file);
    keep_permissions(file, target);
    if (!forward_body_data(conn, file)) {
        fclose(file);
        platform_remove(temp);
        return;
    }
    if (finish_file(file) != 0) {
        platform_remove(temp);
        send_incomplete(conn);
        return;
    }
    if (replace_file(temp, target) != 0) {
        copy_error_text(error);
        platform_remove(temp);
        send_error_page(conn, 500, "Internal Server Error", "rename(%s): %s", path, error);
        return;
    }
    send_put_success(conn);
}

void send_seek_failure(connection *conn, const char *path) {
    char error[ERROR_TEXT_SIZE];
    copy_error_text(error);
    close_if_body_unread(conn);
    send_error_page(conn, 500, "Internal Server Error", "fseek(%s): %s", path, error);
}

// A ranged upload changes part of the file in place and keeps the rest.
void put_range(connection *conn, const char *path, long long start) {
    if (start < 0) {
        // Checked before anything is created: such a start cannot be reached.
        errno = EINVAL;
        send_seek_failure(conn, path);
        return;
    }
    file_info file = {};
    if (!open_file_content(conn, path, "rb+", &file) && errno == ENOENT)
        open_file_content(conn, path, "wb+", &file);
    if (!file.stream) {
        char error[ERROR_TEXT_SIZE];
        if (file.memory) errno = EACCES;
        copy_error_text(error);
        send_open_failure(conn, path, error);
        return;
    }
    platform_mark_cloexec(file.stream);
    if (seek_to(file.stream, start) != 0) {
        send_seek_failure(conn, path);
        fclose(file.stream);
        return;
    }
    conn->response_status = 206;
    if (!forward_body_data(conn, file.stream)) {
        fclose(file.stream);
        return;
    }
    if (finish_file(file.stream) != 0) {
        send_incomplete(conn);
        return;
    }
    send_put_success(conn);
}

// Moves the declared body from the connection into a sink: first what came
// with the head, then the rest from the socket. 1 when all of it arrived and
// the sink took every byte; nothing is sent otherwise.
typedef int (*body_sink)(void *sink, const char *bytes, size_t count);

int take_body(connection *conn, body_sink sink, void *data) {
    const char *expect = find_header_value(&conn->request, "Expect");
    if (expect && ascii_casecmp(expect, "100-continue") == 0)
        conn_printf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");

    int failed = conn->body_length < 0;
    int64_t buffered = (int64_t)conn->data_len - conn->request_len - conn->consumed_content;
    int64_t wanted = conn->body_length - conn->consumed_content;
    if (!failed && buffered > 0 && wanted > 0) {
        int64_t n = buffered < wanted ? buffered : wanted;
        const char *start = conn->buffer + conn->request_len + conn->consumed_content;
        if (!sink(data, start, (size_t)n)) failed = 1;
        conn->consumed_content += n;
    }

    char chunk[BODY_CHUNK];
    while (!failed && conn->consumed_content < conn->body_length) {
        int64_t left = conn->body_length - conn->consumed_content;
        int want = left < BODY_CHUNK ? (int)left : BODY_CHUNK;
        int n = recv_some(conn, chunk, want);
        if (conn->server->stop_flag.load() != 0) n = -1;
        if (n <= 0) {
            failed = 1;
            break;
        }
        if (!sink(data, chunk, (size_t)n)) failed = 1;
        conn->consumed_content += n;
    }
    return !failed && conn->consumed_content == conn->body_length;
}

int write_to_file(void *sink, const char *bytes, size_t count) {
    return fwrite(bytes, 1, count, static_cast<FILE *>(sink)) == count;
}

struct memory_body {
    char *bytes;
    size_t length;
    size_t room;
};

int append_to_memory(void *sink, const char *bytes, size_t count) {
    memory_body *body = static_cast<memory_body *>(sink);
    if (count > body->room - body->length) return 0;
    memcpy(body->bytes + body->length, bytes, count);
    body->length += count;
    return 1;
}

// ---- XML well-formedness (with namespaces) of a PROPFIND request body.
// The server answers every PROPFIND with the same properties, but a body
// that is not XML must still be refused rather than silently ignored.

enum { XML_MAX_DEPTH = 64, XML_MAX_DECLS = 128, XML_MAX_ATTRS = 32 };

struct xml_span {
    const char *ptr;
    int len;
};

struct xml_scan {
    const char *p;
    const char *end;
    xml_span open[XML_MAX_DEPTH];
    int decl_mark[XML_MAX_DEPTH];
    int depth;
    xml_span prefix[XML_MAX_DECLS];
    int decls;
};

int xml_starts(const xml_scan *s, const char *text) {
    size_t n = strlen(text);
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

int xml_skip_space(xml_scan *s) {
    const char *start = s->p;
    while (s->p < s->end && (*s->p == ' ' || *s->p == '\t' || *s->p == '\r' || *s->p == '\n'))
        s->p++;
    return s->p != start;
}

int xml_name_byte(unsigned char c, int first) {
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
    int rest = name->len - *prefix_len - 1;
    return *prefix_len > 0 && rest > 0 && !memchr(colon + 1, ':', (size_t)rest);
}

int xml_span_is(xml_span span, const char *text) {
    return (size_t)span.len == strlen(text) && memcmp(span.ptr, text, (size_t)span.len) == 0;
}

int xml_prefix_declared(const xml_scan *s, const char *ptr, int len) {
    xml_span wanted = {ptr, len};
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
        if (s->p == digits) return 0;
    } else {
        static const char *const names[] = {"lt", "gt", "amp", "quot", "apos"};
        size_t i = 0;
        for (; i < sizeof names / sizeof names[0]; i++) {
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

int xml_attribute_value(xml_scan *s, xml_span *value) {
    if (s->p >= s->end || (*s->p != '"' && *s->p != '\'')) return 0;
    char quote = *s->p++;
    value->ptr = s->p;
    while (s->p < s->end && *s->p != quote) {
        if (*s->p == '<') return 0;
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
    if (!xml_qname(s, &name, &prefix_len)) return 0;
    xml_skip_space(s);
    if (s->p >= s->end || *s->p++ != '=') return 0;
    xml_skip_space(s);
    if (!xml_attribute_value(s, &value)) return 0;
    if (xml_span_is(name, "xmlns")) return 1;
    xml_span prefix = {name.ptr, prefix_len};
    if (xml_span_is(prefix, "xmlns")) {
        xml_span local = {name.ptr + prefix_len + 1, name.len - prefix_len - 1};
        // A prefix cannot be bound to the empty name, nor can "xmlns" be bound.
        if (value.len == 0 || xml_span_is(local, "xmlns") || s->decls == XML_MAX_DECLS) return 0;
        s->prefix[s->decls++] = local;
        return 1;
    }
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
    if (!xml_prefix_declared(s, name.ptr, prefix_len)) return -1;
    for (int i = 0; i < prefixed_count; i++) {
        if (!xml_prefix_declared(s, prefixed[i].ptr, prefixed[i].len)) return -1;
    }
    if (*s->p == '/') {
        s->p += 2;
        s->decls = mark;
        return 0;
    }
    s->p++;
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
    xml_span open = s->open[s->depth - 1];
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

// One root element with comments, processing instructions and blanks
// around it. A document type declaration is refused: nothing here needs one.
int xml_well_formed(const char *text, size_t length) {
    xml_scan *s = static_cast<xml_scan *>(calloc(1, sizeof(xml_scan)));
    if (!s) return 0;
    s->p = text;
    s->end = text + length;
    if (xml_starts(s, "\xEF\xBB\xBF")) s->p += 3;
    int ok = 0, r;
    do {
        xml_skip_space(s);
    } while ((r = xml_misc(s)) == 1);
    if (r == 0 && s->p < s->end && *s->p == '<') {
        s->p++;
        r = xml_start_tag(s);
        ok = r == 0 || (r == 1 && xml_content(s));
    }
    while (ok) {
        xml_skip_space(s);
        if (s->p == s->end) break;
        if (xml_misc(s) != 1) ok = 0;
    }
    free(s);
    return ok;
}

// Reads a PROPFIND body and checks it. 1 when the request may be answered;
// otherwise the refusal has been sent.
int accept_propfind_body(connection *conn) {
    if (conn->body_length <= 0 || conn->body_length > PROPFIND_BODY_LIMIT) return 1;
    memory_body body = {static_cast<char *>(malloc((size_t)conn->body_length)), 0,
                        (size_t)conn->body_length};
    if (!body.bytes) return 1;
    const char *problem = nullptr;
    if (!take_body(conn, append_to_memory, &body)) {
        problem = "Incomplete request body";
    } else if (!xml_well_formed(body.bytes, body.length)) {
        problem = "Request body is not well-formed XML";
    }
    free(body.bytes);
    if (!problem) return 1;
    conn->close_after = 1;
    send_error_page(conn, 400, "Bad Request", "%s", problem);
    return 0;
}

struct propfind_scan {
    connection *conn;
    const char *uri;
};

void print_propfind_child(dir_entry *entry, void *data) {
    propfind_scan *scan = static_cast<propfind_scan *>(data);
    char href[QV_PATH_MAX];
    bounded_format(scan->conn, href, sizeof href, "%s%s", scan->uri, entry->name);
    print_propfind_entry(scan->conn, href, &entry->info);
}

int is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte but the unreserved ones and "/": the result is
// a valid URI path and needs no XML escaping. dst holds 3 * len + 1 bytes.
void encode_href(const char *src, char *dst) {
    static const char hex[] = "0123456789ABCDEF";
    for (; *src; src++) {
        unsigned char c = (unsigned char)*src;
        if (is_unreserved(c) || c == '/') {
            *dst++ = (char)c;
        } else {
            *dst++ = '%';
            *dst++ = hex[c >> 4];
            *dst++ = hex[c & 15];
        }
    }
    *dst = 0;
}

}  // namespace

void handle_put_request(connection *conn, const char *path) {
    char error[ERROR_TEXT_SIZE];
    if (refuse_password_file(conn, path)) return;
    file_info info = {};
    conn->response_status = query_file_info(conn, path, &info) ? 200 : 201;

    int r = put_dir(conn, path);
    if (r == -1) {
        copy_error_text(error);
        close_if_body_unread(conn);
        send_error_page(conn, 500, "Internal Server Error", "put_dir(%s): %s", path, error);
        return;
    }
    if (r == 0) {
        close_if_body_unread(conn);
        send_put_success(conn);
        return;
    }

    // Negative lengths other than -1 declare nothing usable either.
    if (conn->body_length < 0) {
        close_if_body_unread(conn);
        send_error_page(conn, 411, "Length Required", "%s", "");
        return;
    }
    const char *expect = find_header_value(&conn->request, "Expect");
    if (expect && ascii_casecmp(expect, "100-continue") != 0) {
        close_if_body_unread(conn);
        send_error_page(conn, 417, "Expectation Failed", "%s", "");
        return;
    }

    if (info.memory || info.is_directory) {
        errno = info.memory ? EACCES : EISDIR;
        copy_error_text(error);
        send_open_failure(conn, path, error);
        return;
    }

    const char *range = find_header_value(&conn->request, "Content-Range");
    long long start = 0, end = 0;
    if (range && sscanf(range, "bytes=%lld-%lld", &start, &end) >= 1) {
        put_range(conn, path, start);
    } else {
        put_whole_body(conn, path, &info);
    }
}

int put_dir(connection *conn, const char *path) {
    size_t len = strlen(path);
    const char *slash = len > 2 ? strchr(path + 2, '/') : nullptr;
    if (!slash) return 1;
    int result = 1;
    char prefix[QV_PATH_MAX];
    for (; slash; slash = strchr(slash + 1, '/')) {
        size_t prefix_len = (size_t)(slash - path);
        if (prefix_len >= QV_PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(prefix, path, prefix_len);
        prefix[prefix_len] = 0;
        file_info info = {};
        if (!query_file_info(conn, prefix, &info) && platform_mkdir(prefix) != 0) {
            // Another upload may have created it a moment ago.
            int saved = errno;
            if (!query_file_info(conn, prefix, &info) || !info.is_directory) {
                errno = saved;
                return -1;
            }
        }
        if (slash[1] == 0) {
            // Nothing is opened after a trailing "/", so a file of that name
            // would otherwise pass for the folder.
            if (!info.is_directory && query_file_info(conn, prefix, &info) && !info.is_directory) {
                errno = ENOTDIR;
                return -1;
            }
            result = 0;
        }
    }
    return result;
}

int forward_body_data(connection *conn, FILE *file) {
    if (take_body(conn, write_to_file, file)) return 1;
    send_incomplete(conn);
    return 0;
}

void handle_delete_request(connection *conn, const char *path) {
    // A DELETE body is never read; it must not pass for another request.
    close_if_body_unread(conn);
    if (refuse_password_file(conn, path)) return;
    if (platform_remove(path) == 0) {
        send_error_page(conn, 200, "OK", "%s", "");
        return;
    }
    char error[ERROR_TEXT_SIZE];
    copy_error_text(error);
    send_error_page(conn, 500, "Internal Server Error", "remove(%s): %s", path, error);
}

void handle_propfind_request(connection *conn, const file_info *info, const char *path) {
    if (!accept_propfind_body(conn)) return;
    const char *depth = find_header_value(&conn->request, "Depth");
    conn->close_after = 1;
    conn->response_status = 207;
    conn_printf(conn, "%s",
                "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n"
                "Content-Type: text/xml; charset=utf-8\r\n\r\n");
    int n = conn_printf(conn, "%s",
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                        "<d:multistatus xmlns:d='DAV:'>\n");
    if (n > 0) conn->response_bytes += n;

    const char *uri = conn->request.uri ? conn->request.uri : "";
    print_propfind_entry(conn, uri, info);

    const char *listing = get_option(conn->server, ENABLE_DIRECTORY_LISTING);
    if (info->is_directory && listing && ascii_casecmp(listing, "yes") == 0 &&
        (!depth || strcmp(depth, "0") != 0)) {
        propfind_scan scan = {conn, uri};
        scan_folder(conn, path, &scan, print_propfind_child);
    }

    n = conn_printf(conn, "%s\n", "</d:multistatus>");
    if (n > 0) conn->response_bytes += n;
}

void print_propfind_entry(connection *conn, const char *href, const file_info *info) {
    size_t len = strlen(href);
    char local[3 * QV_PATH_MAX + 1];
    char *encoded = local;
    if (3 * len + 1 > sizeof local) {
        encoded = static_cast<char *>(malloc(3 * len + 1));
        if (!encoded) return;
    }
    encode_href(href, encoded);
    char date[64];
    format_http_date(info->modified, date);
    int n = conn_printf(conn,
                        "<d:response><d:href>%s</d:href><d:propstat><d:prop>"
                        "<d:resourcetype>%s</d:resourcetype>"
                        "<d:getcontentlength>%lld</d:getcontentlength>"
                        "<d:getlastmodified>%s</d:getlastmodified></d:prop>"
                        "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n",
                        encoded, info->is_directory ? "<d:collection/>" : "", (long long)info->size,
                        date);
    if (n > 0) conn->response_bytes += n;
    if (encoded != local) free(encoded);
}
