// The page that a folder without an index file gets: a head with the
// location trail, one table row per entry, streamed as it is produced.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "serve/listing.h"
#include "core/internal.h"
#include "http/file_types.h"
#include "serve/folder_scan.h"
#include "serve/page_tag.h"
#include "http/output.h"
#include "core/parallel_parts.h"
#include "core/text.h"

namespace {

const char shown_separator = QV_PATH_SEPARATOR;

enum {
    TITLE_SIZE = 256,
    LOCAL_TEXT_SIZE = QV_PATH_MAX,
    TRAIL_SIZE = 8192,
    HREF_SIZE = 8192,
    // html_escape writes at most six bytes ("&quot;") for one.
    ESCAPE_GROWTH = 6,
};

const char page_head_format[] =
    "<!DOCTYPE html>\n<html>\n<head>\n<title>%s</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"/qorvextestingserver.css\" />\n"
    "</head>\n<body>\n<div class=\"page\">\n<div class=\"pageinner\">\n"
    "<div class=\"head1\">qorvex Testing Server<!-- %s --></div>\n<div class=\"head2\">\n"
    "<a href=\"/\"><div class=\"home\"></div></a>\n"
    "<div class=\"loc_server\">Location: %s</div>\n"
    "<div class=\"loc_local\">Local Folder: %s</div>\n</div>\n"
    "<div class=\"head3\"></div>\n<div class=\"listingcontainer\">\n<table class=\"listing\">\n"
    "<tr><th class=\"th_name\" colspan=\"2\"><a href=\"?sort=name&amp;order=%s\">Name</a>"
    "<div class=\"sort%s\"></div></th>"
    "<th class=\"th_type\"><a href=\"?sort=type&amp;order=%s\">Type</a>"
    "<div class=\"sort%s\"></div></th>"
    "<th class=\"th_size\"><a href=\"?sort=size&amp;order=%s\">Size</a>"
    "<div class=\"sort%s\"></div></th>"
    "<th class=\"th_date\"><div class=\"sort%s\"></div>"
    "<a href=\"?sort=date&amp;order=%s\">Last&nbsp;Modified</a></th></tr>\n";

const char parent_row_format[] =
    "<tr class=\"tr_item\"><td class=\"td_icon\"><div class=\"icon ico_pdir\"></div></td>"
    "<td class=\"td_name\"><a href=\"%s%s\">%s</a></td><td class=\"td_type\">%s</td>"
    "<td class=\"td_size\">%s</td><td class=\"td_date\">%s</td></tr>\n";

// The row template, cut at its fields: a big folder has thousands of rows,
// and copying pieces costs a fraction of running a formatter per row.
#define ROW_PIECE(text) \
    { text, sizeof(text) - 1 }
const struct {
    const char *text;
    size_t length;
} entry_row_pieces[] = {
    ROW_PIECE("<tr class=\"tr_item"),                             // highlight
    ROW_PIECE("\"><td class=\"td_icon\"><div class=\"icon "),     // icon class
    ROW_PIECE("\"></div></td><td class=\"td_name\"><a href=\""),  // uri, encoded name, folder slash
    ROW_PIECE("\">"),                                             // shown name
    ROW_PIECE("</a></td><td class=\"td_type\">"),                 // type label
    ROW_PIECE("</td><td class=\"td_size\">"),                     // size
    ROW_PIECE("</td><td class=\"td_date\">"),                     // date
    ROW_PIECE("</td></tr>\n"),
};
#undef ROW_PIECE

const char page_end[] = "</table>\n</div>\n</div>\n</div>\n</body>\n</html>";

// Rows are gathered into one buffer and sent in large writes: a folder of
// ten thousand entries would otherwise cost ten thousand system calls.
struct page_writer {
    connection *conn;  // null: the bytes are kept in memory instead
    grown_text kept;
    size_t len;
    char buf[32768];
};

void writer_emit(page_writer *w, const char *bytes, size_t n) {
    if (w->conn)
        send_body(w->conn, bytes, (int64_t)n);
    else
        grown_text_add(&w->kept, bytes, n);
}

void writer_flush(page_writer *w) {
    if (w->len > 0) writer_emit(w, w->buf, w->len);
    w->len = 0;
}

// On the heap: 32 KiB is too much for a worker's stack next to the row's
// own buffers. Null when out of memory.
page_writer *new_page_writer(connection *conn) {
    page_writer *w = static_cast<page_writer *>(malloc(sizeof(page_writer)));
    if (w) {
        memset(w, 0, offsetof(page_writer, buf));
        w->conn = conn;
    }
    return w;
}

void finish_page_writer(page_writer *w) {
    if (!w) return;
    writer_flush(w);
    grown_text_free(&w->kept);
    free(w);
}

void writer_put(page_writer *w, const char *bytes, size_t n) {
    if (n > sizeof w->buf - w->len) writer_flush(w);
    if (n > sizeof w->buf) {
        writer_emit(w, bytes, n);
        return;
    }
    memcpy(w->buf + w->len, bytes, n);
    w->len += n;
}

// ------------------------------------------------------------ bounded text

// HTML-escapes a slice that is not terminated, a piece at a time.
void append_escaped(append_buffer *s, const char *bytes, size_t n) {
    char piece[128];
    char escaped[sizeof piece * ESCAPE_GROWTH];
    while (n > 0 && !s->full) {
        size_t take = n < sizeof piece - 1 ? n : sizeof piece - 1;
        memcpy(piece, bytes, take);
        piece[take] = 0;
        size_t written = html_escape(piece, escaped, sizeof escaped);
        append_bytes(s, escaped, written);
        bytes += take;
        n -= take;
    }
}

const percent_rule href_path_rule = {"._-$,;~()/", 0};

// A decoded request path as it may stand in an href: the separators stay,
// every other byte that could change the link's meaning (a literal %, a
// blank, #, ?, quotes, markup) is percent-encoded, then the result is
// HTML-escaped for the attribute.
void append_href_path(append_buffer *s, const char *path, size_t n) {
    char encoded[3 * 128 + 1];
    size_t used = 0;
    for (size_t i = 0; i < n && !s->full; i++) {
        used += percent_encode(path + i, 1, &href_path_rule, encoded + used, sizeof encoded - used,
                               nullptr);
        if (used > sizeof encoded - 4 || i + 1 == n) {
            append_escaped(s, encoded, used);
            used = 0;
        }
    }
}

void href_of_path(const char *path, char *out, size_t size) {
    append_buffer s;
    append_start(&s, out, size);
    append_href_path(&s, path, strlen(path));
}

// ------------------------------------------------------------ page parts

// The folder path with one separator between components and one at the end;
// title = its last component.
void describe_local_folder(const char *folder, char *text, size_t text_size, char *title,
                           size_t title_size) {
    size_t n = 0;
    for (const char *p = folder; *p && n + 2 < text_size; p++) {
        int separator = *p == '/' || *p == '\\';
        if (separator && n > 0 && text[n - 1] == shown_separator) continue;
        text[n++] = separator ? shown_separator : *p;
    }
    if (n == 0 || text[n - 1] != shown_separator) text[n++] = shown_separator;
    text[n] = 0;

    size_t end = n - 1;  // the final separator
    size_t start = end;
    while (start > 0 && text[start - 1] != shown_separator) start--;
    size_t length = end - start;
    if (length > title_size - 1) length = title_size - 1;
    memcpy(title, text + start, length);
    title[length] = 0;
}

void sort_indicators(const char *order, const char *marks[4]) {
    static const char keys[4] = {'n', 't', 's', 'd'};
    for (int i = 0; i < 4; i++)
        marks[i] = order[0] != keys[i] ? "" : (order[1] == 'd' ? " sort_dn" : " sort_up");
}

// The direction each heading's link asks for: the sorting column's reverse,
// ascending for the others. The link names it, so that loading the page
// again (a reload, a live reload, another device) keeps the order it shows.
void sort_link_directions(const char *order, const char *directions[4]) {
    static const char keys[4] = {'n', 't', 's', 'd'};
    for (int i = 0; i < 4; i++)
        directions[i] = order[0] == keys[i] && order[1] == 'd' ? "desc" : "asc";
}

void format_date_text(int64_t modified, char out[64]) {
    // The rows of one folder mostly share a few minutes; converting each
    // time to local time again is a large part of a big listing's cost.
    static thread_local int64_t cached_minute = INT64_MIN;
    static thread_local char cached_text[64];
    int64_t minute = modified >= 0 ? modified / 60 : (modified - 59) / 60;
    if (minute == cached_minute) {
        memcpy(out, cached_text, 64);
        return;
    }
    struct tm local;
    if (!platform_local_time(modified, &local) ||
        strftime(out, 64, "%Y-%m-%d&nbsp;%H:%M", &local) == 0)
        out[0] = 0;
    cached_minute = minute;
    memcpy(cached_text, out, 64);
}

void send_page_head(connection *conn, const char *title, const char *trail, const char *local_text,
                    const char *order) {
    char escaped_title[TITLE_SIZE * ESCAPE_GROWTH];
    char escaped_local[LOCAL_TEXT_SIZE * ESCAPE_GROWTH];
    html_escape(title, escaped_title, sizeof escaped_title);
    html_escape(local_text, escaped_local, sizeof escaped_local);
    const char *marks[4];
    const char *directions[4];
    sort_indicators(order, marks);
    sort_link_directions(order, directions);
    print_body(conn, page_head_format, escaped_title, QV_VERSION_TEXT, trail, escaped_local,
               directions[0], marks[0], directions[1], marks[1], directions[2], marks[2], marks[3],
               directions[3]);
}

void send_parent_row(connection *conn) {
    char href[HREF_SIZE];
    href_of_path(conn->request.uri, href, sizeof href);
    print_body(conn, parent_row_format, href, "..", "Parent directory", "&nbsp;", "&nbsp;",
               "&nbsp;");
}

// The entries in page order, as pointers: moving pointers instead of whole
// records keeps a big sort in the cache. Null when out of memory; the
// records are then sorted in place.
const dir_entry **sort_entries(entry_list *list, const char *order) {
    const dir_entry **sorted = sort_listing_entries(list, order);
    if (!sorted)
        std::sort(list->entries, list->entries + list->count,
                  [order](const dir_entry &a, const dir_entry &b) {
                      return compare_listing_entries(&a, &b, order) < 0;
                  });
    return sorted;
}

}  // namespace

