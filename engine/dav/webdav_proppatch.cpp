// PROPPATCH: setting the modification time (getlastmodified, or Windows'
// Win32LastModifiedTime) changes the file's time; the other live
// properties cannot be changed (403, and then, as an update is all or
// nothing, nothing is changed and the rest are 424 Failed Dependency); any
// other property is kept for PROPFIND to give back.
#include <stdlib.h>
#include <string.h>

#include "dav/webdav_proppatch.h"
#include "core/internal.h"
#include "serve/path_mapping.h"
#include "http/output.h"
#include "core/text.h"
#include "http/request_body.h"
#include "dav/webdav.h"
#include "dav/write_place.h"
#include "dav/webdav_dead_props.h"
#include "dav/xml_check.h"

namespace {

// Larger bodies are refused unread: nobody sets that many properties.
const int64_t PROPPATCH_BODY_LIMIT = 65536;
enum { PROPPATCH_CHANGE_LIMIT = 512 };

// Follows propertyupdate / (set | remove) / prop / PROPERTY and sorts each
// property's empty element into those taken and those refused; the dead
// ones become changes (their elements in `elements`, at offsets).
struct property_walk {
    dav_text *taken, *refused;
    int root_ok;
    int in_update;  // the current depth-1 element is a set or remove
    int in_set;     // ... and it is a set
    int in_prop;    // the current depth-2 element is a prop inside one
    int count;
    int64_t new_time;     // 0 when no time is set
    const char *tags[3];  // the start tags above the property, for their declarations
    dead_prop_change changes[PROPPATCH_CHANGE_LIMIT];
    size_t offsets[PROPPATCH_CHANGE_LIMIT];
    int change_count, too_many;
    dav_text elements;
};

const char windows_ns[] = "urn:schemas-microsoft-com:";

// The text right after an element's start tag, up to the next tag: a
// date holds no markup.
int64_t element_date(const xml_element *element) {
    const char *p = xml_start_tag_end(element);
    if (p == nullptr) return 0;
    char date[64];
    size_t n = 0;
    for (; *p != '\0' && *p != '<' && n + 1 < sizeof date; p++) date[n++] = *p;
    date[n] = '\0';
    return parse_http_date(date);
}

// The live properties that only the server sets.
int is_protected(const xml_element *element) {
    static const char *const names[] = {"resourcetype",   "getcontentlength", "getetag",
                                        "getcontenttype", "creationdate",     "lockdiscovery",
                                        "supportedlock"};
    for (const char *name : names) {
        if (xml_is_dav(element, name)) return 1;
    }
    return 0;
}

// The property's element as a document of its own: its start tag with
// the declarations of the tags around it, its content, its end tag.
void note_dead_change(property_walk *walk, const xml_element *element) {
    if (walk->change_count == PROPPATCH_CHANGE_LIMIT) {
        walk->too_many = 1;
        return;
    }
    dead_prop_change *change = &walk->changes[walk->change_count];
    *change = dead_prop_change{element->ns,        element->ns_len, element->local,
                               element->local_len, nullptr,         0};
    walk->offsets[walk->change_count++] = walk->elements.length;
    if (!walk->in_set) return;
    const char *tag = element->local;
    while (tag > walk->tags[0] && tag[-1] != '<') tag--;
    const char *content = xml_start_tag_end(element);
    const char *end = content ? xml_element_end(content) : nullptr;
    const char *tag_close = content ? content - 1 : strchr(element->local, '>');
    if (tag_close == nullptr) return;
    int empty = content == nullptr;
    dav_text *out = &walk->elements;
    dav_text_add(out, "<%.*s", (int)(tag_close - tag - (empty ? 1 : 0)), tag);
    for (const char *around : walk->tags) add_declarations(out, around, element->local);
    if (empty || end == nullptr) {
        dav_text_add(out, "%s", "/>");
    } else {
        const char *close = strchr(end, '>');
        dav_text_add(out, ">%.*s", (int)(close + 1 - content), content);
    }
    change->element = "";  // set; the text is found once the walk is done
}

// Whether the property may be set or removed here; a time also notes the
// time, a dead property its change.
int property_taken(property_walk *walk, const xml_element *element) {
    int windows = xml_text_is(element->ns, element->ns_len, windows_ns);
    int is_time =
        xml_is_dav(element, "getlastmodified") ||
        (windows && xml_text_is(element->local, element->local_len, "Win32LastModifiedTime"));
    if (is_time) {
        if (!walk->in_set) return 0;  // a file always has a time
        int64_t when = element_date(element);
        if (when <= 0) return 0;
        walk->new_time = when;
        return 1;
    }
    if (is_protected(element)) return 0;
    note_dead_change(walk, element);
    return 1;
}

void note_element(const xml_element *element, void *data) {
    property_walk *walk = static_cast<property_walk *>(data);
    if (element->depth < 3) walk->tags[element->depth] = element->local;
    switch (element->depth) {
        case 0:
            walk->root_ok = xml_is_dav(element, "propertyupdate");
            break;
        case 1:
            walk->in_set = xml_is_dav(element, "set");
            walk->in_update = walk->in_set || xml_is_dav(element, "remove");
            walk->in_prop = 0;
            break;
        case 2:
            walk->in_prop = walk->in_update && xml_is_dav(element, "prop");
            break;
        case 3:
            if (!walk->root_ok || !walk->in_prop) break;
            walk->count++;
            dav_text_add_empty_property(property_taken(walk, element) ? walk->taken : walk->refused,
                                        element);
            break;
        default:
            break;
    }
}

// Reads the body into memory; null when it is missing, too long or did not
// arrive (the refusal has then been sent).
char *read_proppatch_body(connection *conn, size_t *length) {
    if (!conn->body.chunked && conn->body_length <= 0) {
        send_error_page(conn, 400, "Bad Request", "%s", "PROPPATCH needs a propertyupdate body");
        return nullptr;
    }
    if (conn->body.chunked || conn->body_length > PROPPATCH_BODY_LIMIT) {
        close_if_body_unread(conn);
        if (conn->body.chunked) conn->close_after = 1;
        send_error_page(conn, 400, "Bad Request", "%s", "Request body too long");
        return nullptr;
    }
    // One byte more than the declared body, for the terminator.
    size_t size = (size_t)conn->body_length + 1;
    char *bytes = static_cast<char *>(malloc(size));
    if (!bytes) {
        close_if_body_unread(conn);
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
        return nullptr;
    }
    append_buffer body;
    append_start(&body, bytes, size);
    if (!take_body(conn, append_to_buffer, &body)) {
        free(body.bytes);
        conn->close_after = 1;
        send_error_page(conn, 400, "Bad Request", "%s", "Incomplete request body");
        return nullptr;
    }
    // Terminated, for the walk past a property's start tag.
    body.bytes[body.length] = '\0';
    *length = body.length;
    return body.bytes;
}

}  // namespace

