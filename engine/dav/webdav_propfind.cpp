// PROPFIND: describes a resource and, for a folder, the members a request
// could reach, one level or the whole tree down, with the properties the
// client asked for (all, only their names, or a list), streamed as they
// are found. A request body must be well-formed XML.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dav/webdav_propfind.h"
#include "core/internal.h"
#include "core/context.h"
#include "auth/digest.h"
#include "http/file_types.h"
#include "serve/folder_scan.h"
#include "http/output.h"
#include "serve/static_files.h"
#include "core/text.h"
#include "http/request_body.h"
#include "dav/webdav.h"
#include "dav/webdav_checksum.h"
#include "dav/webdav_dead_props.h"
#include "dav/webdav_lock.h"
#include "dav/xml_check.h"

namespace {

// Larger PROPFIND bodies are not examined (and, as before, not read): the
// request is answered as one for every property.
const int64_t PROPFIND_BODY_LIMIT = 65536;

enum propfind_mode { PROPFIND_ALL, PROPFIND_NAMES, PROPFIND_LISTED };

// What the body asked for; the names point into `body`.
struct propfind_request {
    char *body;
    propfind_mode mode;
    xml_element names[PROPFIND_NAME_LIMIT];  // prop, or allprop's include
    int count;
    int root_ok, in_list, too_many;
};

void note_propfind_element(const xml_element *element, void *data) {
    propfind_request *request = static_cast<propfind_request *>(data);
    if (element->depth == 0) {
        request->root_ok = xml_is_dav(element, "propfind");
    } else if (element->depth == 1 && request->root_ok) {
        request->in_list = xml_is_dav(element, "prop") || xml_is_dav(element, "include");
        if (xml_is_dav(element, "prop")) request->mode = PROPFIND_LISTED;
        if (xml_is_dav(element, "propname")) request->mode = PROPFIND_NAMES;
    } else if (element->depth == 2 && request->in_list) {
        if (request->count == PROPFIND_NAME_LIMIT) {
            request->too_many = 1;
            return;
        }
        request->names[request->count++] = *element;
    }
}

// Reads and checks a PROPFIND body. 1 when the request may be answered;
// otherwise the refusal has been sent. A well-formed body that is no
// propfind asks, as always here, for every property.
int read_propfind_request(connection *conn, propfind_request *request) {
    request->mode = PROPFIND_ALL;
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
    } else if (!xml_walk(body.bytes, body.length, note_propfind_element, request)) {
        problem = "Request body is not well-formed XML";
    } else if (request->too_many) {
        problem = "Too many properties asked for";
    }
    request->body = body.bytes;
    if (!problem) return 1;
    conn->close_after = 1;
    send_error_page(conn, 400, "Bad Request", "%s", problem);
    return 0;
}

// The properties this server knows of every resource, in the order
// allprop answers them. Each writes its element, or nothing where the
// resource has no such property (a folder has no content type).
struct property_scene {
    connection *conn;
    const char *path;
    const char *uri;
    const file_info *info;
    int64_t *hash_budget;  // bytes that checksums may still read in this answer
};
typedef int (*property_writer)(dav_text *out, const property_scene *scene);

int write_resourcetype(dav_text *out, const property_scene *scene) {
    dav_text_add(out, "<d:resourcetype>%s</d:resourcetype>",
                 scene->info->is_directory ? "<d:collection/>" : "");
    return 1;
}

int write_contentlength(dav_text *out, const property_scene *scene) {
    dav_text_add(out, "<d:getcontentlength>%lld</d:getcontentlength>",
                 (long long)scene->info->size);
    return 1;
}

int write_lastmodified(dav_text *out, const property_scene *scene) {
    char date[64];
    format_http_date(scene->info->modified, date);
    dav_text_add(out, "<d:getlastmodified>%s</d:getlastmodified>", date);
    return 1;
}

