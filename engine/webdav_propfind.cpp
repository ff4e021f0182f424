// PROPFIND: describes a resource and, for a folder, its visible children in
// a small multistatus document. A request body must be well-formed XML.
#include <stdlib.h>
#include <string.h>

#include "webdav_propfind.h"
#include "internal.h"
#include "folder_scan.h"
#include "output.h"
#include "static_files.h"
#include "text.h"
#include "webdav.h"
#include "xml_check.h"

static void print_propfind_entry(connection *conn, const char *href, const file_info *info);

namespace {

// Larger PROPFIND bodies are not examined (and, as before, not read).
const int64_t PROPFIND_BODY_LIMIT = 65536;

// Reads a PROPFIND body and checks it. 1 when the request may be answered;
// otherwise the refusal has been sent.
int accept_propfind_body(connection *conn) {
    if (conn->body_length <= 0 || conn->body_length > PROPFIND_BODY_LIMIT) return 1;
    // One byte more than the declared body, for the terminator.
    size_t size = (size_t)conn->body_length + 1;
    char *bytes = static_cast<char *>(malloc(size));
    if (!bytes) return 1;
    append_buffer body;
    append_start(&body, bytes, size);
    const char *problem = nullptr;
    if (!take_body(conn, append_to_buffer, &body)) {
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
    // A folder's href ends in '/', as the folder's own answer does, so
    // that a client that compares hrefs sees one name for it.
    bounded_format(scan->conn, href, sizeof href, "%s%s%s", scan->uri, entry->name,
                   entry->info.is_directory ? "/" : "");
    print_propfind_entry(scan->conn, href, &entry->info);
}

}  // namespace

void handle_propfind_request(connection *conn, const file_info *info, const char *path) {
    if (!accept_propfind_body(conn)) return;
    const char *depth = find_header_value(&conn->request, "Depth");
    conn->close_after = 1;
    response_head head;
    start_response_head(&head, 207, "Multi-Status");
    add_head_line(&head, "Connection: close");
    add_head_line(&head, "Content-Type: text/xml; charset=utf-8");
    send_response_head(conn, &head);
    print_body(conn, "%s",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
               "<d:multistatus xmlns:d='DAV:'>\n");

    // A folder's href ends in '/' however it was asked for, and so do the
    // hrefs of its members.
    char uri[QV_PATH_MAX];
    const char *asked = conn->request.uri ? conn->request.uri : "";
    size_t length = strlen(asked);
    int add_slash = info->is_directory && (length == 0 || asked[length - 1] != '/');
    bounded_format(conn, uri, sizeof uri, "%s%s", asked, add_slash ? "/" : "");
    print_propfind_entry(conn, uri, info);

    const char *listing = get_option(conn->server, ENABLE_DIRECTORY_LISTING);
    if (info->is_directory && listing && ascii_casecmp(listing, "yes") == 0 &&
        (!depth || strcmp(depth, "0") != 0)) {
        propfind_scan scan = {conn, uri};
        scan_folder_as(conn, path, SCAN_SERVED, &scan, print_propfind_child);
    }

    print_body(conn, "%s\n", "</d:multistatus>");
}

static void print_propfind_entry(connection *conn, const char *href, const file_info *info) {
    size_t len = strlen(href);
    char local[3 * QV_PATH_MAX + 1];
    char *encoded = local;
    if (3 * len + 1 > sizeof local) {
        encoded = static_cast<char *>(malloc(3 * len + 1));
        if (!encoded) return;
    }
    percent_encode(href, len, &dav_href_rule, encoded, 3 * len + 1, nullptr);
    char date[64];
    format_http_date(info->modified, date);
    print_body(conn,
               "<d:response><d:href>%s</d:href><d:propstat><d:prop>"
               "<d:resourcetype>%s</d:resourcetype>"
               "<d:getcontentlength>%lld</d:getcontentlength>"
               "<d:getlastmodified>%s</d:getlastmodified></d:prop>"
               "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n",
               encoded, info->is_directory ? "<d:collection/>" : "", (long long)info->size, date);
    if (encoded != local) free(encoded);
}
