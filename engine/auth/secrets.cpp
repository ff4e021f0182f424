// The deny list of names and the files that are never served.
#include <string.h>

#include <mutex>
#include <shared_mutex>

#include "auth/secrets.h"
#include "auth/digest.h"
#include "http/output.h"
#include "core/text.h"

// Keeps names and files from requests in two separate ways. Dotfile names are judged by their
// text, one path component at a time; secret files are told by volume, index and size, so another
// name for the same file changes nothing. The names to look up come from the options and the TLS
// key, then from the server's locked list of folder password files, which the tree walk helps to
// fill. find_secret_files must fill the table before leads_to_secret_file compares a path with it;
// if the table overflows, the names are looked up again one by one.
static int denied_names_allowed(connection *conn) {
    const char *value = get_option(conn->server, DOTFILES);
    return value != nullptr && ascii_casecmp(value, "allow") == 0;
}

int is_denied_name(connection *conn, const char *name, size_t length) {
    if (length < 3 || name[0] != '.' || denied_names_allowed(conn)) return 0;
    if (path_name_is(name, length, ".git") || path_name_is(name, length, ".svn") ||
        path_name_is(name, length, ".hg") || path_name_is(name, length, ".env"))
        return 1;
    // More than five bytes are needed, so this test asks for something after the second dot:
    // ".env.local" has ten and goes on to the prefix comparison.
    return length > 5 && path_has_prefix(name, ".env.", 5);
}

// For "/src/.git/config" the components "src" and ".git" are tested in turn, and the second ends
// the search with 1 unless the option allows it.
int path_has_denied_component(connection *conn, const char *path) {
    const char *p = path;
    while (*p != '\0') {
        while (platform_is_separator(*p)) p++;
        const char *end = p;
        while (*end != '\0' && !platform_is_separator(*end)) end++;
        if (end > p && is_denied_name(conn, p, (size_t)(end - p))) return 1;
        p = end;
    }
    return 0;
}

void remember_password_file(server_context *server, const char *path) {
    known_password_files *known = &server->password_files;
    size_t length = strlen(path);
    if (length >= QV_PATH_MAX) return;
    {
        std::shared_lock<std::shared_mutex> reading(known->lock);
        for (int i = 0; i < known->count; i++) {
            if (strcmp(known->paths[i], path) == 0) return;
        }
    }
    // The shared lock had to be released first, so another thread may have added this path in
    // between; without the second search it would be listed twice.
    std::unique_lock<std::shared_mutex> writing(known->lock);
    for (int i = 0; i < known->count; i++) {
        if (strcmp(known->paths[i], path) == 0) return;
    }
    if (known->count == KNOWN_PASSWORD_FILES) return;
    memcpy(known->paths[known->count++], path, length + 1);
}

namespace {

// Every level of the recursion holds a pointer to the same record, so the budget bounds the whole
// tree and not each folder.
struct tree_walk {
    connection *conn;
    int budget;
};

// Each level keeps a scan open and a path buffer on the stack, so depth needs its own bound. The
// top folder is depth 0, so at most 25 are open at once.
enum { DEEPEST_WALK = 24 };

void walk_for_password_files(tree_walk *walk, const char *folder, int depth) {
    dir_scan *scan = open_dir_scan(folder);
    if (!scan) return;
    const char *name;
    char path[QV_PATH_MAX];
    while (walk->budget > 0 && (name = next_dir_entry(scan)) != nullptr) {
        walk->budget--;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        int n = snprintf(path, sizeof path, "%s/%s", folder, name);
        // A path cut short by the buffer would name some other file, so the entry is skipped.
        if (n < 0 || (size_t)n >= sizeof path) continue;
        if (is_password_file(name, 1)) {
            remember_password_file(walk->conn->server, path);
            continue;
        }
        file_info info = {};
        // Links are not followed, so a link back to a parent folder cannot send the walk round in
        // circles.
        if (depth < DEEPEST_WALK && !platform_is_link(path) &&
            platform_entry_status(scan, name, path, &info) && info.is_directory)
            walk_for_password_files(walk, path, depth + 1);
    }
    close_dir_scan(scan);
}

// The shared lock is held during each visit, so a visitor must not call remember_password_file,
// which may need the same lock exclusively.
int visit_known_password_files(server_context *server, int (*visit)(const char *, void *),
                               void *data) {
    known_password_files *known = &server->password_files;
    std::shared_lock<std::shared_mutex> reading(known->lock);
    for (int i = 0; i < known->count; i++) {
        int r = visit(known->paths[i], data);
        if (r != 0) return r;
    }
    return 0;
}

}  // namespace

void find_password_files_below(connection *conn, const char *folder, int budget) {
    if (folder == nullptr) return;
    tree_walk walk = {conn, budget};
    walk_for_password_files(&walk, folder, 0);
}

