// HTTP Digest authentication (MD5, qop "auth") against plain-text password
// files of "user:realm:ha1" lines. Password files are opened for every check,
// so edits take effect with the next request.
//
// Nonces are the server's own: "<time>.<serial><mac>", where the serial
// makes every challenge's nonce a nonce of its own and the mac is keyed with
// a secret drawn once per process. A nonce therefore proves that this
// process issued it and when, without any table of issued nonces; a forged
// one is refused and an old one is refused as stale, so that clients retry
// with a fresh nonce without asking the user again. What a nonce has been
// used for is kept (digest_guard.cpp): its count must grow with every use,
// so that a captured header opens nothing a second time.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "auth/digest.h"
#include "auth/digest_guard.h"
#include "core/context.h"
#include "core/internal.h"
#include "core/file_access.h"
#include "core/logging.h"
#include "core/md5.h"
#include "http/output.h"
#include "auth/secrets.h"
#include "core/text.h"

namespace {

// The password file that protects the folder it lies in.
const char password_file_name[] = ".htpasswd";

// After the dot: 8 hexadecimal digits of serial, 24 of mac (96 bits).
enum { NONCE_TEXT_SIZE = 64, SERIAL_DIGITS = 8, MAC_DIGITS = 24 };
enum nonce_state { NONCE_FORGED, NONCE_STALE, NONCE_FRESH };

std::once_flag digest_once;
char nonce_key[33];

void draw_nonce_key() {
    char random_hex[33] = "";
    unsigned char bytes[16];
    if (platform_random_bytes(bytes, sizeof bytes) == 0) {
        for (int i = 0; i < 16; i++) snprintf(random_hex + i * 2, 3, "%02x", bytes[i]);
    }
    // Where the system gives no random bytes this is all there is; where it
    // does, the mix costs nothing.
    char mix[160];
    long long ticks = (long long)std::chrono::steady_clock::now().time_since_epoch().count();
    snprintf(mix, sizeof mix, "%llx:%lx:%llx:%lx:%p", (unsigned long long)time(nullptr),
             platform_process_id(), (unsigned long long)ticks, (unsigned long)clock(),
             (void *)&mix);
    md5_hex_of_strings(nonce_key, random_hex, ":", mix, nullptr);
}

// Nested rather than a plain MD5(key:time), so that no length extension of
// a seen mac gives a valid one.
void nonce_mac(const char *stamp, char out[33]) {
    char inner[33];
    md5_hex_of_strings(inner, nonce_key, ":", stamp, nullptr);
    md5_hex_of_strings(out, nonce_key, ":", inner, nullptr);
}

std::atomic<uint32_t> next_serial{0};
std::atomic<uint32_t> next_scope{0};

// Which server of the process a nonce belongs to: the counts used with a
// nonce are kept by the server that issued it, so a nonce that another
// server of the same process took would open its counts afresh there.
uint32_t nonce_scope_of(server_context *server) {
    std::atomic<uint32_t> &scope = server->digest_guard.nonce_scope;
    uint32_t current = scope.load();
    if (current != 0) return current;
    uint32_t fresh = next_scope.fetch_add(1) + 1;
    return scope.compare_exchange_strong(current, fresh) ? fresh : current;
}

// The mac of stamp and serial, of which the nonce carries MAC_DIGITS.
void nonce_mac_of(server_context *server, const char *stamp, const char *serial, char out[33]) {
    char signed_text[64];
    snprintf(signed_text, sizeof signed_text, "%s:%s:%x", stamp, serial,
             (unsigned)nonce_scope_of(server));
    nonce_mac(signed_text, out);
}

void make_nonce(server_context *server, char out[NONCE_TEXT_SIZE]) {
    digest_start();
    char stamp[24], serial[SERIAL_DIGITS + 1], mac[33];
    snprintf(stamp, sizeof stamp, "%llu", (unsigned long long)time(nullptr));
    snprintf(serial, sizeof serial, "%08x", (unsigned)next_serial.fetch_add(1));
    nonce_mac_of(server, stamp, serial, mac);
    snprintf(out, NONCE_TEXT_SIZE, "%s.%s%.*s", stamp, serial, (int)MAC_DIGITS, mac);
}

unsigned fold_ascii(unsigned char c) { return c | ((unsigned)((unsigned)(c - 'A') < 26u) << 5); }

// Compares all n bytes whatever the first difference, so that the time taken
// tells nothing about how much of a guess was right.
int equal_in_constant_time(const char *a, const char *b, size_t n) {
    unsigned difference = 0;
    for (size_t i = 0; i < n; i++) {
        difference |= fold_ascii((unsigned char)a[i]) ^ fold_ascii((unsigned char)b[i]);
    }
    return difference == 0;
}

int is_lower_hex(const char *text, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return 0;
    }
    return 1;
}

