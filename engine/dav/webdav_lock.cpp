// The locks of every server in the process in one table under one mutex:
// they are few, and each request looks at them once.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "dav/webdav_lock.h"
#include "core/internal.h"
#include "core/file_access.h"
#include "core/md5.h"
#include "http/output.h"
#include "serve/static_files.h"
#include "core/text.h"
#include "http/request_body.h"
#include "dav/webdav.h"
#include "dav/webdav_tree.h"
#include "dav/write_place.h"
#include "dav/xml_check.h"

namespace {

// Grants, renews, checks and drops write locks held in one growing array shared by every server in
// the process. A LOCK with a body is parsed into a wanted lock, tested against the held ones and
// appended; one without a body renews a lock named in its If header. Writes pass through the
// refusal check, which evaluates that header and then looks for reached locks whose token was not
// submitted. Both uris and lock keys go through uri_key before they are compared. Helpers that
// walk the table expect the caller to hold the mutex, and expired locks are purged before lookups
// rather than by a timer.
enum { TOKEN_SIZE = 64, OWNER_SIZE = 1024 };

// Plain data without owned pointers, so entries can be copied by assignment when the table is
// compacted or an answer needs a snapshot. The server pointer keeps apart servers that share the
// table and may serve equal uris.
struct dav_lock {
    const server_context *server;
    char key[QV_PATH_MAX];  // the locked uri, without a trailing '/'
    char token[TOKEN_SIZE];
    // Holds more than the bare content: take_owner stores the namespace declarations, a '>' and
    // then the content, and add_active_lock relies on that shape. Empty means no owner element is
    // answered.
    char owner[OWNER_SIZE];  // the client's owner element's content, as sent
    int exclusive, infinite;
    // The granted duration, repeated in answers as it was granted; the time that really ends the
    // lock is expires.
    int seconds;
    int64_t expires;  // monotonic milliseconds
};

// Guards table and table_count. It is not recursive, so code that holds it must not call the
// functions here that take it themselves, such as add_lock_discovery.
std::mutex table_lock;
// Grown by realloc in grant_lock, so a pointer to an entry is good only while table_lock is held.
dav_lock *table;
int table_count;

// A lock on "/a" with infinite depth covers "/a" and "/a/b"; with depth 0 it covers "/a" alone.
// The key must already have gone through uri_key, since the first test is an exact comparison.
int covers(const dav_lock *lock, const char *key) {
    if (strcmp(lock->key, key) == 0) return 1;
    return lock->infinite && uri_same_or_below(key, lock->key);
}

// Drops the locks whose time ran out; under table_lock.
void drop_expired(void) {
    // The monotonic clock keeps a change of the system's date from ending or prolonging locks.
    int64_t now = platform_monotonic_ms();
    int kept = 0;
    for (int i = 0; i < table_count; i++) {
        // Compacts in place: kept never passes i, so no entry is overwritten before it was looked
        // at. A lock whose expiry equals now is dropped.
        if (table[i].expires > now) table[kept++] = table[i];
    }
    table_count = kept;
}

// The token is a slice of a header without a terminator, so its length is compared first; a mere
// prefix of a held token does not match. Call under table_lock, and use the result only until the
// table changes.
dav_lock *lock_with_token(const server_context *server, const char *token, int length) {
    for (int i = 0; i < table_count; i++) {
        if (table[i].server == server && (int)strlen(table[i].token) == length &&
            memcmp(table[i].token, token, (size_t)length) == 0)
            return &table[i];
    }
    return nullptr;
}

struct token_scope {
    const server_context *server;
};

// The callback evaluate_if_header uses for a token condition. It takes no mutex because
// read_if_header runs with table_lock held. A token of a live lock that covers some other place
// counts as false here.
int token_covers(void *data, const char *uri, const char *token, int length) {
    const token_scope *scope = static_cast<const token_scope *>(data);
    char key[QV_PATH_MAX];
    uri_key(uri, key);
    const dav_lock *lock = lock_with_token(scope->server, token, length);
    return lock != nullptr && covers(lock, key);
}

// Looks only at whether the If header named the token, not at whether the condition around it was
// true; refuse_by_locks has tested the header's truth before.
int token_submitted(const if_header_state *state, const char *token) {
    for (int i = 0; i < state->token_count; i++) {
        if ((int)strlen(token) == state->token_lengths[i] &&
            memcmp(token, state->tokens[i], (size_t)state->token_lengths[i]) == 0)
            return 1;
    }
    return 0;
}

// The key shown is that of the lock in the way, which may lie above or below the uri the client
// asked for.
void send_locked(connection *conn, const char *key) {
    close_if_body_unread(conn);
    send_error_page(conn, 423, "Locked", "%s is locked", key);
}

// Reads the request's If header under table_lock; `state` holds with no
// header at all.
void read_if_header(connection *conn, const char *uri, const file_info *info,
                    if_header_state *state) {
    const char *value = find_header_value(&conn->request, "If");
    memset(state, 0, sizeof *state);
    state->holds = 1;
    if (value == nullptr) return;
    char tag[64] = "";
    // With neither a modification time nor memory content the resource counts as absent. The tag
    // then stays empty, and an entity tag condition in the header is false before any Not.
    if (info != nullptr && (info->modified != 0 || info->memory != nullptr)) format_etag(info, tag);
    token_scope scope = {conn->server};
    evaluate_if_header(value, uri, tag, token_covers, &scope, state);
}

}  // namespace

