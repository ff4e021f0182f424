// One table of the methods: the request loop refuses by it, and OPTIONS,
// the CORS preflight and every 405 list what it answers.
#include <string.h>

#include "core/methods.h"

namespace {

struct method_row {
    const char *name;
    method_kind kind;
};

// In the order Allow lists them. POST is answered as GET: a page that
// posts to itself still loads. TRACE would echo the head back (cookies and
// credentials with it) and a static server has nothing to PATCH.
const method_row methods[] = {
    {"GET", METHOD_SERVED},      {"HEAD", METHOD_SERVED},      {"POST", METHOD_SERVED},
    {"OPTIONS", METHOD_SERVED},  {"PUT", METHOD_WEBDAV},       {"DELETE", METHOD_WEBDAV},
    {"PROPFIND", METHOD_WEBDAV}, {"PROPPATCH", METHOD_WEBDAV}, {"MKCOL", METHOD_WEBDAV},
    {"COPY", METHOD_WEBDAV},     {"MOVE", METHOD_WEBDAV},      {"LOCK", METHOD_WEBDAV},
    {"UNLOCK", METHOD_WEBDAV},   {"TRACE", METHOD_REFUSED},    {"PATCH", METHOD_REFUSED},
};

struct allow_lists {
    char plain[ALLOW_LIST_SIZE];
    char with_webdav[ALLOW_LIST_SIZE];
};

void append_names(char *list, method_kind kind) {
    for (const method_row &m : methods) {
        if (m.kind != kind) continue;
        if (list[0] != '\0') strcat(list, ", ");
        strcat(list, m.name);
    }
}

allow_lists make_allow_lists() {
    allow_lists lists{};
    append_names(lists.plain, METHOD_SERVED);
    strcpy(lists.with_webdav, lists.plain);
    append_names(lists.with_webdav, METHOD_WEBDAV);
    return lists;
}

}  // namespace

method_kind kind_of_method(const char *name) {
    for (const method_row &m : methods) {
        if (strcmp(name, m.name) == 0) return m.kind;
    }
    return METHOD_UNKNOWN;
}

const char *allowed_methods(const server_context *server) {
    // Built once, from the table, by whichever thread asks first.
    static const allow_lists lists = make_allow_lists();
    int webdav = get_option(server, PUT_DELETE_AUTH_FILE) != nullptr;
    return webdav ? lists.with_webdav : lists.plain;
}
