// Properties that clients set with PROPPATCH and read back with PROPFIND
// ("dead" properties: the server only keeps them). They live in memory, as
// locks do: a restart forgets them. They follow a MOVE and a COPY and go
// with a DELETE.
#ifndef QV_WEBDAV_DEAD_PROPS_H
#define QV_WEBDAV_DEAD_PROPS_H

#include "core/internal.h"
#include "dav/webdav.h"

// Bounds: properties held by one server, and the bytes of one property.
enum { DEAD_PROP_LIMIT = 20000, DEAD_PROP_BYTES = 16384 };

// One property to set (its element as a document of its own) or remove.
struct dead_prop_change {
    const char *ns;
    int ns_len;
    const char *local;
    int local_len;
    const char *element;  // null to remove
    size_t element_len;
};

// Applies the changes in order, all or none; 0 when there was no room.
int change_dead_props(connection *conn, const char *uri, const dead_prop_change *changes,
                      int count);

// The property's element (1), or 0 when the resource has none such.
int add_dead_prop(dav_text *out, connection *conn, const char *uri, const xml_element *name);
// Every dead property of the resource: the elements, or only their names.
void add_all_dead_props(dav_text *out, connection *conn, const char *uri, int names_only);

// A MOVE renames the properties at and below `from`, a COPY duplicates
// them; a removal drops them.
void carry_dead_props(connection *conn, const char *from, const char *to, int move);
void forget_dead_props_below(connection *conn, const char *uri);
void forget_server_dead_props(const server_context *server);

#endif
