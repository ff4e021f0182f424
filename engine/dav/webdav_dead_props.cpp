// One table for every server in the process, under one mutex, as the
// locks are kept: a request looks at it once.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "dav/webdav_dead_props.h"
#include "core/internal.h"
#include "http/output.h"
#include "core/text.h"
#include "dav/webdav.h"
#include "dav/xml_check.h"

namespace {

// Keeps the properties that requests set on resources as a flat array of entries, each found by
// its server, its resource's key and its name. The public functions turn a uri into a key with
// uri_key, take table_lock and then scan the array from end to end; the helpers before them expect
// the lock to be held. An entry owns its four strings, which come from copy_text and go through
// free_prop, while the server pointer is only compared.
struct dead_prop {
    const server_context *server;
    char *key;  // the resource's uri, without a trailing '/'
    char *ns;   // the namespace as the client wrote it
    char *local;
    char *element;  // the whole element, with the declarations it needs
};

// Not recursive: a public function that holds it must not call another one that takes it.
std::mutex table_lock;
// The first table_count of table_room slots are in use. Their order means nothing, since removal
// fills a gap from the end.
dead_prop *table;
int table_count, table_room;

// The text needs no terminating zero, so a name can be copied straight out of a longer text. The
// caller frees the result.
char *copy_text(const char *text, size_t length) {
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

void free_prop(dead_prop *prop) {
    free(prop->key);
    free(prop->ns);
    free(prop->local);
    free(prop->element);
}

int names_match(const dead_prop *prop, const char *ns, int ns_len, const char *local,
                int local_len) {
    return xml_text_is(ns, ns_len, prop->ns) && xml_text_is(local, local_len, prop->local);
}

int find_prop(const server_context *server, const char *key, const char *ns, int ns_len,
              const char *local, int local_len) {
    for (int i = 0; i < table_count; i++) {
        if (table[i].server == server && strcmp(table[i].key, key) == 0 &&
            names_match(&table[i], ns, ns_len, local, local_len))
            return i;
    }
    return -1;
}

// The last entry moves into the gap: with 5 entries, removing 1 puts entry 4 there and leaves 4.
// Indexes and pointers into the table are stale afterwards, and a loop that removes must run
// downwards.
void remove_at(int i) {
    free_prop(&table[i]);
    table[i] = table[--table_count];
}

int server_count(const server_context *server) {
    int count = 0;
    for (int i = 0; i < table_count; i++) count += table[i].server == server;
    return count;
}

// Room for `more` entries; under table_lock.
int make_room(int more) {
    // Doubling keeps growth rare: 60 entries and 10 more exceed 64 slots, so the room becomes 128.
    // When realloc fails the old table stays valid and untouched.
    if (table_count + more <= table_room) return 1;
    int room = table_room ? table_room : 64;
    while (room < table_count + more) room *= 2;
    dead_prop *grown = static_cast<dead_prop *>(realloc(table, (size_t)room * sizeof *table));
    if (grown == nullptr) return 0;
    table = grown;
    table_room = room;
    return 1;
}

// Writes to the next slot without checking for one, so make_room must have succeeded first.
int add_prop(const server_context *server, const char *key, const dead_prop_change *change) {
    dead_prop prop = {server, copy_text(key, strlen(key)),
                      copy_text(change->ns, (size_t)change->ns_len),
                      copy_text(change->local, (size_t)change->local_len),
                      copy_text(change->element, change->element_len)};
    // All four copies are tried before this test, and free_prop may be given the missing ones
    // because free accepts null.
    if (!prop.key || !prop.ns || !prop.local || !prop.element) {
        free_prop(&prop);
        return 0;
    }
    table[table_count++] = prop;
    return 1;
}

// The element built here borrows the entry's strings, so it must be used up while the lock is
// held.
void add_name(dav_text *out, const dead_prop *prop) {
    xml_element name = {0,   prop->ns,    (int)strlen(prop->ns),
                        '"', prop->local, (int)strlen(prop->local)};
    dav_text_add_empty_property(out, &name);
}

}  // namespace

int change_dead_props(connection *conn, const char *uri, const dead_prop_change *changes,
                      int count) {
    char key[QV_PATH_MAX];
    uri_key(uri, key);
    std::lock_guard<std::mutex> guard(table_lock);
    // Checked before anything changes, so that the update is all or none.
    if (server_count(conn->server) + count > DEAD_PROP_LIMIT || !make_room(count)) return 0;
    for (int c = 0; c < count; c++) {
        if (changes[c].element_len > DEAD_PROP_BYTES) return 0;
    }
    for (int c = 0; c < count; c++) {
        const dead_prop_change *change = &changes[c];
        // Searched anew for each change, because earlier ones may have moved entries. If one name
        // comes twice, the later change therefore wins.
        int at = find_prop(conn->server, key, change->ns, change->ns_len, change->local,
                           change->local_len);
        if (at >= 0) remove_at(at);
        if (change->element != nullptr && !add_prop(conn->server, key, change)) return 0;
    }
    return 1;
}

int add_dead_prop(dav_text *out, connection *conn, const char *uri, const xml_element *name) {
    char key[QV_PATH_MAX];
    uri_key(uri, key);
    std::lock_guard<std::mutex> guard(table_lock);
    int at = find_prop(conn->server, key, name->ns, name->ns_len, name->local, name->local_len);
    if (at < 0) return 0;
    // Written out under the lock, since another thread could otherwise free the element meanwhile.
    // It goes in as an argument, so a percent sign in it is not taken for a format.
    dav_text_add(out, "%s", table[at].element);
    return 1;
}

void add_all_dead_props(dav_text *out, connection *conn, const char *uri, int names_only) {
    char key[QV_PATH_MAX];
    uri_key(uri, key);
    std::lock_guard<std::mutex> guard(table_lock);
    for (int i = 0; i < table_count; i++) {
        if (table[i].server != conn->server || strcmp(table[i].key, key) != 0) continue;
        if (names_only)
            add_name(out, &table[i]);
        else
            dav_text_add(out, "%s", table[i].element);
    }
}

void carry_dead_props(connection *conn, const char *from, const char *to, int move) {
    char source[QV_PATH_MAX], target[QV_PATH_MAX];
    uri_key(from, source);
    uri_key(to, target);
    std::lock_guard<std::mutex> guard(table_lock);
    // What was at the target was replaced.
    for (int i = table_count - 1; i >= 0; i--) {
        // Going down, the entry that remove_at moves into the gap has already been looked at, so
        // none is skipped.
        if (table[i].server == conn->server && uri_same_or_below(table[i].key, target))
            remove_at(i);
    }
    size_t source_length = strlen(source);
    // Copies are appended above the index, so the downward walk never meets them and cannot copy a
    // copy.
    for (int i = table_count - 1; i >= 0; i--) {
        dead_prop *prop = &table[i];
        if (prop->server != conn->server || !uri_same_or_below(prop->key, source)) continue;
        char key[QV_PATH_MAX];
        // The part of the key below the source is kept: from "/a" to "/b", the key "/a/x" becomes
        // "/b/x", and "/a" itself becomes "/b".
        bounded_format(conn, key, sizeof key, "%s%s", target, prop->key + source_length);
        char *renamed = copy_text(key, strlen(key));
        if (renamed == nullptr) continue;
        if (move) {
            // The entry takes over the new key, so it is not freed here as it is after a copy.
            free(prop->key);
            prop->key = renamed;
            continue;
        }
        // Holds the string pointers themselves and not the entry: make_room may move the table,
        // which leaves prop dangling but the strings where they are.
        dead_prop_change copy = {prop->ns,      (int)strlen(prop->ns),
                                 prop->local,   (int)strlen(prop->local),
                                 prop->element, strlen(prop->element)};
        if (make_room(1)) add_prop(conn->server, renamed, &copy);
        free(renamed);
    }
}

void forget_dead_props_below(connection *conn, const char *uri) {
    char key[QV_PATH_MAX];
    uri_key(uri, key);
    std::lock_guard<std::mutex> guard(table_lock);
    for (int i = table_count - 1; i >= 0; i--) {
        if (table[i].server == conn->server && uri_same_or_below(table[i].key, key)) remove_at(i);
    }
}

// Entries know their server by address alone, so any left after its end would pass to a later
// server at the same address.
void forget_server_dead_props(const server_context *server) {
    std::lock_guard<std::mutex> guard(table_lock);
    for (int i = table_count - 1; i >= 0; i--) {
        if (table[i].server == server) remove_at(i);
    }
}