nonce_state classify_nonce(server_context *server, const char *nonce, nonce_id *key) {
    if (nonce == nullptr) return NONCE_FORGED;
    digest_start();
    // At most 19 digits, so that the stamp fits in 64 bits.
    size_t digits = 0;
    unsigned long long issued = 0;
    while (nonce[digits] >= '0' && nonce[digits] <= '9') {
        if (digits == 19) return NONCE_FORGED;
        issued = issued * 10 + (unsigned)(nonce[digits] - '0');
        digits++;
    }
    const char *tail = nonce + digits + 1;
    if (digits == 0 || nonce[digits] != '.' || strlen(tail) != SERIAL_DIGITS + MAC_DIGITS ||
        !is_lower_hex(tail, SERIAL_DIGITS)) {
        return NONCE_FORGED;
    }
    char stamp[24], serial[SERIAL_DIGITS + 1], mac[33];
    memcpy(stamp, nonce, digits);
    stamp[digits] = '\0';
    memcpy(serial, tail, SERIAL_DIGITS);
    serial[SERIAL_DIGITS] = '\0';
    nonce_mac_of(server, stamp, serial, mac);
    if (!equal_in_constant_time(mac, tail + SERIAL_DIGITS, MAC_DIGITS)) return NONCE_FORGED;
    key->stamp = issued;
    key->serial = (uint32_t)strtoul(serial, nullptr, 16);
    // A stamp from the future means the clock was set back; it was ours.
    // The stamp counts whole seconds.
    long long max_age = option_number(server, NONCE_MAX_AGE_MS) / 1000;
    unsigned long long now = (unsigned long long)time(nullptr);
    if (now > issued && now - issued > (unsigned long long)max_age) return NONCE_STALE;
    return NONCE_FRESH;
}

const char *realm_of(const server_context *server) {
    const char *realm = get_option(server, AUTHENTICATION_DOMAIN);
    if (realm == nullptr) realm = option_table[AUTHENTICATION_DOMAIN].default_value;
    return realm != nullptr ? realm : "";
}

char *copy_text(const char *text) {
    size_t length = strlen(text) + 1;
    char *copy = (char *)malloc(length);
    if (copy != nullptr) memcpy(copy, text, length);
    return copy;
}

int open_named_password_file(connection *conn, const char *name, password_file *file) {
    file_info info = {};
    *file = password_file{};
    // Most folders have no password file, and a stream that fails to open
    // still passes twice through the C library's lock of all streams; a
    // status query does not.
    if (!query_file_info(conn, name, &info)) return 0;
    if (!open_file_content(conn, name, "r", &info)) return 0;
    file->stream = info.stream;
    file->memory = info.memory;
    file->size = info.memory != nullptr ? (size_t)info.size : 0;
    return 1;
}

void store_credential(digest_credentials *credentials, const char *name, char *value) {
    static const struct {
        const char *name;
        size_t offset;
    } fields[] = {
        {"username", offsetof(digest_credentials, username)},
        {"cnonce", offsetof(digest_credentials, cnonce)},
        {"response", offsetof(digest_credentials, response)},
        {"uri", offsetof(digest_credentials, uri)},
        {"qop", offsetof(digest_credentials, qop)},
        {"nc", offsetof(digest_credentials, nc)},
        {"nonce", offsetof(digest_credentials, nonce)},
    };
    for (const auto &field : fields) {
        if (strcmp(name, field.name) == 0) {
            *(char **)((char *)credentials + field.offset) = value;
            return;
        }
    }
}

}  // namespace

void digest_start(void) { std::call_once(digest_once, draw_nonce_key); }

int parse_digest_credentials(connection *conn, char *buffer, size_t size,
                             digest_credentials *credentials) {
    *credentials = digest_credentials{};
    const char *header = find_header_value(&conn->request, "Authorization");
    if (header == nullptr || ascii_ncasecmp(header, "Digest ", 7) != 0) return 0;
    bounded_copy(buffer, size, header + 7);

    char *cursor = buffer;
    for (;;) {
        while (isspace((unsigned char)*cursor)) cursor++;
        char *name = split_token(&cursor, "=", " ", 0);
        char *value;
        if (*cursor == '"') {
            cursor++;
            value = split_token(&cursor, "\"", " ", '\\');
            if (*cursor == ',') cursor++;
        } else {
            value = split_token(&cursor, ", ", " ", 0);
        }
        if (*name == '\0') break;
        store_credential(credentials, name, value);
    }
    if (credentials->username == nullptr) return 0;

    // Recorded before the password file is consulted, so that the access log
    // names the user of a refused request too.
    free(conn->request.auth_user);
    conn->request.auth_user = copy_text(credentials->username);
    return 1;
}

