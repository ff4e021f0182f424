// Walks through folder trees. A folder's names are read in one go, and one
// path buffer is grown and cut back in place; the copy and the removal hold
// the folders of their way open (one or two per level) and make every
// change in them, so that no folder swapped for a link meanwhile leads a
// write out of the tree.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "dav/webdav_tree.h"
#include "core/internal.h"
#include "auth/digest.h"
#include "serve/path_mapping.h"
#include "core/file_access.h"
#include "serve/folder_scan.h"
#include "http/output.h"
#include "auth/secrets.h"
#include "core/text.h"
#include "dav/write_place.h"

namespace {

enum { COPY_CHUNK = 65536, MAX_LISTED_FAILURES = 256 };

struct name_list {
    char **names;
    int count;
    int capacity;
};

void free_names(name_list *list) {
    for (int i = 0; i < list->count; i++) free(list->names[i]);
    free(list->names);
    *list = name_list{};
}

// Adds a copy of the name; 0, or -1 when memory ran out.
int add_name(void *data, const char *name) {
    name_list *list = static_cast<name_list *>(data);
    if (list->count == list->capacity) {
        int capacity = list->capacity ? list->capacity * 2 : 32;
        void *grown = realloc(list->names, (size_t)capacity * sizeof(char *));
        if (!grown) return -1;
        list->names = static_cast<char **>(grown);
        list->capacity = capacity;
    }
    char *copy = strdup(name);
    if (!copy) return -1;
    list->names[list->count++] = copy;
    return 0;
}

// Every name in the folder but "." and ".."; 0, or -1 with errno set.
int read_names(const char *folder, name_list *list) {
    *list = name_list{};
    dir_scan *scan = open_dir_scan(folder);
    if (!scan) return -1;
    const char *name;
    int failed = 0;
    while (!failed && (name = next_dir_entry(scan)) != nullptr) {
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) failed = add_name(list, name) != 0;
    }
    close_dir_scan(scan);
    if (!failed) return 0;
    free_names(list);
    errno = ENOMEM;
    return -1;
}

// The same for a held folder.
int read_names_in(qv_folder *folder, name_list *list) {
    *list = name_list{};
    errno = 0;
    if (platform_folder_names(folder, add_name, list) == 0) return 0;
    int saved = errno != 0 ? errno : ENOMEM;
    free_names(list);
    errno = saved;
    return -1;
}

// Appends "/name" to the path held in buffer (of length *length); 0 when it
// does not fit (nothing changed then).
int push_name(char *buffer, size_t *length, const char *name, char separator) {
    size_t name_length = strlen(name);
    size_t start = *length;
    int needs_separator = start == 0 || buffer[start - 1] != separator;
    if (start + (size_t)needs_separator + name_length + 1 > QV_PATH_MAX) return 0;
    if (needs_separator) buffer[start++] = separator;
    memcpy(buffer + start, name, name_length + 1);
    *length = start + name_length;
    return 1;
}

int is_real_folder(const char *path) {
    file_info info = {};
    return !platform_is_link(path) && platform_file_status(path, &info) && info.is_directory;
}

struct tree_search {
    connection *conn;
    int kinds;
    secret_files secrets;
};

const char *last_name(const char *path, size_t length) {
    while (length > 0 && platform_is_separator(path[length - 1])) length--;
    size_t start = length;
    while (start > 0 && !platform_is_separator(path[start - 1])) start--;
    return path + start;
}

int is_held(tree_search *search, const char *path, size_t length) {
    if (is_password_file(path, 1)) {
        remember_password_file(search->conn->server, path);
        if (search->kinds & HOLDS_PASSWORD_FILE) return 1;
    }
    if (search->kinds & HOLDS_DENIED_NAME) {
        const char *name = last_name(path, length);
        size_t name_length = strcspn(name, "/\\");
        if (is_denied_name(search->conn, name, name_length)) return 1;
    }
    if (search->kinds & HOLDS_SECRET_FILE) {
        file_info info = {};
        if (platform_file_status(path, &info) && !info.is_directory &&
            leads_to_secret_file(search->conn, &search->secrets, path, &info))
            return 1;
    }
    return 0;
}

int holds(tree_search *search, char *path, size_t length) {
    if (is_held(search, path, length)) return 1;
    if (!is_real_folder(path)) return 0;
    name_list names;
    if (read_names(path, &names) != 0) return 0;
    int found = 0;
    for (int i = 0; i < names.count && !found; i++) {
        size_t grown = length;
        if (!push_name(path, &grown, names.names[i], '/')) continue;
        found = holds(search, path, grown);
        path[length] = '\0';
    }
    free_names(&names);
    return found;
}