static int for_each_configured_secret(connection *conn, int (*visit)(const char *, void *),
                                      void *data) {
    server_context *server = conn->server;
    const char *single[] = {get_option(server, PUT_DELETE_AUTH_FILE),
                            get_option(server, GLOBAL_AUTH_FILE), server->tls_key_file};
    for (const char *name : single) {
        int r = name != nullptr && name[0] != '\0' ? visit(name, data) : 0;
        if (r != 0) return r;
    }
    list_item prefix, file_name;
    const char *rest = get_option(server, PROTECT_URI);
    while ((rest = next_list_item(rest, &prefix, &file_name)) != nullptr) {
        if (file_name.ptr == nullptr || file_name.len <= 0) continue;
        char name[QV_PATH_MAX];
        bounded_format(conn, name, sizeof name, "%.*s", file_name.len, file_name.ptr);
        int r = visit(name, data);
        if (r != 0) return r;
    }
    return 0;
}

int for_each_secret_name(connection *conn, int (*visit)(const char *name, void *data), void *data) {
    int r = for_each_configured_secret(conn, visit, data);
    return r != 0 ? r : visit_known_password_files(conn->server, visit, data);
}

static int look_up_secret(const char *name, secret_file *file) {
    file_info info = {};
    if (!platform_file_status(name, &info) || info.modified == 0 || info.is_directory) return 0;
    file->size = info.size;
    return platform_file_identity(name, &file->id);
}

// A non-zero return only stops the visiting; callers learn of the overflow from incomplete.
// Duplicates are sought before the table is found full, so with 64 files held a second name for
// one of them is harmless, while a 65th distinct file sets the flag.
static int add_secret_file(const char *name, void *data) {
    secret_files *secrets = static_cast<secret_files *>(data);
    secret_file file;
    if (!look_up_secret(name, &file)) return 0;
    for (int i = 0; i < secrets->count; i++) {
        const file_identity &id = secrets->files[i].id;
        if (id.volume == file.id.volume && id.index == file.id.index) return 0;
    }
    if (secrets->count == MAX_SECRET_FILES) {
        secrets->incomplete = 1;
        return 1;
    }
    secrets->files[secrets->count++] = file;
    return 0;
}

void find_secret_files(connection *conn, secret_files *secrets) {
    secrets->count = 0;
    secrets->incomplete = 0;
    for_each_configured_secret(conn, add_secret_file, secrets);
    // The configured files must be added first: this count marks where they end in the table, and
    // leads_to_secret_file relies on that split.
    secrets->configured = secrets->count;
    if (!secrets->incomplete) visit_known_password_files(conn->server, add_secret_file, secrets);
}

namespace {
struct identity_search {
    const file_identity *id;
    int64_t size;
};
}  // namespace

static int is_this_file(const char *name, void *data) {
    const identity_search *search = static_cast<const identity_search *>(data);
    secret_file file;
    return look_up_secret(name, &file) && file.size == search->size &&
           file.id.volume == search->id->volume && file.id.index == search->id->index;
}

int leads_to_secret_file(connection *conn, const secret_files *secrets, const char *path,
                         const file_info *info) {
    if (info->memory != nullptr || info->is_directory) return 0;
    if (secrets->count == 0 && !secrets->incomplete) return 0;
    // Only a file of a secret's size can be that secret: most paths are
    // settled without asking the system anything more.
    int candidate = secrets->incomplete;
    for (int i = 0; i < secrets->count && !candidate; i++)
        candidate = secrets->files[i].size == info->size;
    if (!candidate) return 0;
    file_identity id;
    if (!platform_file_identity(path, &id)) return 0;
    // A folder password file under its own name is judged by that name
    // (a tree that holds one may be moved, protection and all).
    int own_name = is_password_file(path, 1);
    // With 2 configured files and 5 in all, a path bearing a password file's own name is compared
    // with the first 2 only, any other path with all 5. A configured file therefore matches even
    // under such a name.
    int matched = own_name ? secrets->configured : secrets->count;
    for (int i = 0; i < matched; i++) {
        const secret_file &file = secrets->files[i];
        if (file.size == info->size && file.id.volume == id.volume && file.id.index == id.index)
            return 1;
    }
    if (!secrets->incomplete) return 0;
    // The table did not hold everything, so each name is looked up afresh, with the same choice
    // between configured names and all names as above.
    identity_search search = {&id, info->size};
    return own_name ? for_each_configured_secret(conn, is_this_file, &search)
                    : for_each_secret_name(conn, is_this_file, &search);
}

int is_secret_file(connection *conn, const char *path, const file_info *info) {
    if (info->memory != nullptr || info->is_directory) return 0;
    secret_files secrets;
    find_secret_files(conn, &secrets);
    return leads_to_secret_file(conn, &secrets, path, info);
}