char *read_password_line(password_file *file, char line[256]) {
    if (file->stream != nullptr) return fgets(line, 256, file->stream);
    if (file->memory == nullptr || file->position >= file->size) return nullptr;
    const char *start = file->memory + file->position;
    size_t left = file->size - file->position;
    const char *line_feed = (const char *)memchr(start, '\n', left);
    size_t line_length = line_feed != nullptr ? (size_t)(line_feed - start) + 1 : left;
    size_t kept = line_length < 255 ? line_length : 255;
    memcpy(line, start, kept);
    line[kept] = '\0';
    file->position += line_length;
    return line;
}

void close_password_file(password_file *file) {
    if (file->stream != nullptr) fclose(file->stream);
    *file = password_file{};
}

int digest_response_matches(const char *method, const char *ha1, const char *uri, const char *nonce,
                            const char *nc, const char *cnonce, const char *qop,
                            const char *response) {
    if (method == nullptr || ha1 == nullptr || nonce == nullptr || nc == nullptr ||
        cnonce == nullptr || qop == nullptr || response == nullptr || strlen(response) != 32) {
        return 0;
    }
    char ha2[33], expected[33];
    // Without a uri the list simply ends after the colon.
    md5_hex_of_strings(ha2, method, ":", uri, nullptr);
    md5_hex_of_strings(expected, ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2,
                       nullptr);
    return equal_in_constant_time(response, expected, 32);
}

// The nonce count as the header gives it: one to eight hexadecimal digits.
static int read_nonce_count(const char *text, uint32_t *count) {
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n == 0 || n > 8) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        int digit = c >= '0' && c <= '9'                     ? c - '0'
                    : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                             : -1;
        if (digit < 0) return 0;
        value = value * 16 + (uint32_t)digit;
    }
    *count = value;
    return 1;
}

// The right response, on a fresh nonce: the count must be new for it.
static int take_count(connection *conn, nonce_id key, const char *nc) {
    if (conn->nonce_count_taken) return 1;
    uint32_t count = 0;
    nonce_count_result taken =
        read_nonce_count(nc, &count) ? take_nonce_count(conn->server, key, count) : COUNT_REPLAYED;
    if (taken != COUNT_TAKEN) {
        // A client that lost count gets a fresh nonce without asking its
        // user; a replayed header gets nothing.
        conn->nonce_stale = 1;
        return 0;
    }
    conn->nonce_count_taken = 1;
    return 1;
}

static int check_credentials(connection *conn, password_file *file,
                             const digest_credentials *credentials) {
    // The response covers the uri of the header; unless that is the target of
    // this very request, a captured header would open any other path.
    if (credentials->uri == nullptr || conn->raw_target == nullptr ||
        strcmp(credentials->uri, conn->raw_target) != 0) {
        return 0;
    }
    // Only "auth" is offered; "auth-int" would also cover a body that is
    // never hashed here.
    if (credentials->qop == nullptr || strcmp(credentials->qop, "auth") != 0) {
        note_failed_check(conn, credentials->username);
        return 0;
    }
    nonce_id key = {};
    nonce_state state = classify_nonce(conn->server, credentials->nonce, &key);
    if (state == NONCE_FORGED) {
        note_failed_check(conn, credentials->username);
        return 0;
    }

    const char *realm = realm_of(conn->server);
    char line[256];
    while (read_password_line(file, line) != nullptr) {
        char user[256], line_realm[256], ha1[256];
        if (sscanf(line, "%255[^:]:%255[^:]:%255s", user, line_realm, ha1) != 3) continue;
        if (strcmp(user, credentials->username) != 0 || strcmp(line_realm, realm) != 0) continue;
        // The first line for this user and realm decides.
        if (!digest_response_matches(conn->request.method, ha1, credentials->uri,
                                     credentials->nonce, credentials->nc, credentials->cnonce,
                                     credentials->qop, credentials->response)) {
            note_failed_check(conn, credentials->username);
            return 0;
        }
        if (state == NONCE_STALE) {
            conn->nonce_stale = 1;
            return 0;
        }
        if (!take_count(conn, key, credentials->nc)) return 0;
        note_passed_check(conn, credentials->username);
        return 1;
    }
    note_failed_check(conn, credentials->username);
    return 0;
}