int write_creationdate(dav_text *out, const property_scene *scene) {
    // No system keeps the birth of a file everywhere; its last change
    // stands in, which is what a copy's creation would say.
    struct tm parts;
    if (!platform_utc_time(scene->info->modified, &parts)) return 0;
    dav_text_add(out, "<d:creationdate>%04d-%02d-%02dT%02d:%02d:%02dZ</d:creationdate>",
                 parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                 parts.tm_sec);
    return 1;
}

int write_etag(dav_text *out, const property_scene *scene) {
    char tag[64];
    format_etag(scene->info, tag);
    // The tag's quotes are text inside the element.
    dav_text_add(out, "<d:getetag>%s</d:getetag>", tag);
    return 1;
}

int write_contenttype(dav_text *out, const property_scene *scene) {
    if (scene->info->is_directory) return 0;
    list_item mime = mime_type_for_path(scene->conn->server, scene->path);
    if (mime.ptr == nullptr || mime.len <= 0) return 0;
    dav_text_add(out, "<d:getcontenttype>%.*s</d:getcontenttype>", mime.len, mime.ptr);
    return 1;
}

int write_checksums(dav_text *out, const property_scene *scene) {
    // One listing must not read the whole tree: past the answer's budget
    // files go without a checksum, and clients compare times instead.
    if (scene->info->is_directory || scene->info->size > *scene->hash_budget) return 0;
    *scene->hash_budget -= scene->info->size;
    char sums[CHECKSUM_TEXT_SIZE];
    if (!file_checksums(scene->path, sums)) return 0;
    dav_text_add(out,
                 "<oc:checksums xmlns:oc=\"http://owncloud.org/ns\"><oc:checksum>%s"
                 "</oc:checksum></oc:checksums>",
                 sums);
    return 1;
}

int write_lockdiscovery(dav_text *out, const property_scene *scene) {
    add_lock_discovery(out, scene->conn, scene->uri);
    return 1;
}

int write_supportedlock(dav_text *out, const property_scene *) {
    add_supported_locks(out);
    return 1;
}

struct live_property {
    const char *ns;
    const char *local;
    int in_allprop;  // reading a whole file for a hash is only done on request
    property_writer write;
};

const live_property live_properties[] = {
    {"DAV:", "resourcetype", 1, write_resourcetype},
    {"DAV:", "getcontentlength", 1, write_contentlength},
    {"DAV:", "getlastmodified", 1, write_lastmodified},
    {"DAV:", "creationdate", 1, write_creationdate},
    {"DAV:", "getetag", 1, write_etag},
    {"DAV:", "getcontenttype", 1, write_contenttype},
    {"DAV:", "lockdiscovery", 1, write_lockdiscovery},
    {"DAV:", "supportedlock", 1, write_supportedlock},
    {"http://owncloud.org/ns", "checksums", 0, write_checksums},
};

const live_property *live_property_named(const xml_element *name) {
    for (const live_property &p : live_properties) {
        if (xml_text_is(name->ns, name->ns_len, p.ns) &&
            xml_text_is(name->local, name->local_len, p.local))
            return &p;
    }
    return nullptr;
}

void add_propstat_end(dav_text *out, const char *status) {
    dav_text_add(out, "</d:prop><d:status>HTTP/1.1 %s</d:status></d:propstat>", status);
}

// The named properties: a propstat of those found and one of those the
// resource does not have. `skip_defaults` leaves out what allprop has
// answered already (for its include), and then no empty propstat is made.
void add_named_properties(dav_text *out, const propfind_request *request,
                          const property_scene *scene, int skip_defaults) {
    dav_text found = {}, missing = {};
    for (int i = 0; i < request->count; i++) {
        const live_property *p = live_property_named(&request->names[i]);
        if (p != nullptr && skip_defaults && p->in_allprop) continue;
        int written = p != nullptr
                          ? p->write(&found, scene)
                          : add_dead_prop(&found, scene->conn, scene->uri, &request->names[i]);
        if (!written) dav_text_add_empty_property(&missing, &request->names[i]);
    }
    if (found.length > 0 || (missing.length == 0 && !skip_defaults)) {
        dav_text_add(out, "<d:propstat><d:prop>%.*s", (int)found.length, found.bytes);
        add_propstat_end(out, "200 OK");
    }
    if (missing.length > 0) {
        dav_text_add(out, "<d:propstat><d:prop>%.*s", (int)missing.length, missing.bytes);
        add_propstat_end(out, "404 Not Found");
    }
    if (found.failed || missing.failed) out->failed = 1;
    dav_text_free(&found);
    dav_text_free(&missing);
}