// The header is judged before the table: one that does not hold gives 412 even where nothing is
// locked. Expired locks go first, so that they neither block the write nor make a token condition
// true.
int refuse_by_locks(connection *conn, const char *uri, const file_info *info, lock_reach reach) {
    if (reach == LOCK_REACH_NONE) return 0;
    char key[QV_PATH_MAX];
    uri_key(uri, key);
    std::lock_guard<std::mutex> guard(table_lock);
    drop_expired();
    if_header_state state;
    read_if_header(conn, uri, info, &state);
    if (!state.holds) {
        close_if_body_unread(conn);
        send_error_page(conn, 412, "Precondition Failed", "%s", "");
        return 1;
    }
    for (int i = 0; i < table_count; i++) {
        const dav_lock *lock = &table[i];
        if (lock->server != conn->server) continue;
        // The tree reach adds locks below the target. For a DELETE of "/a" with a lock on "/a/b",
        // covers is false, but the lock's key lies below "/a", so its token is needed too.
        int reached =
            covers(lock, key) || (reach == LOCK_REACH_TREE && uri_same_or_below(lock->key, key));
        if (reached && !token_submitted(&state, lock->token)) {
            send_locked(conn, lock->key);
            return 1;
        }
    }
    return 0;
}

// Removes locks rooted at uri or below it. An infinite lock rooted higher up stays, because its
// own root still exists.
void forget_locks_below(connection *conn, const char *uri) {
    char key[QV_PATH_MAX];
    uri_key(uri, key);
    std::lock_guard<std::mutex> guard(table_lock);
    int kept = 0;
    for (int i = 0; i < table_count; i++) {
        if (table[i].server != conn->server || !uri_same_or_below(table[i].key, key))
            table[kept++] = table[i];
    }
    table_count = kept;
}

// Entries keep a raw pointer to their server, so they must be gone before that server's memory is;
// otherwise a later server at the same address would inherit them.
void forget_server_locks(const server_context *server) {
    std::lock_guard<std::mutex> guard(table_lock);
    int kept = 0;
    for (int i = 0; i < table_count; i++) {
        if (table[i].server != server) table[kept++] = table[i];
    }
    table_count = kept;
}