namespace {

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes base64 (padding optional) into out, terminated; -1 for anything
// that is not base64 or does not fit.
int base64_decode(const char *text, char *out, size_t size) {
    size_t length = 0;
    unsigned bits = 0;
    int count = 0;
    const char *p = text;
    for (; *p != '\0' && *p != '='; p++) {
        int v = base64_value((unsigned char)*p);
        if (v < 0) return -1;
        bits = (bits << 6) | (unsigned)v;
        if (++count == 4) {
            if (length + 3 >= size) return -1;
            out[length++] = (char)(bits >> 16);
            out[length++] = (char)(bits >> 8);
            out[length++] = (char)bits;
            bits = 0;
            count = 0;
        }
    }
    while (*p == '=') p++;
    if (*p != '\0' || count == 1) return -1;
    if (length + 2 >= size) return -1;
    if (count == 2) out[length++] = (char)(bits >> 4);
    if (count == 3) {
        out[length++] = (char)(bits >> 10);
        out[length++] = (char)(bits >> 2);
    }
    out[length] = '\0';
    return (int)length;
}

// Basic credentials ("user:password" in base64) checked against the same
// lines as Digest ones: the stored hash is MD5 of user:realm:password, so
// the password the client sent gives it again. Only over TLS: on a plain
// connection the password would cross the network readable by anyone.
int match_basic_credentials(connection *conn, password_file *file, const char *encoded) {
    while (*encoded == ' ') encoded++;
    char decoded[1024];
    int length = base64_decode(encoded, decoded, sizeof decoded);
    if (length < 0 || strlen(decoded) != (size_t)length) return 0;
    char *colon = strchr(decoded, ':');
    if (colon == nullptr) return 0;
    *colon = '\0';
    const char *user = decoded, *password = colon + 1;
    free(conn->request.auth_user);
    conn->request.auth_user = copy_text(user);
    if (!conn->peer.is_tls || user[0] == '\0') return 0;
    // Held off after a run of failures, as Digest guesses are.
    if (client_is_held_off(conn, user)) return 0;

    const char *realm = realm_of(conn->server);
    char line[256];
    while (read_password_line(file, line) != nullptr) {
        char line_user[256], line_realm[256], ha1[256];
        if (sscanf(line, "%255[^:]:%255[^:]:%255s", line_user, line_realm, ha1) != 3) continue;
        if (strcmp(line_user, user) != 0 || strcmp(line_realm, realm) != 0) continue;
        // The first line for this user and realm decides.
        char expected[33];
        md5_hex_of_strings(expected, user, ":", realm, ":", password, nullptr);
        if (strlen(ha1) == 32 && equal_in_constant_time(ha1, expected, 32)) {
            note_passed_check(conn, user);
            return 1;
        }
        break;
    }
    note_failed_check(conn, user);
    return 0;
}

}  // namespace

static int match_password_file(connection *conn, password_file *file) {
    const char *header = find_header_value(&conn->request, "Authorization");
    if (header != nullptr && ascii_ncasecmp(header, "Basic ", 6) == 0)
        return match_basic_credentials(conn, file, header + 6);
    char buffer[8192];
    digest_credentials credentials;
    if (!parse_digest_credentials(conn, buffer, sizeof buffer, &credentials)) return 0;
    // Held off after a run of failures: not even checked, so a guess made
    // now tells nothing, however fast the guesses come.
    if (client_is_held_off(conn, credentials.username)) return 0;
    return check_credentials(conn, file, &credentials);
}

int is_password_file(const char *path, int ignore_case) {
    size_t length = strlen(path), suffix = sizeof password_file_name - 1;
    if (length < suffix) return 0;
    const char *tail = path + length - suffix;
    return (ignore_case ? ascii_casecmp(tail, password_file_name)
                        : strcmp(tail, password_file_name)) == 0;
}