namespace {

void add_propstat(dav_text *responses, const dav_text *props, const char *status,
                  const char *description) {
    if (props->length == 0) return;
    dav_text_add(responses, "<d:propstat><d:prop>%.*s</d:prop><d:status>HTTP/1.1 %s</d:status>",
                 (int)props->length, props->bytes, status);
    if (description != nullptr)
        dav_text_add(responses, "<d:responsedescription>%s</d:responsedescription>", description);
    dav_text_add(responses, "%s", "</d:propstat>");
}

// The changes' element texts, now that they no longer move.
void resolve_changes(property_walk *walk) {
    for (int i = 0; i < walk->change_count; i++) {
        if (walk->changes[i].element == nullptr) continue;
        size_t end = i + 1 < walk->change_count ? walk->offsets[i + 1] : walk->elements.length;
        walk->changes[i].element = walk->elements.bytes + walk->offsets[i];
        walk->changes[i].element_len = end - walk->offsets[i];
    }
}

// Applies the update when nothing was refused; the status of what was
// taken.
const char *apply_update(connection *conn, const char *path, property_walk *walk) {
    if (walk->refused->length > 0) return "424 Failed Dependency";
    if (walk->elements.failed || walk->too_many) return "507 Insufficient Storage";
    resolve_changes(walk);
    const char *uri = conn->request.uri ? conn->request.uri : "";
    if (!change_dead_props(conn, uri, walk->changes, walk->change_count))
        return "507 Insufficient Storage";
    if (walk->new_time > 0 &&
        set_modified_within(path, write_base_of(conn, path), walk->new_time) != 0)
        return "409 Conflict";
    return "200 OK";
}

// The multistatus of one update.
void answer_update(connection *conn, const char *path, property_walk *walk) {
    const char *outcome = apply_update(conn, path, walk);
    dav_text responses = {};
    dav_text_add(&responses, "%s", "<d:response><d:href>");
    dav_text_add_href(&responses, conn->request.uri ? conn->request.uri : "");
    dav_text_add(&responses, "%s", "</d:href>");
    add_propstat(&responses, walk->refused, "403 Forbidden", "This property cannot be changed");
    add_propstat(&responses, walk->taken, outcome, nullptr);
    dav_text_add(&responses, "%s", "</d:response>\n");
    if (walk->taken->failed || walk->refused->failed) responses.failed = 1;
    send_multistatus(conn, &responses);
}

}  // namespace

void handle_proppatch_request(connection *conn, const char *path, const file_info *info) {
    if (refuse_password_file(conn, path)) return;
    int exists = info->memory != nullptr || info->modified != 0;
    if (!exists || is_hidden_path(conn, path)) {
        close_if_body_unread(conn);
        send_error_page(conn, 404, "Not Found", "%s", "File not found");
        return;
    }
    size_t length = 0;
    char *body = read_proppatch_body(conn, &length);
    if (!body) return;
    dav_text taken = {}, refused = {};
    property_walk *walk = static_cast<property_walk *>(calloc(1, sizeof *walk));
    if (walk == nullptr) {
        free(body);
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
        return;
    }
    walk->taken = &taken;
    walk->refused = &refused;
    walk->tags[0] = body;
    int well_formed = xml_walk(body, length, note_element, walk);
    if (!well_formed || !walk->root_ok || walk->count == 0) {
        send_error_page(
            conn, 400, "Bad Request", "%s",
            well_formed ? "No property to update" : "Request body is not well-formed XML");
    } else {
        answer_update(conn, path, walk);
    }
    free(body);
    dav_text_free(&walk->elements);
    free(walk);
    dav_text_free(&taken);
    dav_text_free(&refused);
}
