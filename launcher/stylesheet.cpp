// Serves the listing's stylesheet from memory through the engine's file
// hook. The hook sees every path the engine examines, so it rejects other
// paths with the cheapest tests first.
#include "stylesheet.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

const char stylesheet_uri[] = "/qorvextestingserver.css";

namespace {

const char stylesheet_name[] = "qorvextestingserver.css";
const size_t stylesheet_name_length = sizeof stylesheet_name - 1;
const char firefox_marker[] = "Firefox/";
const int last_firefox_needing_moz = 20;
const int user_agent_search_limit = 8;

std::once_flag variant_once;
const char *stylesheet_variant = nullptr;

// Firefox from version 21 on gets a copy with the "-moz-" prefixes blanked,
// so that only the standard rules speak to it; blanking keeps the length,
// so both texts are reported alike.
void make_stylesheet_variant() {
    char *copy = static_cast<char *>(malloc(stylesheet_length + 1));
    if (!copy) return;
    memcpy(copy, stylesheet_text, stylesheet_length);
    copy[stylesheet_length] = 0;
    for (char *p = copy; (p = strstr(p, "-moz-")) != nullptr; p += 5) memset(p, ' ', 5);
    stylesheet_variant = copy;
}

const char *firefox_text() {
    std::call_once(variant_once, make_stylesheet_variant);
    // Without memory for the copy the plain text still styles the page.
    return stylesheet_variant ? stylesheet_variant : stylesheet_text;
}

int wants_variant(const char *user_agent) {
    if (!user_agent) return 0;
    const char *p = strstr(user_agent, firefox_marker);
    return p && atoi(p + sizeof firefox_marker - 1) > last_firefox_needing_moz;
}

}  // namespace

const char *find_user_agent(const request_record *request) {
    int n = request->header_count < user_agent_search_limit ? request->header_count
                                                            : user_agent_search_limit;
    for (int i = 0; i < n; i++) {
        const header_field &h = request->headers[i];
        if (h.name && strcmp(h.name, "User-Agent") == 0) return h.value;
    }
    return nullptr;
}

const char *stylesheet_responder(connection *conn, const char *path, size_t *out_length) {
    if (!conn || !path) return nullptr;
    const request_record *request = qv_get_request_record(conn);
    if (!request || !request->uri) return nullptr;
    size_t n = strlen(path);
    if (n <= stylesheet_name_length) return nullptr;
    if (memcmp(path + n - stylesheet_name_length, stylesheet_name, stylesheet_name_length) != 0)
        return nullptr;
    if (strcmp(request->uri, stylesheet_uri) != 0) return nullptr;

    const char *text = wants_variant(find_user_agent(request)) ? firefox_text() : stylesheet_text;
    if (out_length) *out_length = stylesheet_length;
    return text;
}