void format_size_text(const file_info *info, char out[64]) {
    int64_t s = info->size;
    if (s >= 0 && s < 1024) {
        // Most rows of a big folder: written by hand, without a formatter.
        char digits[4];
        int n = 0;
        do {
            digits[n++] = (char)('0' + s % 10);
            s /= 10;
        } while (s > 0);
        for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
        out[n] = 0;
    } else if (s < 1024)
        snprintf(out, 64, "%lld", (long long)s);
    else if (s < 1048576)
        snprintf(out, 64, "%.1fk", (double)s / 1024.0);
    else if (s < 1073741824)
        snprintf(out, 64, "%.1fM", (double)s / 1048576.0);
    else
        snprintf(out, 64, "%.1fG", (double)s / 1073741824.0);
}

void build_location_trail(const char *uri, char *out, size_t out_size) {
    if (out_size == 0) return;
    append_buffer s;
    append_start(&s, out, out_size);
    size_t n = strlen(uri);
    size_t i = 0;
    while (i < n) {
        size_t checkpoint = s.length;
        const char *next = (const char *)memchr(uri + i + 1, '/', n - i - 1);
        size_t j = next ? (size_t)(next - uri) : n;
        if (uri[i] != '/') {
            append_escaped(&s, uri + i, j - i);  // text outside any link
        } else {
            append_bytes(&s, "/", 1);
            if (next) {
                // Each component links to its own folder.
                append_text(&s, "<a href='");
                append_href_path(&s, uri, j + 1);
                append_text(&s, "'>");
                append_escaped(&s, uri + i + 1, j - i - 1);
                append_text(&s, "</a>");
            } else {
                j = i + 1;
            }
        }
        if (s.full) {
            // Too deep for the buffer: end after the last whole component,
            // whose link is already closed.
            s.length = checkpoint;
            out[s.length] = 0;
            return;
        }
        i = j;
    }
}

