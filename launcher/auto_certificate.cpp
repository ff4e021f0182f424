// The automatic certificate's files: where the authority and the server
// pair live, when the pairs found there may be served again, and writing new
// ones so that a reader never sees half of one and a failed start leaves
// none.
#include "auto_certificate.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

enum { MAX_PEM_FILE = 1 << 20 };

static int path_join(char *out, size_t size, const char *folder, const char *name) {
    int n = snprintf(out, size, "%s%c%s", folder, QV_PATH_SEPARATOR, name);
    return n >= 0 && (size_t)n < size;
}

static int is_folder(const char *path) {
    file_info info;
    return platform_file_status(path, &info) && info.is_directory;
}

// Makes the folder and the missing ones above it, each for its owner only.
static int make_folders(char *path) {
    if (is_folder(path)) return 1;
    size_t length = strlen(path);
    for (size_t i = 1; i <= length; i++) {
        if (i < length && !platform_is_separator(path[i])) continue;
        char kept = path[i];
        path[i] = 0;
        bool made = is_folder(path) || platform_mkdir_private(path) == 0 || is_folder(path);
        // What stands in the way is a file, not a folder that exists.
        if (!made && errno == EEXIST) errno = ENOTDIR;
        path[i] = kept;
        // A drive ("C:") is no folder to make.
        if (!made && !(i == 2 && path[1] == ':')) return 0;
    }
    return is_folder(path);
}

// The whole file as a heap text, or null (missing, unreadable, too large).
static char *read_whole_file(const char *path, size_t *length) {
    *length = 0;
    FILE *f = platform_open_regular_file(path);
    if (!f) return nullptr;
    char *text = static_cast<char *>(malloc(MAX_PEM_FILE + 1));
    size_t n = text ? fread(text, 1, MAX_PEM_FILE + 1, f) : 0;
    fclose(f);
    if (!text || n == 0 || n > MAX_PEM_FILE) {
        free(text);
        return nullptr;
    }
    text[n] = 0;
    *length = n;
    return text;
}

// The cache folder may be one that others could write into, so a file is
// written only as a new one, never through a name planted beforehand (a
// link to elsewhere, say): such a name, or one an earlier run of the same
// process number left, is taken away (the name, not what it leads to).
static FILE *create_new(const char *path, bool is_private) {
    FILE *f = platform_create_new_file(path, is_private);
    if (f || errno != EEXIST) return f;
    platform_remove(path);
    return platform_create_new_file(path, is_private);
}

static int write_whole_file(const char *path, const char *text, size_t length, bool is_private) {
    FILE *f = create_new(path, is_private);
    if (!f) return 0;
    size_t written = fwrite(text, 1, length, f);
    int saved = errno;
    int closed = fclose(f);
    if (written == length) saved = errno;
    if (written != length || closed != 0) {
        platform_remove(path);
        errno = saved;  // the reason to report is the write's, not the removal's
        return 0;
    }
    return 1;
}

static void set_error(char *error, size_t size, const char *what, const char *path) {
    snprintf(error, size, "%s %s: %s", what, path, platform_error_text());
}

static void read_pair(const char *certificate_file, const char *key_file, certificate_pem *pem) {
    memset(pem, 0, sizeof *pem);
    pem->certificate = read_whole_file(certificate_file, &pem->certificate_length);
    pem->key = read_whole_file(key_file, &pem->key_length);
}

static int still_valid(const certificate_state *state) {
    return state->started && state->days_left > AUTO_CERTIFICATE_RENEW_DAYS;
}

