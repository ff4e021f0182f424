// PROPPATCH: the server keeps no properties of its own besides those of the
// file system, so every property a client sets or removes is answered 403
// Forbidden, one by one, in a multistatus document. Clients that set
// properties after an upload read that answer and carry on.
#include <stdlib.h>
#include <string.h>

#include "webdav_proppatch.h"
#include "internal.h"
#include "dispatch.h"
#include "output.h"
#include "webdav.h"
#include "xml_check.h"

namespace {

// Larger bodies are refused unread: nobody sets that many properties.
const int64_t PROPPATCH_BODY_LIMIT = 65536;

int is_dav(const xml_element *element, const char *local) {
    return xml_text_is(element->ns, element->ns_len, "DAV:") &&
           xml_text_is(element->local, element->local_len, local);
}

// Follows propertyupdate / (set | remove) / prop / PROPERTY and writes each
// property's empty element into the answer.
struct property_walk {
    dav_text *props;
    int root_ok;
    int in_update;  // the current depth-1 element is a set or remove
    int in_prop;    // the current depth-2 element is a prop inside one
    int count;
};

void note_element(const xml_element *element, void *data) {
    property_walk *walk = static_cast<property_walk *>(data);
    switch (element->depth) {
        case 0:
            walk->root_ok = is_dav(element, "propertyupdate");
            break;
        case 1:
            walk->in_update = is_dav(element, "set") || is_dav(element, "remove");
            walk->in_prop = 0;
            break;
        case 2:
            walk->in_prop = walk->in_update && is_dav(element, "prop");
            break;
        case 3:
            if (!walk->root_ok || !walk->in_prop) break;
            walk->count++;
            dav_text_add_empty_property(walk->props, element);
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
    *length = body.length;
    return body.bytes;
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
    dav_text props = {};
    property_walk walk = {&props, 0, 0, 0, 0};
    int well_formed = xml_walk(body, length, note_element, &walk);
    free(body);
    if (!well_formed || !walk.root_ok || walk.count == 0) {
        dav_text_free(&props);
        send_error_page(
            conn, 400, "Bad Request", "%s",
            well_formed ? "No property to update" : "Request body is not well-formed XML");
        return;
    }
    dav_text responses = {};
    dav_text_add(&responses, "%s", "<d:response><d:href>");
    dav_text_add_href(&responses, conn->request.uri ? conn->request.uri : "");
    dav_text_add(&responses, "%s", "</d:href><d:propstat><d:prop>");
    if (props.failed) responses.failed = 1;
    if (props.length > 0) dav_text_add(&responses, "%.*s", (int)props.length, props.bytes);
    dav_text_add(&responses, "%s",
                 "</d:prop><d:status>HTTP/1.1 403 Forbidden</d:status>"
                 "<d:responsedescription>Properties cannot be stored here"
                 "</d:responsedescription></d:propstat></d:response>\n");
    dav_text_free(&props);
    send_multistatus(conn, &responses);
}