namespace {

// The "<d:owner" tag is left open on purpose: the stored owner text brings the declarations and
// the closing '>' itself. Takes no mutex, so it works on a table entry under table_lock as well as
// on a private copy.
void add_active_lock(dav_text *out, const dav_lock *lock) {
    dav_text_add(out,
                 "<d:activelock><d:locktype><d:write/></d:locktype>"
                 "<d:lockscope><d:%s/></d:lockscope><d:depth>%s</d:depth>%s%s%s"
                 "<d:timeout>Second-%d</d:timeout><d:locktoken><d:href>%s</d:href>"
                 "</d:locktoken><d:lockroot><d:href>",
                 lock->exclusive ? "exclusive" : "shared", lock->infinite ? "infinity" : "0",
                 lock->owner[0] ? "<d:owner" : "", lock->owner, lock->owner[0] ? "</d:owner>" : "",
                 lock->seconds, lock->token);
    dav_text_add_href(out, lock->key);
    dav_text_add(out, "%s", "</d:href></d:lockroot></d:activelock>");
}

}  // namespace

// Takes table_lock itself, so the caller must not hold it. The list includes infinite locks held
// on folders above uri, not just locks made on uri.
void add_lock_discovery(dav_text *out, connection *conn, const char *uri) {
    char key[QV_PATH_MAX];
    uri_key(uri, key);
    std::lock_guard<std::mutex> guard(table_lock);
    drop_expired();
    dav_text_add(out, "%s", "<d:lockdiscovery>");
    for (int i = 0; i < table_count; i++) {
        if (table[i].server == conn->server && covers(&table[i], key))
            add_active_lock(out, &table[i]);
    }
    dav_text_add(out, "%s", "</d:lockdiscovery>");
}

void add_supported_locks(dav_text *out) {
    dav_text_add(out, "%s",
                 "<d:supportedlock><d:lockentry><d:lockscope><d:exclusive/></d:lockscope>"
                 "<d:locktype><d:write/></d:locktype></d:lockentry><d:lockentry>"
                 "<d:lockscope><d:shared/></d:lockscope><d:locktype><d:write/></d:locktype>"
                 "</d:lockentry></d:supportedlock>");
}

