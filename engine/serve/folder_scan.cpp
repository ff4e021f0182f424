// Reading a folder's visible entries, collecting them for the listing, and
// the server-wide sort order that the listing's column headings change.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "serve/folder_scan.h"
#include "core/internal.h"
#include "core/context.h"
#include "auth/digest.h"
#include "serve/path_mapping.h"
#include "core/file_access.h"
#include "http/file_types.h"
#include "http/output.h"
#include "core/parallel_parts.h"
#include "auth/secrets.h"
#include "core/text.h"

namespace {

const char *extension_of(const char *name) { return strrchr(name, '.'); }

// What the type key sorts by: the category of a known type, otherwise the
// bare extension, so rows sort by what their Type cell shows. Names without
// an extension sort first. Every name maps to one fixed (label, extension)
// pair, which keeps the comparison a strict weak order: std::sort may run
// out of its range when a comparator is not.
struct type_key {
    const char *label;
    const char *extension;
};

type_key type_key_of(const char *name) {
    const char *dot = extension_of(name);
    if (!dot) return {"", ""};
    type_key key = {dot + 1, dot + 1};
    if (strlen(dot) <= 11) {
        int row = find_file_type(name);
        if (row >= 0) key.label = file_type_table[row].category;
    }
    return key;
}

// Names that no request reaches, decided on the bare name before anything
// is asked about the file. The system's own rule for hidden names (a dot on
// POSIX) only tidies the HTML listing: a WebDAV client that is not told of a
// file it can fetch takes it for deleted.
int hidden_by_name(connection *conn, const char *name, int listing) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 1;
    if (is_denied_name(conn, name, strlen(name))) return 1;
    if (is_password_file(name, FILE_NAME_PATTERN_FLAGS & PATTERN_FOLD_CASE)) return 1;
    const char *hide = get_option(conn->server, HIDE_FILES_PATTERNS);
    if (hide && path_pattern_match_length(hide, (int)strlen(hide), name) > 0) return 1;
    // An upload in progress (or one a killed server left) is no file yet.
    if (is_temp_name(name)) return 1;
    return listing && platform_name_is_hidden(name);
}

// folder + "/" + name; copied by hand in the common case, since a big
// folder builds thousands of these, and through bounded_format (which logs
// the cut) when it does not fit.
void entry_path(connection *conn, char *path, size_t size, const char *folder, const char *name) {
    size_t folder_length = strlen(folder), name_length = strlen(name);
    if (folder_length + 1 + name_length >= size) {
        bounded_format(conn, path, size, "%s%c%s", folder, '/', name);
        return;
    }
    memcpy(path, folder, folder_length);
    path[folder_length] = '/';
    memcpy(path + folder_length + 1, name, name_length + 1);
}

}  // namespace

namespace {

// The names that pass the checks on the name alone, in the folder's order,
// in one growing block (offsets into `text`).
struct name_list {
    char *text;
    size_t used, room;
    size_t *starts;
    int count, capacity;
};

int add_name(name_list *names, const char *name) {
    size_t length = strlen(name) + 1;
    if (names->used + length > names->room) {
        size_t room = names->room ? names->room * 2 : 16384;
        while (room < names->used + length) room *= 2;
        char *grown = static_cast<char *>(realloc(names->text, room));
        if (!grown) return 0;
        names->text = grown;
        names->room = room;
    }
    if (names->count == names->capacity) {
        int capacity = names->capacity ? names->capacity * 2 : 256;
        void *grown = realloc(names->starts, (size_t)capacity * sizeof(size_t));
        if (!grown) return 0;
        names->starts = static_cast<size_t *>(grown);
        names->capacity = capacity;
    }
    memcpy(names->text + names->used, name, length);
    names->starts[names->count++] = names->used;
    names->used += length;
    return 1;
}

// Asking the system about one entry takes a microsecond or two, which in
// a folder of thousands of files is most of its listing's time; from this
// many entries on, several threads ask at once.
enum { SHARED_STATUS_ENTRIES = 1024 };

struct status_job {
    connection *conn;
    dir_scan *scan;
    const char *folder;
    const name_list *names;
    file_info *infos;
    int parts;
};

void read_statuses(void *arg, int part) {
    const status_job *job = static_cast<const status_job *>(arg);
    char path[QV_PATH_MAX];
    int to = part_start(job->names->count, part + 1, job->parts);
    for (int i = part_start(job->names->count, part, job->parts); i < to; i++) {
        const char *name = job->names->text + job->names->starts[i];
        entry_path(job->conn, path, sizeof path, job->folder, name);
        // An entry whose status cannot be read is still shown, with no size
        // and no date, rather than silently vanishing.
        if (!query_entry_info(job->conn, job->scan, path, name, &job->infos[i]))
            memset(&job->infos[i], 0, sizeof job->infos[i]);
    }
}

void read_all_statuses(connection *conn, dir_scan *scan, const char *folder, const name_list *names,
                       file_info *infos) {
    status_job job = {conn,  scan,  folder,
                      names, infos, parts_for(names->count, SHARED_STATUS_ENTRIES)};
    parallel_parts parts;
    start_parts(&parts, job.parts, read_statuses, &job);
    read_statuses(&job, 0);
    finish_parts(&parts);
}

}  // namespace