void add_properties(dav_text *out, const propfind_request *request, const property_scene *scene) {
    if (request->mode == PROPFIND_LISTED) {
        add_named_properties(out, request, scene, 0);
        return;
    }
    dav_text_add(out, "%s", "<d:propstat><d:prop>");
    for (const live_property &p : live_properties) {
        if (request->mode == PROPFIND_NAMES) {
            xml_element name = {0, p.ns, (int)strlen(p.ns), '"', p.local, (int)strlen(p.local)};
            dav_text_add_empty_property(out, &name);
        } else if (p.in_allprop) {
            p.write(out, scene);
        }
    }
    add_all_dead_props(out, scene->conn, scene->uri, request->mode == PROPFIND_NAMES);
    add_propstat_end(out, "200 OK");
    // allprop's include asks for more than the defaults.
    if (request->mode == PROPFIND_ALL) add_named_properties(out, request, scene, 1);
}

// The walk of one PROPFIND: the path and href grow and shrink in place as
// it goes down, so a deep tree costs no buffers per level.
struct propfind_walk {
    connection *conn;
    const propfind_request *request;
    int counting;  // only count the entries, to learn whether the bound holds
    long entries;
    int too_deep;
    int64_t hash_budget;
    char path[QV_PATH_MAX];
    // The request's own target may be longer than a path: the href has
    // room for it and for members below it.
    char *href;
    size_t href_size;
};

void print_response(propfind_walk *walk, const file_info *info) {
    dav_text out = {};
    dav_text_add(&out, "%s", "<d:response><d:href>");
    dav_text_add_href(&out, walk->href);
    dav_text_add(&out, "%s", "</d:href>");
    property_scene scene = {walk->conn, walk->path, walk->href, info, &walk->hash_budget};
    add_properties(&out, walk->request, &scene);
    dav_text_add(&out, "%s", "</d:response>\n");
    if (!out.failed) print_body(walk->conn, "%.*s", (int)out.length, out.bytes);
    dav_text_free(&out);
}

void visit_folder(propfind_walk *walk, int levels_left, int level);

struct member_visit {
    propfind_walk *walk;
    int levels_left, level;
};

void visit_member(dir_entry *entry, void *data) {
    member_visit *visit = static_cast<member_visit *>(data);
    propfind_walk *walk = visit->walk;
    if (walk->entries > PROPFIND_ENTRY_LIMIT) return;
    size_t path_length = strlen(walk->path), href_length = strlen(walk->href);
    size_t name_length = strlen(entry->name);
    if (path_length + 1 + name_length + 1 >= sizeof walk->path ||
        href_length + name_length + 2 >= walk->href_size)
        return;
    snprintf(walk->path + path_length, sizeof walk->path - path_length, "/%s", entry->name);
    snprintf(walk->href + href_length, walk->href_size - href_length, "%s%s", entry->name,
             entry->info.is_directory ? "/" : "");
    walk->entries++;
    if (!walk->counting) print_response(walk, &entry->info);
    // A link to a folder is listed but not entered: it may lead back up.
    // Nor is a folder behind a password of its own, which this request
    // has not given.
    if (entry->info.is_directory && visit->levels_left > 1 && !platform_is_link(walk->path) &&
        !folder_has_own_password(walk->conn, walk->path, walk->href))
        visit_folder(walk, visit->levels_left - 1, visit->level + 1);
    walk->path[path_length] = '\0';
    walk->href[href_length] = '\0';
}