// Removes the name from the held folder, a folder with everything in it
// (each opened inside the one before, so a folder swapped for a link is
// removed as the link it now is, never followed).
int remove_in(qv_folder *folder, const char *name) {
    int kind = platform_folder_entry_kind(folder, name);
    if (kind == 0) return -1;
    if (kind != ENTRY_FOLDER) return platform_folder_remove(folder, name, 0);
    qv_folder *inner = platform_folder_open_child(folder, name);
    if (!inner) return -1;
    name_list names;
    if (read_names_in(inner, &names) != 0) {
        int saved = errno;
        platform_folder_close(inner);
        errno = saved;
        return -1;
    }
    int first_error = 0;
    for (int i = 0; i < names.count; i++) {
        if (remove_in(inner, names.names[i]) != 0 && !first_error) first_error = errno;
    }
    free_names(&names);
    platform_folder_close(inner);
    if (!first_error) return platform_folder_remove(folder, name, 1);
    errno = first_error;
    return -1;
}

void record_failure(tree_copy *copy, int error) {
    if (copy->failure_count == 0) copy->first_error = error;
    if (copy->failure_count++ < MAX_LISTED_FAILURES)
        add_member_status(&copy->failures, copy->uri, status_of_error(error));
}

}  // namespace

int copy_bytes(FILE *from, FILE *to) {
    char *chunk = static_cast<char *>(malloc(COPY_CHUNK));
    if (!chunk) {
        errno = ENOMEM;
        return -1;
    }
    int result = 0;
    size_t n;
    while ((n = fread(chunk, 1, COPY_CHUNK, from)) > 0) {
        if (fwrite(chunk, 1, n, to) != n) {
            result = -1;
            break;
        }
    }
    if (result == 0 && ferror(from)) {
        if (errno == 0) errno = EIO;
        result = -1;
    }
    free(chunk);
    return result;
}

namespace {

// The file at source written to target, both names in held folders: 0, or
// -1 with errno set and no temporary file left behind.
int copy_file(tree_copy *copy, qv_folder *from_folder, const char *from_name, qv_folder *into,
              const char *name) {
    FILE *from = platform_folder_read_file(from_folder, from_name);
    if (!from) return -1;
    char temp[QV_PATH_MAX];
    FILE *to = create_temp_file(copy->conn, into, copy->target, temp);
    if (!to) {
        int saved = errno;
        fclose(from);
        errno = saved;
        return -1;
    }
    platform_copy_mode(to, copy->source);
    errno = 0;
    int result = copy_bytes(from, to);
    int saved = errno;
    fclose(from);
    if (finish_file(to) != 0 && result == 0) {
        result = -1;
        saved = errno;
    }
    const char *temp_name = last_path_name(temp);
    if (result == 0 && platform_folder_move(into, temp_name, into, name, copy->replace) != 0) {
        result = -1;
        saved = errno;
    }
    if (result != 0) {
        platform_folder_remove(into, temp_name, 0);
        // A short write on a full disk may leave errno unset.
        errno = saved != 0 ? saved : ENOSPC;
    }
    return result;
}

// Whether a member of a copied folder is taken along: a copy takes what a
// client can see, a move everything. Uploads in progress never are.
int member_taken(tree_copy *copy, const char *name) {
    if (is_temp_name(name)) return 0;
    if (copy->all_entries) return 1;
    if (is_denied_name(copy->conn, name, strlen(name))) return 0;
    if (is_hidden_path(copy->conn, copy->source)) return 0;
    file_info info = {};
    return !(platform_file_status(copy->source, &info) && info.is_hidden);
}

// Where a member is copied from and to: the held folders and the names in
// them, and the lengths of the three paths up to the folders.
struct copy_step {
    qv_folder *from;
    const char *from_name;
    qv_folder *into;
    const char *name;
};

int copy_member(tree_copy *copy, const copy_step *step, size_t source_length, size_t target_length,
                size_t uri_length);

void copy_members(tree_copy *copy, qv_folder *from, qv_folder *into, size_t source_length,
                  size_t target_length, size_t uri_length, name_list *names) {
    for (int i = 0; i < names->count; i++) {
        const char *name = names->names[i];
        size_t s = source_length, t = target_length, u = uri_length;
        int fits = push_name(copy->source, &s, name, '/') && push_name(copy->uri, &u, name, '/');
        if (fits && member_taken(copy, name)) {
            copy_step step = {from, name, into, name};
            if (!push_name(copy->target, &t, name, '/')) {
                record_failure(copy, ENAMETOOLONG);
            } else if (copy_member(copy, &step, s, t, u) != 0) {
                record_failure(copy, errno);
            }
        } else if (!fits) {
            record_failure(copy, ENAMETOOLONG);
        }
        copy->source[source_length] = '\0';
        copy->target[target_length] = '\0';
        copy->uri[uri_length] = '\0';
    }
}

// Copies what the source names; -1 (errno set) when this member itself
// could not be made, 0 otherwise (failures below it are recorded).
int copy_member(tree_copy *copy, const copy_step *step, size_t source_length, size_t target_length,
                size_t uri_length) {
    int kind = platform_folder_entry_kind(step->from, step->from_name);
    if (kind == 0) return -1;
    // A link is read as a file would be: one that leads to a folder (which
    // could lead back into the tree being copied) is refused there.
    if (kind != ENTRY_FOLDER)
        return copy_file(copy, step->from, step->from_name, step->into, step->name);
    qv_folder *from = platform_folder_open_child(step->from, step->from_name);
    if (!from) {
        if (errno == ELOOP) errno = EACCES;
        return -1;
    }
    // The names are read before the new folder exists, so a copy into its
    // own tree through some other name cannot find itself.
    name_list names = {};
    qv_folder *into = nullptr;
    if (!copy->depth_infinite || read_names_in(from, &names) == 0) {
        if (platform_folder_mkdir(step->into, step->name) == 0)
            into = platform_folder_open_child(step->into, step->name);
    }
    if (into) copy_members(copy, from, into, source_length, target_length, uri_length, &names);
    int saved = errno;
    free_names(&names);
    platform_folder_close(from);
    platform_folder_close(into);
    errno = saved;
    return into ? 0 : -1;
}

}  // namespace