namespace {

// What a LOCK body asks for.
struct lock_request {
    // Allocated by read_lock_body and freed by handle_lock_request. The three pointers below point
    // into it, so the owner must be taken before it is freed.
    char *body;
    int root_ok, exclusive, shared;
    const char *owner_start;  // the owner element's content, null for none
    const char *root_tag;     // the lockinfo start tag, for its declarations
    const char *owner_tag;    // and the owner's
};

// Called by xml_walk for each element, with depth 0 for the root. Owner is looked for at depth 1,
// while the scope names sit one level further down, inside their wrapper element.
void note_lock_element(const xml_element *element, void *data) {
    lock_request *request = static_cast<lock_request *>(data);
    if (element->depth == 0) {
        request->root_ok = xml_is_dav(element, "lockinfo");
        request->root_tag = element->local;
    } else if (element->depth == 1 && xml_is_dav(element, "owner")) {
        request->owner_start = xml_start_tag_end(element);
        request->owner_tag = element->local;
    } else if (element->depth == 2) {
        if (xml_is_dav(element, "exclusive")) request->exclusive = 1;
        if (xml_is_dav(element, "shared")) request->shared = 1;
    }
}

// The owner element's declarations and content, as the answer repeats it.
void take_owner(const lock_request *request, char owner[OWNER_SIZE]) {
    owner[0] = '\0';
    if (request->owner_start == nullptr) return;
    const char *end = xml_element_end(request->owner_start);
    if (end == nullptr) return;
    dav_text text = {};
    // Prefixes used in the owner's content may be declared on the lockinfo tag or on the owner
    // tag. Both sets are copied, since the answer repeats the content outside the client's
    // document.
    add_declarations(&text, request->root_tag, request->owner_tag);
    add_declarations(&text, request->owner_tag, nullptr);
    dav_text_add(&text, ">%.*s", (int)(end - request->owner_start), request->owner_start);
    // Too long to repeat: left out.
    if (!text.failed && text.length < OWNER_SIZE) memcpy(owner, text.bytes, text.length + 1);
    dav_text_free(&text);
}

// A missing header gives 600 seconds, and so does "Second-0". "Infinite, Second-4100000000" gives
// 86400: the number is found wherever it stands in the value and then capped, and strtol's result
// on overflow is capped the same way.
int requested_seconds(connection *conn) {
    const char *value = find_header_value(&conn->request, "Timeout");
    if (value == nullptr) return LOCK_DEFAULT_SECONDS;
    const char *second = strstr(value, "Second-");
    if (second == nullptr) return LOCK_MAX_SECONDS;  // Infinite
    long seconds = strtol(second + 7, nullptr, 10);
    if (seconds <= 0) return LOCK_DEFAULT_SECONDS;
    return seconds > LOCK_MAX_SECONDS ? LOCK_MAX_SECONDS : (int)seconds;
}

// The atomic counter gives two calls within the same millisecond different seeds. The text is 16
// characters of scheme plus 36 of grouped hex digits, 52 in all, so it fits TOKEN_SIZE with its
// terminator.
void make_token(char token[TOKEN_SIZE]) {
    static std::atomic<unsigned long long> sequence{0};
    char seed[96], hex[33];
    snprintf(seed, sizeof seed, "%llx.%lld.%lld.%p", sequence.fetch_add(1),
             (long long)platform_monotonic_ms(), (long long)time(nullptr), (void *)&sequence);
    md5_hex_of_strings(hex, seed, (const char *)nullptr);
    snprintf(token, TOKEN_SIZE, "opaquelocktoken:%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12,
             hex + 16, hex + 20);
}

// The body is built whole before the head, because the head carries its length and an allocation
// failure must still be able to become a 500. Call it without table_lock, passing a lock that no
// other thread can change.
void send_lock_answer(connection *conn, int status, const dav_lock *lock, int with_token) {
    dav_text body = {};
    dav_text_add(&body, "%s",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<d:prop xmlns:d=\"DAV:\"><d:lockdiscovery>");
    add_active_lock(&body, lock);
    dav_text_add(&body, "%s", "</d:lockdiscovery></d:prop>\n");
    if (body.failed) {
        dav_text_free(&body);
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
        return;
    }
    response_head head;
    start_response_head(&head, status, status == 201 ? "Created" : "OK");
    add_head_line(&head, "Content-Type: text/xml; charset=utf-8");
    if (with_token) add_head_line(&head, "Lock-Token: <%s>", lock->token);
    add_length_line(&head, (int64_t)body.length);
    add_head_line(&head, "Connection: %s", connection_header_value(conn));
    send_response_head(conn, &head);
    send_body(conn, body.bytes, (int64_t)body.length);
    dav_text_free(&body);
}

// A LOCK without a body renews the lock whose token the If header names.
void refresh_lock(connection *conn, const char *key, const file_info *info) {
    std::unique_lock<std::mutex> guard(table_lock);
    drop_expired();
    if_header_state state;
    read_if_header(conn, key, info, &state);
    for (int i = 0; i < state.token_count; i++) {
        dav_lock *lock = lock_with_token(conn->server, state.tokens[i], state.token_lengths[i]);
        // Tokens of expired locks, or of locks that do not cover this uri, are passed over; the
        // first one that fits is renewed and the rest are ignored.
        if (lock == nullptr || !covers(lock, key)) continue;
        lock->seconds = requested_seconds(conn);
        lock->expires = platform_monotonic_ms() + (int64_t)lock->seconds * 1000;
        // Once the mutex is released another request may move or drop the entry, so the answer is
        // made from a copy.
        dav_lock copy = *lock;
        guard.unlock();
        send_lock_answer(conn, 200, &copy, 0);
        return;
    }
    guard.unlock();
    send_error_page(conn, 412, "Precondition Failed", "%s", "No lock of this resource was named");
}

// Whether a new lock may join those there; under table_lock.
int lock_conflicts(const server_context *server, const dav_lock *wanted) {
    for (int i = 0; i < table_count; i++) {
        const dav_lock *held = &table[i];
        if (held->server != server) continue;
        // Checked both ways: a new infinite lock on "/a" meets a held one on "/a/b", though the
        // held one does not cover "/a". A new depth 0 lock on "/a" does not meet it. Overlapping
        // locks can coexist only when both are shared.
        int overlap = covers(held, wanted->key) || covers(wanted, held->key);
        if (overlap && (held->exclusive || wanted->exclusive)) return 1;
    }
    return 0;
}

// Reads the body into `request`; 0 when refused (and answered).
int read_lock_body(connection *conn, lock_request *request) {
    enum { LOCK_BODY_LIMIT = 65536 };
    // A chunked body gets the most room, and must fit it.
    int64_t declared = conn->body.chunked ? (int64_t)LOCK_BODY_LIMIT : conn->body_length;
    // One byte more than the body, for the terminator written below: a body of exactly 65536 bytes
    // is accepted into a buffer of 65537.
    size_t size = (size_t)declared + 1;
    request->body = declared <= LOCK_BODY_LIMIT ? static_cast<char *>(malloc(size)) : nullptr;
    if (request->body == nullptr) {
        close_if_body_unread(conn);
        send_error_page(conn, 400, "Bad Request", "%s", "Request body too long");
        return 0;
    }
    append_buffer body;
    append_start(&body, request->body, size);
    int whole = take_body(conn, append_to_buffer, &body);
    request->body[body.length] = '\0';
    // A body cut short is not parsed. The last test wants exactly one scope: neither gives 0 and
    // 0, both give 1 and 1, and either case is refused.
    if (whole && xml_walk(request->body, body.length, note_lock_element, request) &&
        request->root_ok && request->exclusive != request->shared)
        return 1;
    conn->close_after = !whole;
    send_error_page(conn, 400, "Bad Request", "%s", "The body is no lockinfo");
    return 0;
}

// An unmapped uri is locked as an empty file made for it: 0, or the status
// that tells why it could not be made.
int make_locked_empty_file(connection *conn, const char *path) {
    write_place place;
    FILE *file = nullptr;
    if (open_write_place(path, write_base_of(conn, path), &place) == 0)
        file = platform_folder_create_file(place.folder, place.name);
    // Closing the place may change errno, so the failure's value is kept across it for
    // status_of_error.
    int saved = errno;
    close_write_place(&place);
    errno = saved;
    if (file == nullptr) {
        int status = status_of_error(errno);
        // An error without a status of its own becomes 409, a conflict with the state of the tree,
        // rather than a server failure.
        return status == 500 ? 409 : status;
    }
    fclose(file);
    return 0;
}

void grant_lock(connection *conn, const char *path, const file_info *info, dav_lock *wanted) {
    int exists = info->modified != 0 || info->memory != nullptr;
    // Held from the conflict check until the entry is in the table; if it were released between,
    // two exclusive requests could both find the place free.
    std::unique_lock<std::mutex> guard(table_lock);
    drop_expired();
    if (lock_conflicts(conn->server, wanted)) {
        guard.unlock();
        send_locked(conn, wanted->key);
        return;
    }
    // The limit counts the locks of all servers in the process. Entries are added one at a time,
    // so equality is enough of a test.
    if (table_count == LOCK_LIMIT) {
        guard.unlock();
        refuse_request(conn, 507, "Too many locks");
        return;
    }
    // Made only after the conflict and limit checks, so that a refused lock leaves no empty file
    // behind.
    int refused = exists ? 0 : make_locked_empty_file(conn, path);
    if (refused != 0) {
        guard.unlock();
        refuse_request(conn, refused, "The lock's resource cannot be made");
        return;
    }
    int created = !exists;
    dav_lock *grown = static_cast<dav_lock *>(realloc(table, (table_count + 1) * sizeof *table));
    if (grown == nullptr) {
        guard.unlock();
        // Takes back only a file this request has just made; a resource that existed before is
        // left alone.
        if (created) remove_tree(path, write_base_of(conn, path));
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
        return;
    }
    table = grown;
    table[table_count++] = *wanted;
    guard.unlock();
    send_lock_answer(conn, created ? 201 : 200, wanted, 1);
}

}  // namespace