int scan_folder(connection *conn, const char *folder, void *data, scan_callback callback) {
    return scan_folder_as(conn, folder, SCAN_LISTING, data, callback);
}

int scan_folder_as(connection *conn, const char *folder, scan_purpose purpose, void *data,
                   scan_callback callback) {
    int listing = purpose == SCAN_LISTING;
    dir_scan *scan = open_dir_scan(folder);
    if (!scan) return 0;
    char path[QV_PATH_MAX];
    name_list names = {};
    const char *name;
    while ((name = next_dir_entry(scan)) != nullptr) {
        if (hidden_by_name(conn, name, listing)) {
            // Its other names, in this folder or elsewhere, are left out too.
            if (is_password_file(name, 1)) {
                entry_path(conn, path, sizeof path, folder, name);
                remember_password_file(conn->server, path);
            }
            continue;
        }
        entry_path(conn, path, sizeof path, folder, name);
        // What a request for the entry would not get is not shown either.
        if (is_hidden_path(conn, path)) continue;
        // Short of memory, the page shows the entries collected so far.
        if (!add_name(&names, name)) break;
    }
    file_info *infos = static_cast<file_info *>(calloc((size_t)names.count + 1, sizeof(file_info)));
    if (infos) read_all_statuses(conn, scan, folder, &names, infos);
    secret_files secrets;
    find_secret_files(conn, &secrets);
    for (int i = 0; infos && i < names.count; i++) {
        if (listing && infos[i].is_hidden) continue;  // the Windows attribute
        dir_entry entry;
        memset(&entry, 0, sizeof entry);
        entry.name = names.text + names.starts[i];  // callbacks only read it
        entry.info = infos[i];
        entry_path(conn, path, sizeof path, folder, entry.name);
        if (leads_to_secret_file(conn, &secrets, path, &entry.info)) continue;
        entry.conn = conn;
        callback(&entry, data);
    }
    free(infos);
    free(names.text);
    free(names.starts);
    close_dir_scan(scan);
    return 1;
}