namespace {

// One table row; `uri_href` is the request path as it stands in the links,
// `uri_href_length` its length.
void write_listing_row(page_writer *w, const dir_entry *entry, const char *uri_href,
                       size_t uri_href_length) {
    entry_type type;
    describe_entry_type(entry->name, entry->info.is_directory, &type);

    char size_text[64];
    if (entry->info.is_directory)
        snprintf(size_text, sizeof size_text, "%s", "&nbsp;");
    else
        format_size_text(&entry->info, size_text);
    char date_text[64];
    format_date_text(entry->info.modified, date_text);

    // Percent-encoding leaves no byte that HTML would read as markup.
    char encoded_name[QV_PATH_MAX];
    encode_url_escapes(entry->name, encoded_name, sizeof encoded_name);
    char shown_name[QV_PATH_MAX * ESCAPE_GROWTH];
    size_t shown_name_length = html_escape(entry->name, shown_name, sizeof shown_name);
    char shown_label[sizeof type.type_label * ESCAPE_GROWTH];
    size_t shown_label_length = html_escape(type.type_label, shown_label, sizeof shown_label);

    const struct {
        const char *text;
        size_t length;
    } fields[] = {{type.highlight ? " hilight" : "", type.highlight ? 8u : 0u},
                  {type.icon_class, strlen(type.icon_class)},
                  {uri_href, uri_href_length},
                  {encoded_name, strlen(encoded_name)},
                  {"/", entry->info.is_directory ? 1u : 0u},
                  {shown_name, shown_name_length},
                  {shown_label, shown_label_length},
                  {size_text, strlen(size_text)},
                  {date_text, strlen(date_text)}};
    // Which fields follow each piece of the template.
    static const int field_counts[] = {1, 1, 3, 1, 1, 1, 1, 0};
    int next = 0;
    for (int piece = 0; piece < 8; piece++) {
        writer_put(w, entry_row_pieces[piece].text, entry_row_pieces[piece].length);
        for (int k = 0; k < field_counts[piece]; k++, next++)
            writer_put(w, fields[next].text, fields[next].length);
    }
}

}  // namespace