void handle_lock_request(connection *conn, const char *path, const file_info *info) {
    // A lock may make an empty file: never a hidden one, nor an upload's
    // temporary (the write gate has refused password files already: an
    // empty one would shut its folder).
    if (refuse_hidden_target(conn, path) || refuse_temp_name(conn, path)) return;
    char key[QV_PATH_MAX];
    uri_key(conn->request.uri ? conn->request.uri : "/", key);
    // Without a body there is nothing to ask for, so this is a renewal. A chunked body has no
    // declared length and is therefore read as a new lock request.
    if (conn->body_length <= 0 && !conn->body.chunked) {
        refresh_lock(conn, key, info);
        return;
    }
    lock_request request = {};
    if (!read_lock_body(conn, &request)) {
        free(request.body);
        return;
    }
    // On the heap because the key and owner buffers are large for a stack. grant_lock copies the
    // struct into the table, so it is freed here whether or not the lock was granted.
    dav_lock *wanted = static_cast<dav_lock *>(calloc(1, sizeof *wanted));
    if (wanted != nullptr) {
        const char *depth = find_header_value(&conn->request, "Depth");
        wanted->server = conn->server;
        bounded_copy(wanted->key, sizeof wanted->key, key);
        make_token(wanted->token);
        take_owner(&request, wanted->owner);
        wanted->exclusive = request.exclusive;
        // Anything but an exact "0" locks the whole tree below, including a missing Depth header.
        wanted->infinite = depth == nullptr || strcmp(depth, "0") != 0;
        wanted->seconds = requested_seconds(conn);
        wanted->expires = platform_monotonic_ms() + (int64_t)wanted->seconds * 1000;
        grant_lock(conn, path, info, wanted);
    } else {
        send_error_page(conn, 500, "Internal Server Error", "%s", "out of memory");
    }
    free(wanted);
    free(request.body);
}