int tree_holds(connection *conn, const char *path, int kinds) {
    tree_search *search = static_cast<tree_search *>(calloc(1, sizeof(tree_search)));
    char *buffer = static_cast<char *>(malloc(QV_PATH_MAX));
    // Without the memory to look, the tree counts as holding what was asked.
    int found = 1;
    if (search && buffer) {
        search->conn = conn;
        search->kinds = kinds;
        if (kinds & HOLDS_SECRET_FILE) find_secret_files(conn, &search->secrets);
        bounded_copy(buffer, QV_PATH_MAX, path);
        found = holds(search, buffer, strlen(buffer));
    }
    free(search);
    free(buffer);
    return found;
}

int remove_tree(const char *path, size_t base) {
    write_place place;
    if (open_write_place(path, base, &place) != 0) return -1;
    int result = remove_in(place.folder, place.name);
    int saved = errno;
    close_write_place(&place);
    errno = saved;
    return result;
}

int copy_tree(tree_copy *copy) {
    // The source is read as reads go, through links to its folder; below
    // it, and all the way to the target, no link is followed.
    char source_folder[QV_PATH_MAX];
    bounded_copy(source_folder, sizeof source_folder, copy->source);
    cut_trailing_separators(source_folder);
    const char *source_name = last_path_name(source_folder);
    char name[QV_PATH_MAX];
    bounded_copy(name, sizeof name, source_name);
    size_t cut = (size_t)(source_name - source_folder);
    while (cut > 1 && platform_is_separator(source_folder[cut - 1])) cut--;
    source_folder[cut] = '\0';
    write_place place;
    if (open_write_place(copy->target, copy->target_base, &place) != 0) return -1;
    qv_folder *from = platform_folder_open(source_folder);
    int result = -1;
    if (from) {
        copy_step step = {from, name, place.folder, place.name};
        result =
            copy_member(copy, &step, strlen(copy->source), strlen(copy->target), strlen(copy->uri));
    }
    int saved = errno;
    platform_folder_close(from);
    close_write_place(&place);
    errno = saved;
    return result;
}

void add_member_status(dav_text *text, const char *uri, int status) {
    dav_text_add(text, "%s", "<d:response><d:href>");
    dav_text_add_href(text, uri);
    dav_text_add(text, "</d:href><d:status>HTTP/1.1 %d %s</d:status></d:response>\n", status,
                 reason_of_status(status));
}