// A new pair is written under temporary names beside its place ("NAME.PID.new.pem"
// and its "-key.pem", the names the engine pairs), to be moved there once
// the server holds its port; a start that fails leaves nothing behind.
static int write_pending(auto_certificate_file *file, const certificate_pem *pem, const char *what,
                         char *error, size_t error_size) {
    unsigned long id = platform_process_id();
    snprintf(file->pending, sizeof file->pending, "%s.%lu.new.pem", file->base, id);
    snprintf(file->pending_key, sizeof file->pending_key, "%s.%lu.new-key.pem", file->base, id);
    char message[96];
    if (!write_whole_file(file->pending_key, pem->key, pem->key_length, true)) {
        snprintf(message, sizeof message, "cannot write the %s's key", what);
        set_error(error, error_size, message, file->pending_key);
        return 0;
    }
    if (!write_whole_file(file->pending, pem->certificate, pem->certificate_length, false)) {
        snprintf(message, sizeof message, "cannot write the %s", what);
        set_error(error, error_size, message, file->pending);
        platform_remove(file->pending_key);
        return 0;
    }
    file->is_pending = 1;
    return 1;
}

// The authority kept in the folder, or a new one when there is none that is
// whole and valid: it changes only when its files go.
static int settle_authority(auto_certificate *out, certificate_pem *authority, char *error,
                            size_t error_size) {
    auto_certificate_file *file = &out->authority;
    read_pair(file->certificate_file, file->key_file, authority);
    certificate_state state;
    const char *library_error = nullptr;
    int examined = examine_certificate(authority, nullptr, nullptr, 0, &state, &library_error);
    if (examined && state.pair_matches && state.is_authority && still_valid(&state)) {
        memcpy(out->fingerprint, state.fingerprint, sizeof out->fingerprint);
        if (platform_make_file_private(file->key_file) == 0) return 1;
        set_error(error, error_size, "cannot protect the certificate authority's key",
                  file->key_file);
        return 0;
    }
    free_certificate_pem(authority);
    if (!examined || !make_certificate_authority(authority, &library_error)) {
        snprintf(error, error_size, "%s", library_error);
        return 0;
    }
    if (examine_certificate(authority, nullptr, nullptr, 0, &state, &library_error))
        memcpy(out->fingerprint, state.fingerprint, sizeof out->fingerprint);
    return write_pending(file, authority, "certificate authority", error, error_size);
}

// Addresses named by the certificate in the folder while it is valid stay
// in the one made now: a network that is away today comes back.
static int names_to_keep(const certificate_state *old, const char *const *addresses, int count,
                         const char **names) {
    int n = 0;
    for (int i = 0; i < count && n < CERTIFICATE_MAX_ADDRESSES; i++) names[n++] = addresses[i];
    if (!old->pair_matches || old->days_left <= 0) return n;
    for (int i = 0; i < old->address_count && n < CERTIFICATE_MAX_ADDRESSES; i++)
        names[n++] = old->addresses[i];
    return n;
}

static int settle_server(auto_certificate *out, const certificate_pem *authority,
                         const char *const *addresses, int count, char *error, size_t error_size) {
    auto_certificate_file *file = &out->server;
    certificate_pem pem;
    read_pair(file->certificate_file, file->key_file, &pem);
    certificate_state state;
    const char *library_error = nullptr;
    int examined = examine_certificate(&pem, authority, addresses, count, &state, &library_error);
    free_certificate_pem(&pem);
    if (!examined) {
        snprintf(error, error_size, "%s", library_error);
        return 0;
    }
    if (state.pair_matches && state.names_covered && still_valid(&state)) {
        if (platform_make_file_private(file->key_file) == 0) return 1;
        set_error(error, error_size, "cannot protect the certificate's key", file->key_file);
        return 0;
    }
    const char *names[2 * CERTIFICATE_MAX_ADDRESSES];
    int n = names_to_keep(&state, addresses, count, names);
    if (!make_server_certificate(authority, names, n, &pem, &library_error)) {
        snprintf(error, error_size, "%s", library_error);
        return 0;
    }
    int written = write_pending(file, &pem, "certificate", error, error_size);
    free_certificate_pem(&pem);
    return written;
}

static int name_files(auto_certificate_file *file, const char *folder, const char *stem) {
    char name[64];
    snprintf(name, sizeof name, "%s.pem", stem);
    int ok = path_join(file->certificate_file, sizeof file->certificate_file, folder, name);
    snprintf(name, sizeof name, "%s-key.pem", stem);
    ok = ok && path_join(file->key_file, sizeof file->key_file, folder, name);
    return ok && path_join(file->base, sizeof file->base, folder, stem);
}