void handle_unlock_request(connection *conn) {
    close_if_body_unread(conn);
    const char *value = find_header_value(&conn->request, "Lock-Token");
    const char *open = value ? strchr(value, '<') : nullptr;
    const char *close = open ? strchr(open, '>') : nullptr;
    if (close == nullptr) {
        refuse_request(conn, 400, "UNLOCK needs a Lock-Token");
        return;
    }
    char key[QV_PATH_MAX];
    uri_key(conn->request.uri ? conn->request.uri : "/", key);
    std::unique_lock<std::mutex> guard(table_lock);
    drop_expired();
    // The token is what stands between the brackets: "<abc>" is passed as "abc" with length 3. The
    // uri may be any place the lock covers, not only its root. To remove the entry the last one is
    // moved into its slot, which is fine because the table's order carries no meaning.
    dav_lock *lock = lock_with_token(conn->server, open + 1, (int)(close - open - 1));
    if (lock == nullptr || !covers(lock, key)) {
        guard.unlock();
        refuse_request(conn, 409, "No such lock on this resource");
        return;
    }
    *lock = table[--table_count];
    guard.unlock();
    send_empty_answer(conn, 204, "No Content");
}

namespace {

// The path of a tagged resource ("<http://host/x%20y>" or "</x y>").
void tagged_path(const char *tag, int length, char out[QV_PATH_MAX]) {
    char text[QV_PATH_MAX];
    if (length >= QV_PATH_MAX) length = QV_PATH_MAX - 1;
    memcpy(text, tag, (size_t)length);
    text[length] = '\0';
    const char *path = text;
    const char *scheme = strstr(text, "://");
    if (scheme != nullptr) {
        path = strchr(scheme + 3, '/');
        if (path == nullptr) path = "/";
    }
    decode_url_escapes(path, (int)strlen(path), out, QV_PATH_MAX, 0);
    cut_trailing_separators(out);
}

const char *skip_blanks(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

struct if_reading {
    const char *request_uri;
    const char *tag;
    token_test lock_holds;
    void *data;
    if_header_state *state;
    // The place the conditions now being read apply to: the request's own uri until a tag replaces
    // it, then the tagged one for the lists that follow.
    char resource[QV_PATH_MAX];
};

// One condition at p: its truth into *result; the end, or null when it
// is malformed.
const char *read_condition(if_reading *reading, const char *p, int *result) {
    int negated = ascii_ncasecmp(p, "Not", 3) == 0;
    if (negated) p = skip_blanks(p + 3);
    char close = *p == '<' ? '>' : *p == '[' ? ']' : 0;
    const char *end = close ? strchr(p + 1, close) : nullptr;
    if (end == nullptr) return nullptr;
    int length = (int)(end - p - 1);
    if (*p == '<') {
        if_header_state *state = reading->state;
        // Tokens beyond the array's 32 are not recorded as submitted, but their conditions are
        // still tested. The pointers lead into the header value, which must outlive the state.
        if (state->token_count < (int)(sizeof state->tokens / sizeof state->tokens[0])) {
            state->tokens[state->token_count] = p + 1;
            state->token_lengths[state->token_count++] = length;
        }
        *result = reading->lock_holds(reading->data, reading->resource, p + 1, length);
    } else {
        // An entity tag is known only for the request's own resource, so such a condition under a
        // tag naming another place is false. The comparison is exact, quotes included.
        char own[QV_PATH_MAX];
        uri_key(reading->request_uri, own);
        *result = strcmp(own, reading->resource) == 0 && reading->tag[0] != '\0' &&
                  (int)strlen(reading->tag) == length && memcmp(reading->tag, p + 1, length) == 0;
    }
    if (negated) *result = !*result;
    return end + 1;
}

}  // namespace

// Conditions within one pair of parentheses must all hold, and one holding list is enough: "(<t1>)
// (Not <t2>)" holds when t1 covers the resource or t2 does not. The caller must zero state first,
// since tokens are appended at token_count.
void evaluate_if_header(const char *value, const char *request_uri, const char *tag,
                        token_test lock_holds, void *data, if_header_state *state) {
    if_reading reading = {request_uri, tag, lock_holds, data, state, ""};
    uri_key(request_uri, reading.resource);
    int any_list_holds = 0;
    const char *p = skip_blanks(value);
    while (p != nullptr && *p != '\0') {
        if (*p == '<') {
            const char *end = strchr(p, '>');
            if (end == nullptr) break;
            tagged_path(p + 1, (int)(end - p - 1), reading.resource);
            p = skip_blanks(end + 1);
            continue;
        }
        if (*p != '(') break;
        int list_holds = 1;
        p = skip_blanks(p + 1);
        while (p != nullptr && *p != ')' && *p != '\0') {
            int result = 0;
            p = read_condition(&reading, p, &result);
            if (p != nullptr) p = skip_blanks(p);
            // A false condition does not end the list: the rest must still be read, to record
            // their tokens and to find the closing parenthesis.
            list_holds = list_holds && result;
        }
        if (p == nullptr || *p != ')') {
            any_list_holds = 0;  // a malformed header holds for nothing
            break;
        }
        any_list_holds = any_list_holds || list_holds;
        p = skip_blanks(p + 1);
    }
    state->holds = any_list_holds;
}