void visit_folder(propfind_walk *walk, int levels_left, int level) {
    if (level >= PROPFIND_LEVEL_LIMIT) {
        walk->too_deep = 1;
        return;
    }
    member_visit visit = {walk, levels_left, level};
    scan_folder_as(walk->conn, walk->path, SCAN_SERVED, &visit, visit_member);
}

// How many levels below the resource are listed.
int levels_asked(connection *conn, const file_info *info) {
    const char *depth = find_header_value(&conn->request, "Depth");
    if (!info->is_directory || !option_flag(conn->server, ENABLE_DIRECTORY_LISTING)) return 0;
    if (depth != nullptr && strcmp(depth, "0") == 0) return 0;
    if (depth != nullptr && ascii_casecmp(depth, "infinity") == 0) return PROPFIND_LEVEL_LIMIT;
    return 1;
}

// Whether the whole answer stays within the bound; the refusal has been
// sent when it does not.
int within_bound(propfind_walk *walk, int levels) {
    if (levels <= 1) return 1;
    walk->counting = 1;
    visit_folder(walk, levels, 0);
    walk->counting = 0;
    if (walk->entries <= PROPFIND_ENTRY_LIMIT && !walk->too_deep) {
        walk->entries = 0;
        return 1;
    }
    static const char error[] =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<d:error xmlns:d=\"DAV:\"><d:propfind-finite-depth/></d:error>\n";
    response_head head;
    start_response_head(&head, 403, "Forbidden");
    add_head_line(&head, "Content-Type: text/xml; charset=utf-8");
    add_length_line(&head, (int64_t)sizeof error - 1);
    add_head_line(&head, "Connection: %s", connection_header_value(walk->conn));
    send_response_head(walk->conn, &head);
    send_body(walk->conn, error, (int64_t)sizeof error - 1);
    return 0;
}

// The answer, streamed: its length is not known before the end.
void stream_multistatus(propfind_walk *walk, const file_info *info, int levels) {
    connection *conn = walk->conn;
    response_head head;
    start_response_head(&head, 207, "Multi-Status");
    add_unsized_lines(conn, &head);
    add_head_line(&head, "Content-Type: text/xml; charset=utf-8");
    send_response_head(conn, &head);
    print_body(conn, "%s",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
               "<d:multistatus xmlns:d='DAV:'>\n");
    print_response(walk, info);
    if (levels > 0) visit_folder(walk, levels, 0);
    print_body(conn, "%s\n", "</d:multistatus>");
}

// 0 when out of memory.
int start_walk(propfind_walk *walk, connection *conn, const file_info *info, const char *path) {
    walk->conn = conn;
    bounded_copy(walk->path, sizeof walk->path, path);
    cut_trailing_separators(walk->path);
    // A folder's href ends in '/' however it was asked for, and so do the
    // hrefs of its members.
    const char *asked = conn->request.uri ? conn->request.uri : "";
    size_t length = strlen(asked);
    int add_slash = info->is_directory && (length == 0 || asked[length - 1] != '/');
    walk->href_size = length + 2 + QV_PATH_MAX;
    walk->href = static_cast<char *>(malloc(walk->href_size));
    if (!walk->href) return 0;
    snprintf(walk->href, walk->href_size, "%s%s", asked, add_slash ? "/" : "");
    return 1;
}

}  // namespace

void handle_propfind_request(connection *conn, const file_info *info, const char *path) {
    propfind_request *request = static_cast<propfind_request *>(calloc(1, sizeof *request));
    propfind_walk *walk = static_cast<propfind_walk *>(calloc(1, sizeof *walk));
    if (!request || !walk) {
        free(request);
        free(walk);
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
        return;
    }
    if (!read_propfind_request(conn, request)) {
        // Refused already.
    } else if (!start_walk(walk, conn, info, path)) {
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
    } else {
        walk->request = request;
        walk->hash_budget = CHECKSUM_ANSWER_LIMIT;
        int levels = levels_asked(conn, info);
        if (within_bound(walk, levels)) stream_multistatus(walk, info, levels);
    }
    free(walk->href);
    free(request->body);
    free(request);
    free(walk);
}
