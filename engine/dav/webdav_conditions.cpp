// Write conditions, judged in the order a cache would: If-Match, else
// If-Unmodified-Since, then If-None-Match.
#include <stdio.h>

#include "dav/webdav_conditions.h"
#include "http/request_body.h"
#include "core/internal.h"
#include "core/file_access.h"
#include "http/output.h"
#include "serve/static_files.h"
#include "core/text.h"
#include "dav/webdav.h"

int write_conditions_hold(const write_conditions *asked, int exists, const char *tag,
                          int64_t modified) {
    if (asked->if_match != nullptr) {
        // Only a strong match will do: the client is about to act on bytes
        // it believes are the ones it holds.
        if (!exists || !tag_list_holds(asked->if_match, tag, 1)) return 0;
    } else if (asked->if_unmodified_since != nullptr && exists) {
        int64_t since = parse_http_date(asked->if_unmodified_since);
        // A date that does not parse is no condition at all.
        if (since > 0 && modified > since) return 0;
    }
    if (asked->if_none_match != nullptr && exists && tag_list_holds(asked->if_none_match, tag, 0))
        return 0;
    return 1;
}

int refuse_failed_conditions(connection *conn, const file_info *info) {
    const request_record *request = &conn->request;
    write_conditions asked = {find_header_value(request, "If-Match"),
                              find_header_value(request, "If-None-Match"),
                              find_header_value(request, "If-Unmodified-Since")};
    if (!asked.if_match && !asked.if_none_match && !asked.if_unmodified_since) return 0;
    int exists = info->memory != nullptr || info->modified != 0;
    char tag[64] = "";
    if (exists) format_etag(info, tag);
    if (write_conditions_hold(&asked, exists, tag, info->modified)) return 0;
    close_if_body_unread(conn);
    send_error_page(conn, 412, "Precondition Failed", "%s", "");
    return 1;
}

void format_new_tag_line(connection *conn, const char *path, char line[96]) {
    file_info info = {};
    line[0] = '\0';
    if (!query_file_info(conn, path, &info)) return;
    char tag[64];
    format_etag(&info, tag);
    snprintf(line, 96, "ETag: %s", tag);
}