namespace {

void release_entries(entry_list *list) {
    for (int i = 0; i < list->count; i++) free(list->entries[i].name);
    free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

// Doubles the array; 0 when the memory is not there.
int grow_entries(entry_list *list) {
    if (list->capacity > INT_MAX / 2) return 0;
    int capacity = list->capacity * 2;
    void *grown = realloc(list->entries, (size_t)capacity * sizeof(dir_entry));
    if (!grown) return 0;
    list->entries = static_cast<dir_entry *>(grown);
    list->capacity = capacity;
    return 1;
}

}  // namespace

// The same place in the folded copy that follows `name`, for a pointer
// into the name; any other pointer as it is.
static const char *folded_twin(const char *name, size_t length, const char *p) {
    uintptr_t at = (uintptr_t)p, start = (uintptr_t)name;
    if (at < start || at > start + length) return p;
    return p + length + 1;
}

void collect_listing_entry(dir_entry *entry, entry_list *list) {
    if (!list->entries || list->count >= list->capacity) {
        if (!grow_entries(list)) {
            // Keep serving: the page shows what arrives after the failure.
            release_entries(list);
            return;
        }
    }
    // The name and its folded form share one allocation.
    size_t length = strlen(entry->name);
    char *copy = static_cast<char *>(malloc(2 * length + 2));
    if (!copy) return;
    memcpy(copy, entry->name, length + 1);
    ascii_fold_copy(entry->name, length, copy + length + 1);
    dir_entry *slot = &list->entries[list->count++];
    slot->conn = entry->conn;
    slot->name = copy;
    slot->folded_name = copy + length + 1;
    slot->info = entry->info;
    type_key key = type_key_of(copy);
    // An extension taken from the name points into the folded copy, so
    // that entries of one type compare their extensions with strcmp.
    slot->type_label = folded_twin(copy, length, key.label);
    slot->type_extension = folded_twin(copy, length, key.extension);
}

namespace {

int compare_numbers(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_names(const dir_entry *a, const dir_entry *b) {
    if (a->folded_name && b->folded_name) return strcmp(a->folded_name, b->folded_name);
    return ascii_casecmp(a->name, b->name);
}

type_key type_key_of(const dir_entry *entry) {
    if (entry->type_label) return {entry->type_label, entry->type_extension};
    return type_key_of(entry->name);
}

int compare_types(const dir_entry *a, const dir_entry *b) {
    type_key ka = type_key_of(a), kb = type_key_of(b);
    // Known types share the table's label texts: same pointer, same label.
    int r = ka.label == kb.label ? 0 : ascii_casecmp(ka.label, kb.label);
    if (r != 0) return r;
    if (a->folded_name && b->folded_name) return strcmp(ka.extension, kb.extension);
    return ascii_casecmp(ka.extension, kb.extension);
}

int compare_by_key(char key, const dir_entry *a, const dir_entry *b) {
    switch (key) {
        case 'n':
            return compare_names(a, b);
        case 's':
            return compare_numbers(a->info.size, b->info.size);
        case 'd':
            return compare_numbers(a->info.modified, b->info.modified);
        case 't':
            return compare_types(a, b);
        default:
            return 0;
    }
}

int names_descending(const char *order) {
    for (int i = 0; i < 8; i += 2)
        if (order[i] == 'n' && order[i + 1] == 'u') return 1;
    return 0;
}

}  // namespace

int compare_listing_entries(const dir_entry *a, const dir_entry *b, const char *order) {
    if (a->info.is_directory != b->info.is_directory) return a->info.is_directory ? -1 : 1;
    if (a->info.is_directory) {
        int r = compare_names(a, b);
        return names_descending(order) ? -r : r;
    }
    for (int i = 0; i < 8; i += 2) {
        int r = compare_by_key(order[i], a, b);
        if (order[i + 1] == 'u') r = -r;
        if (r != 0) return r;
    }
    return 0;
}

namespace {

// What a sort needs of an entry without leaving the array: the first bytes
// of its folded name (zero-padded, so memcmp orders them as strcmp orders
// the whole names as far as they reach), the place of its type among the
// folder's types, and its kind.
struct sort_item {
    unsigned char head[16];
    int type_rank;
    int is_directory;
    const dir_entry *entry;
};

// A folder with more types than this sorts its types by the full
// comparison: finding each entry's type among them would cost more.
enum { RANKED_TYPES = 16 };

// Each file's type as its place among the folder's distinct types, in the
// order compare_types gives them; 0 when the folder has too many.
int rank_types(sort_item *items, int count) {
    const dir_entry *types[RANKED_TYPES];
    int n = 0;
    for (int i = 0; i < count; i++) {
        if (items[i].is_directory) continue;
        int k = 0;
        while (k < n && compare_types(items[i].entry, types[k]) != 0) k++;
        if (k == n) {
            if (n == RANKED_TYPES) return 0;
            types[n++] = items[i].entry;
        }
        items[i].type_rank = k;
    }
    int place[RANKED_TYPES];
    for (int k = 0; k < n; k++) place[k] = k;
    std::sort(place, place + n,
              [&types](int a, int b) { return compare_types(types[a], types[b]) < 0; });
    int rank_of[RANKED_TYPES];
    for (int k = 0; k < n; k++) rank_of[place[k]] = k;
    for (int i = 0; i < count; i++)
        if (!items[i].is_directory) items[i].type_rank = rank_of[items[i].type_rank];
    return 1;
}

// compare_listing_entries for two items: the keys that the items hold
// decide at once, the rest goes to the full comparison.
int compare_items(const sort_item &a, const sort_item &b, const char *order, int ranked,
                  int folders_descend) {
    if (a.is_directory != b.is_directory) return a.is_directory ? -1 : 1;
    if (a.is_directory) {
        int r = memcmp(a.head, b.head, sizeof a.head);
        if (r != 0) return folders_descend ? -r : r;
        return compare_listing_entries(a.entry, b.entry, order);
    }
    for (int i = 0; i < 8; i += 2) {
        int r;
        if (order[i] == 't' && ranked)
            r = compare_numbers(a.type_rank, b.type_rank);
        else if (order[i] == 'n')
            r = memcmp(a.head, b.head, sizeof a.head);
        else
            break;
        if (r != 0) return order[i + 1] == 'u' ? -r : r;
        if (order[i] == 'n') break;  // alike so far; the whole names decide
    }
    return compare_listing_entries(a.entry, b.entry, order);
}

struct item_order {
    const char *order;
    int ranked, folders_descend;
    bool operator()(const sort_item &a, const sort_item &b) const {
        return compare_items(a, b, order, ranked, folders_descend) < 0;
    }
};

// From this many entries on, parts of the list are sorted on several
// threads and then merged.
enum { SHARED_SORT_ENTRIES = 1024 };

struct item_sort {
    sort_item *items;
    int count, parts;
    item_order less;
};

void sort_part(void *arg, int part) {
    const item_sort *job = static_cast<const item_sort *>(arg);
    std::sort(job->items + part_start(job->count, part, job->parts),
              job->items + part_start(job->count, part + 1, job->parts), job->less);
}

// Merges runs of `width` sorted parts in pairs, from `from` into `to`.
void merge_parts(const item_sort *job, int width, const sort_item *from, sort_item *to) {
    for (int k = 0; k < job->parts; k += 2 * width) {
        int start = part_start(job->count, k, job->parts);
        int middle =
            part_start(job->count, k + width < job->parts ? k + width : job->parts, job->parts);
        int end = part_start(job->count, k + 2 * width < job->parts ? k + 2 * width : job->parts,
                             job->parts);
        std::merge(from + start, from + middle, from + middle, from + end, to + start, job->less);
    }
}

// The items in order: `job->items` itself, or a block of the same size
// that the caller frees. One sort on this thread when the list is small or
// the memory for merging is not there.
const sort_item *sort_all_items(item_sort *job) {
    sort_item *other = nullptr;
    if (job->parts > 1)
        other = static_cast<sort_item *>(malloc(sizeof(sort_item) * (size_t)job->count));
    if (!other) {
        std::sort(job->items, job->items + job->count, job->less);
        return job->items;
    }
    parallel_parts parts;
    start_parts(&parts, job->parts, sort_part, job);
    sort_part(job, 0);
    finish_parts(&parts);
    sort_item *from = job->items, *to = other;
    for (int width = 1; width < job->parts; width *= 2) {
        merge_parts(job, width, from, to);
        std::swap(from, to);
    }
    if (from != other) free(other);
    return from;
}

}  // namespace

const dir_entry **sort_listing_entries(const entry_list *list, const char *order) {
    size_t count = list->count > 0 ? (size_t)list->count : 1;
    // An array of pointers, which the check takes for a mistaken sizeof.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    const dir_entry **sorted = static_cast<const dir_entry **>(malloc(sizeof(dir_entry *) * count));
    if (!sorted) return nullptr;
    sort_item *items = static_cast<sort_item *>(malloc(sizeof(sort_item) * count));
    if (!items) {
        for (int i = 0; i < list->count; i++) sorted[i] = &list->entries[i];
        std::sort(sorted, sorted + list->count, [order](const dir_entry *a, const dir_entry *b) {
            return compare_listing_entries(a, b, order) < 0;
        });
        return sorted;
    }
    for (int i = 0; i < list->count; i++) {
        const dir_entry *entry = &list->entries[i];
        sort_item *item = &items[i];
        memset(item->head, 0, sizeof item->head);
        const char *name = entry->folded_name ? entry->folded_name : entry->name;
        size_t n = strlen(name);
        n = n < sizeof item->head ? n : sizeof item->head;
        for (size_t k = 0; k < n; k++)
            item->head[k] = (unsigned char)ascii_fold((unsigned char)name[k]);
        item->type_rank = 0;
        item->is_directory = entry->info.is_directory;
        item->entry = entry;
    }
    item_sort job = {items,
                     list->count,
                     parts_for(list->count, SHARED_SORT_ENTRIES),
                     {order, rank_types(items, list->count), names_descending(order)}};
    const sort_item *in_order = sort_all_items(&job);
    for (int i = 0; i < list->count; i++) sorted[i] = in_order[i].entry;
    if (in_order != items) free(const_cast<sort_item *>(in_order));
    free(items);
    return sorted;
}

namespace {

// The key named by a "sort=" request, or 0 when the query asks for nothing.
char requested_sort_key(const char *query) {
    if (!query) return 0;
    const char *p = strstr(query, "sort=");
    if (!p) return 0;
    p += 5;
    static const struct {
        const char *word;
        char key;
    } words[] = {{"name", 'n'}, {"type", 't'}, {"size", 's'}, {"date", 'd'}};
    for (const auto &w : words)
        if (strncmp(p, w.word, 4) == 0) return w.key;
    return 0;
}

// The direction named by an "order=" parameter: 'd' for asc, 'u' for desc,
// 0 when none is named. A link that carries it gives the same order however
// often it is loaded, where a bare "sort=" flips the shared order each time.
char requested_direction(const char *query) {
    for (const char *p = query; p && *p;) {
        if (strncmp(p, "order=", 6) == 0) {
            const char *value = p + 6;
            size_t n = strcspn(value, "&");
            if (n == 3 && strncmp(value, "asc", 3) == 0) return 'd';
            if (n == 4 && strncmp(value, "desc", 4) == 0) return 'u';
            return 0;
        }
        p = strchr(p, '&');
        if (p) p++;
    }
    return 0;
}

// The order after asking for `key`: the same primary key flips direction,
// another one moves to the front ascending, the rest keep their places.
void reorder(const char *old_order, char key, char *out) {
    if (old_order[0] == key) {
        memcpy(out, old_order, 8);
        out[1] = old_order[1] == 'd' ? 'u' : 'd';
    } else {
        int n = 0;
        out[n++] = key;
        out[n++] = 'd';
        for (int i = 0; i < 8 && n < 8; i += 2) {
            if (old_order[i] == key) continue;
            out[n++] = old_order[i];
            out[n++] = old_order[i + 1];
        }
    }
    out[8] = 0;
}

}  // namespace

void apply_sort_request(server_context *server, const char *query, char order_out[9]) {
    load_listing_order(server, order_out);
    char key = requested_sort_key(query);
    if (!key) return;
    // Another listing may change the order between our read and our write;
    // the exchange only lands on the order we read, so no request's change
    // is lost and each request sorts by exactly the order it produced.
    char direction = requested_direction(query);
    char wanted[9];
    for (;;) {
        reorder(order_out, key, wanted);
        if (direction) wanted[1] = direction;
        if (exchange_listing_order(server, order_out, wanted)) break;
        load_listing_order(server, order_out);
    }
    memcpy(order_out, wanted, 9);
}

int is_temp_name(const char *name) {
    // Exactly what WebDAV's uploads and moves name their files, so that a sweep of leftovers can
    // never take a file of the user's that merely looks alike.
    enum { DIGITS = 16 };
    const size_t tag_length = sizeof QV_TEMP_TAG - 1;
    size_t length = strlen(name);
    if (name[0] != '.' || length < 1 + tag_length + DIGITS) return 0;
    const char *digits = name + length - DIGITS;
    if (memcmp(digits - tag_length, QV_TEMP_TAG, tag_length) != 0) return 0;
    for (int i = 0; i < DIGITS; i++) {
        char c = digits[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return 1;
}