static void print_listing_row(const dir_entry *entry) {
    page_writer *w = new_page_writer(entry->conn);
    if (!w) return;
    char href[HREF_SIZE];
    href_of_path(entry->conn->request.uri, href, sizeof href);
    write_listing_row(w, entry, href, strlen(href));
    finish_page_writer(w);
}

namespace {

// From this many rows on, the rows are written on several threads: every
// part but the first is kept in memory until the parts before it are sent.
enum { SHARED_ROW_ENTRIES = 1024 };

struct row_job {
    const dir_entry **sorted;  // null: the list's own order is the page's
    const entry_list *list;
    char href[HREF_SIZE];
    size_t href_length;
    int parts;
    page_writer *kept[MAX_PARTS];  // a part's rows; null when memory ran out
};

const dir_entry *row_entry(const row_job *job, int i) {
    return job->sorted ? job->sorted[i] : &job->list->entries[i];
}

void write_rows(page_writer *w, const row_job *job, int part) {
    int to = part_start(job->list->count, part + 1, job->parts);
    for (int i = part_start(job->list->count, part, job->parts); i < to; i++) {
        if (w)
            write_listing_row(w, row_entry(job, i), job->href, job->href_length);
        else
            print_listing_row(row_entry(job, i));
    }
}

void keep_rows(void *arg, int part) {
    row_job *job = static_cast<row_job *>(arg);
    page_writer *w = new_page_writer(nullptr);
    if (!w) return;
    write_rows(w, job, part);
    writer_flush(w);
    if (w->kept.failed) {
        finish_page_writer(w);
        return;
    }
    job->kept[part] = w;
}

// A part whose rows could not be kept is written again here, in its turn.
void send_rows(connection *conn, row_job *job) {
    parallel_parts parts;
    start_parts(&parts, job->parts, keep_rows, job);
    page_writer *w = new_page_writer(conn);
    write_rows(w, job, 0);
    for (int k = 1; k < job->parts; k++) {
        wait_for_part(&parts, k);
        page_writer *kept = job->kept[k];
        if (!kept)
            write_rows(w, job, k);
        else if (w)
            writer_put(w, kept->kept.bytes, kept->kept.length);
        else
            send_body(conn, kept->kept.bytes, (int64_t)kept->kept.length);
        finish_page_writer(kept);
    }
    finish_parts(&parts);
    finish_page_writer(w);
}

}  // namespace

// The page's end, with the live-reload script's tag where every HTML answer
// gets it.
static void send_page_end(connection *conn) {
    const char *tag = conn->server->page_tag.tag;
    if (!tag) {
        print_body(conn, "%s", page_end);
        return;
    }
    size_t at = script_insertion_offset(page_end, sizeof page_end - 1);
    print_body(conn, "%.*s%s%s", (int)at, page_end, tag, page_end + at);
}

void send_folder_listing(connection *conn, const char *folder) {
    entry_list list = {nullptr, 0, 128};
    if (!scan_folder(conn, folder, &list, [](dir_entry *entry, void *data) {
            collect_listing_entry(entry, static_cast<entry_list *>(data));
        })) {
        send_error_page(conn, 500, "Cannot open directory", "Error: opendir(%s): %s", folder,
                        platform_error_text());
        return;
    }

    char local_text[LOCAL_TEXT_SIZE];
    char title[TITLE_SIZE];
    describe_local_folder(folder, local_text, sizeof local_text, title, sizeof title);
    char trail[TRAIL_SIZE];
    build_location_trail(conn->request.uri, trail, sizeof trail);
    // One snapshot serves both the arrow and the sort, so the rows always
    // follow the arrow even while other requests change the shared order.
    char order[9];
    apply_sort_request(conn->server, conn->request.query, order);

    // The page's length is known only once its rows are written.
    response_head head;
    start_response_head(&head, 200, "OK");
    add_unsized_lines(conn, &head);
    add_head_line(&head, "Content-Type: text/html; charset=utf-8");
    send_response_head(conn, &head);
    send_page_head(conn, title, trail, local_text, order);
    if (strcmp(conn->request.uri, "/") != 0) send_parent_row(conn);

    row_job rows = {
        sort_entries(&list, order), &list, {0}, 0, parts_for(list.count, SHARED_ROW_ENTRIES), {}};
    href_of_path(conn->request.uri, rows.href, sizeof rows.href);
    rows.href_length = strlen(rows.href);
    send_rows(conn, &rows);
    for (int i = 0; i < list.count; i++) free(list.entries[i].name);
    free(rows.sorted);
    free(list.entries);

    send_page_end(conn);
}