static int open_password_file(connection *conn, const char *path, int is_folder,
                              password_file *file) {
    *file = password_file{};
    const char *global = get_option(conn->server, GLOBAL_AUTH_FILE);
    if (global != nullptr) {
        if (open_named_password_file(conn, global, file)) return 1;
        log_error(conn, "fopen(%s): %s", global, platform_error_text());
        return 0;
    }
    // The request's folder first, then each folder above it up to the
    // document root: the nearest password file protects everything below
    // it. The uri says how many folders that is, whatever the mapping did.
    const char *uri = conn->request.uri != nullptr ? conn->request.uri : "";
    int levels = 0;
    for (const char *p = uri; *p != '\0'; p++) levels += *p == '/';
    if (is_folder < 0) {
        file_info info = {};
        is_folder = query_file_info(conn, path, &info) && info.is_directory;
    }
    size_t uri_length = strlen(uri);
    if (is_folder && uri_length > 0 && uri[uri_length - 1] != '/') levels++;
    if (levels < 1) levels = 1;
    // Never above the document root, when the path lies under it.
    const char *root = get_option(conn->server, DOCUMENT_ROOT);
    size_t floor = 0;
    if (root != nullptr && root[0] != '\0' && strncmp(path, root, strlen(root)) == 0) {
        floor = strlen(root);
        while (floor > 1 && platform_is_separator(root[floor - 1])) floor--;
    }

    size_t folder = strlen(path);
    if (!is_folder) {
        while (folder > 0 && !platform_is_separator(path[folder - 1])) folder--;
        if (folder > 0) folder--;
    }
    for (int level = 0; level < levels; level++) {
        char name[QV_PATH_MAX];
        bounded_format(conn, name, sizeof name, "%.*s%c%s", (int)folder, path, '/',
                       password_file_name);
        if (open_named_password_file(conn, name, file)) {
            remember_password_file(conn->server, name);
            return 1;
        }
        if (folder <= floor) break;
        while (folder > 0 && platform_is_separator(path[folder - 1])) folder--;
        while (folder > 0 && !platform_is_separator(path[folder - 1])) folder--;
        while (folder > 1 && platform_is_separator(path[folder - 1])) folder--;
        if (folder < floor) break;
    }
    return 0;
}

int request_is_authorized(connection *conn, const char *path, int is_folder) {
    conn->nonce_stale = 0;
    const char *uri = conn->request.uri != nullptr ? conn->request.uri : "";
    password_file file = {};
    int opened = 0, covered = 0;
    list_item prefix, file_name;
    const char *rest = get_option(conn->server, PROTECT_URI);
    while ((rest = next_list_item(rest, &prefix, &file_name)) != nullptr) {
        if (!path_has_prefix(uri, prefix.ptr, (size_t)prefix.len)) continue;
        covered = 1;
        char name[QV_PATH_MAX];
        bounded_format(conn, name, sizeof name, "%.*s", file_name.len,
                       file_name.ptr != nullptr ? file_name.ptr : "");
        opened = open_named_password_file(conn, name, &file);
        if (!opened) log_error(conn, "Can't open %s: %s", name, platform_error_text());
        break;
    }
    if (!opened) opened = open_password_file(conn, path, is_folder, &file);
    if (opened) {
        int result = match_password_file(conn, &file);
        close_password_file(&file);
        return result;
    }
    return covered || get_option(conn->server, GLOBAL_AUTH_FILE) != nullptr ? 0 : 1;
}

int put_delete_authorized(connection *conn) {
    conn->nonce_stale = 0;
    const char *name = get_option(conn->server, PUT_DELETE_AUTH_FILE);
    password_file file = {};
    if (name == nullptr || !open_named_password_file(conn, name, &file)) return 0;
    int result = match_password_file(conn, &file);
    close_password_file(&file);
    return result;
}

void send_digest_challenge(connection *conn) {
    char nonce[NONCE_TEXT_SIZE];
    make_nonce(conn->server, nonce);
    int stale = conn->nonce_stale;
    conn->nonce_stale = 0;
    response_head head;
    start_response_head(&head, 401, "Unauthorized");
    add_length_line(&head, 0);
    add_head_line(&head, "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%s\"%s",
                  realm_of(conn->server), nonce, stale ? ", stale=true" : "");
    // Over TLS a client that knows no Digest may send its password as it is.
    if (conn->peer.is_tls)
        add_head_line(&head, "WWW-Authenticate: Basic realm=\"%s\", charset=\"UTF-8\"",
                      realm_of(conn->server));
    send_response_head(conn, &head);
}

int folder_has_own_password(connection *conn, const char *folder, const char *uri) {
    const char *request_uri = conn->request.uri != nullptr ? conn->request.uri : "";
    list_item prefix, file_name;
    const char *rest = get_option(conn->server, PROTECT_URI);
    while ((rest = next_list_item(rest, &prefix, &file_name)) != nullptr) {
        if (path_has_prefix(uri, prefix.ptr, (size_t)prefix.len) &&
            !path_has_prefix(request_uri, prefix.ptr, (size_t)prefix.len))
            return 1;
    }
    char name[QV_PATH_MAX];
    bounded_format(conn, name, sizeof name, "%s/%s", folder, password_file_name);
    file_info info = {};
    return platform_file_status(name, &info) && !info.is_directory;
}