// A FIFO, a device or a folder where a file of a pair belongs is no pair
// to replace: something else is at work there.
static int paths_are_files(const auto_certificate *out, char *error, size_t error_size) {
    const char *paths[] = {out->authority.certificate_file, out->authority.key_file,
                           out->server.certificate_file, out->server.key_file};
    for (const char *path : paths) {
        FILE *f = platform_open_regular_file(path);
        if (f) fclose(f);
        if (!f && errno == EINVAL) {
            set_error(error, error_size, "cannot read the certificate file", path);
            return 0;
        }
    }
    return 1;
}

static int name_all_files(auto_certificate *out, char *error, size_t error_size) {
    char base[AUTO_CERTIFICATE_PATH_MAX];
    if (!platform_user_cache_folder(base, sizeof base - 64)) {
        snprintf(error, error_size, "no cache folder for the certificate (HOME is not set)");
        return 0;
    }
    if (!path_join(out->folder, sizeof out->folder, base, AUTO_CERTIFICATE_FOLDER) ||
        !name_files(&out->server, out->folder, AUTO_CERTIFICATE_STEM) ||
        !name_files(&out->authority, out->folder, AUTO_AUTHORITY_STEM)) {
        snprintf(error, error_size, "the cache folder's name is too long: %s", base);
        return 0;
    }
    return 1;
}

int prepare_auto_certificate(const char *const *addresses, int count, auto_certificate *out,
                             char *error, size_t error_size) {
    memset(out, 0, sizeof *out);
    error[0] = 0;
    if (!name_all_files(out, error, error_size)) return 0;
    if (!make_folders(out->folder)) {
        set_error(error, error_size, "cannot make the certificate folder", out->folder);
        return 0;
    }
    // One made earlier, or by another program, may let others in.
    if (platform_make_folder_private(out->folder) != 0) {
        set_error(error, error_size, "cannot protect the certificate folder", out->folder);
        return 0;
    }
    if (!paths_are_files(out, error, error_size)) return 0;
    certificate_pem authority;
    int ok = settle_authority(out, &authority, error, error_size) &&
             settle_server(out, &authority, addresses, count, error, error_size);
    if (ok) out->authority_der = certificate_der(&authority, &out->authority_der_length);
    free_certificate_pem(&authority);
    if (!ok) {
        drop_auto_certificate(out);
        return 0;
    }
    out->made = out->authority.is_pending || out->server.is_pending;
    const auto_certificate_file *served = &out->server;
    snprintf(out->serve_file, sizeof out->serve_file, "%s",
             served->is_pending ? served->pending : served->certificate_file);
    return 1;
}

static void drop_file(auto_certificate_file *file) {
    if (!file->is_pending) return;
    platform_remove(file->pending);
    platform_remove(file->pending_key);
    file->is_pending = 0;
}

void drop_auto_certificate(auto_certificate *a) {
    drop_file(&a->authority);
    drop_file(&a->server);
}

// The key first: a start that reads the pair in between sees a pair that
// does not match and makes its own.
static int keep_file(auto_certificate_file *file, char *error, size_t error_size) {
    if (!file->is_pending) return 1;
    if (platform_replace_file(file->pending_key, file->key_file) != 0) {
        set_error(error, error_size, "cannot write", file->key_file);
        return 0;
    }
    if (platform_replace_file(file->pending, file->certificate_file) != 0) {
        set_error(error, error_size, "cannot write", file->certificate_file);
        return 0;
    }
    file->is_pending = 0;
    return 1;
}

int keep_auto_certificate(auto_certificate *a, char *error, size_t error_size) {
    int ok =
        keep_file(&a->authority, error, error_size) && keep_file(&a->server, error, error_size);
    if (!ok) drop_auto_certificate(a);
    return ok;
}
