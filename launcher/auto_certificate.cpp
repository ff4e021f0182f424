// The automatic certificate's files: where they live, when the pair found
// there may be served again, and writing a new pair so that a reader never
// sees half of one.
#include "auto_certificate.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "platform.h"

enum { MAX_PEM_FILE = 1 << 20, WRITE_ATTEMPTS = 3, TEMPORARY_NAMES = 8 };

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

// The cache folder may be one that others can write into, so a temporary
// is a new file by a name not yet taken: a name planted there beforehand,
// a link to elsewhere say, is never opened. Its name is left in `path`.
static FILE *create_temporary(char *path, size_t size, const char *final_path, bool is_private) {
    unsigned long id = platform_process_id();
    for (int attempt = 0; attempt < TEMPORARY_NAMES; attempt++) {
        snprintf(path, size, attempt == 0 ? "%s.%lu.new" : "%s.%lu.%d.new", final_path, id,
                 attempt);
        FILE *f = platform_create_new_file(path, is_private);
        if (f || errno != EEXIST) return f;
    }
    return nullptr;
}

static int write_whole_file(char *path, size_t size, const char *final_path, const char *text,
                            size_t length, bool is_private) {
    FILE *f = create_temporary(path, size, final_path, is_private);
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

// A FIFO, a device or a folder where a file of the pair belongs is no pair
// to replace: something else is at work there.
static int paths_are_files(const auto_certificate *out, char *error, size_t error_size) {
    const char *paths[] = {out->certificate_file, out->key_file};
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

// Examines the pair on disk; 1 when it may be served as it is.
static int pair_is_good(const auto_certificate *out, const char *const *addresses, int count,
                        certificate_state *state, const char **library_error) {
    certificate_pem pem = {};
    pem.certificate = read_whole_file(out->certificate_file, &pem.certificate_length);
    pem.key = read_whole_file(out->key_file, &pem.key_length);
    int examined = 1;
    memset(state, 0, sizeof *state);
    if (pem.certificate && pem.key)
        examined = examine_certificate(&pem, addresses, count, state, library_error);
    free_certificate_pem(&pem);
    if (!examined) return -1;
    return state->pair_matches && state->names_covered && state->started &&
           state->days_left > AUTO_CERTIFICATE_RENEW_DAYS;
}

// Both files are written beside their places and then moved there, the key
// first: a start that reads them in between sees a pair that does not match
// and makes its own.
static int write_pair(const auto_certificate *out, const certificate_pem *pem, char *error,
                      size_t error_size) {
    char key_temporary[AUTO_CERTIFICATE_PATH_MAX + 32];
    char certificate_temporary[AUTO_CERTIFICATE_PATH_MAX + 32];
    if (!write_whole_file(key_temporary, sizeof key_temporary, out->key_file, pem->key,
                          pem->key_length, true)) {
        set_error(error, error_size, "cannot write the certificate's key", key_temporary);
        return 0;
    }
    if (!write_whole_file(certificate_temporary, sizeof certificate_temporary,
                          out->certificate_file, pem->certificate, pem->certificate_length,
                          false)) {
        set_error(error, error_size, "cannot write the certificate", certificate_temporary);
        platform_remove(key_temporary);
        return 0;
    }
    if (platform_replace_file(key_temporary, out->key_file) != 0) {
        set_error(error, error_size, "cannot write the certificate's key", out->key_file);
        platform_remove(key_temporary);
        platform_remove(certificate_temporary);
        return 0;
    }
    if (platform_replace_file(certificate_temporary, out->certificate_file) != 0) {
        set_error(error, error_size, "cannot write the certificate", out->certificate_file);
        platform_remove(certificate_temporary);
        return 0;
    }
    return 1;
}

int prepare_auto_certificate(const char *const *addresses, int count, auto_certificate *out,
                             char *error, size_t error_size) {
    memset(out, 0, sizeof *out);
    error[0] = 0;
    char base[AUTO_CERTIFICATE_PATH_MAX];
    if (!platform_user_cache_folder(base, sizeof base - 64)) {
        snprintf(error, error_size, "no cache folder for the certificate (HOME is not set)");
        return 0;
    }
    if (!path_join(out->folder, sizeof out->folder, base, AUTO_CERTIFICATE_FOLDER) ||
        !path_join(out->certificate_file, sizeof out->certificate_file, out->folder,
                   AUTO_CERTIFICATE_FILE) ||
        !path_join(out->key_file, sizeof out->key_file, out->folder, AUTO_CERTIFICATE_KEY_FILE)) {
        snprintf(error, error_size, "the cache folder's name is too long: %s", base);
        return 0;
    }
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

    certificate_state state;
    const char *library_error = nullptr;
    for (int attempt = 0; attempt <= WRITE_ATTEMPTS; attempt++) {
        int good = pair_is_good(out, addresses, count, &state, &library_error);
        if (good < 0) {
            snprintf(error, error_size, "%s", library_error);
            return 0;
        }
        if (good) {
            // An earlier copy may have been given wider rights since.
            if (platform_make_file_private(out->key_file) != 0) {
                set_error(error, error_size, "cannot protect the certificate's key", out->key_file);
                return 0;
            }
            memcpy(out->fingerprint, state.fingerprint, sizeof out->fingerprint);
            return 1;
        }
        if (attempt == WRITE_ATTEMPTS) break;
        certificate_pem pem;
        if (!make_self_signed_certificate(addresses, count, &pem, &library_error)) {
            snprintf(error, error_size, "%s", library_error);
            return 0;
        }
        int written = write_pair(out, &pem, error, error_size);
        free_certificate_pem(&pem);
        if (!written) return 0;
        out->made = 1;
        // Read back: another start may have written its own pair meanwhile.
    }
    snprintf(error, error_size, "the certificate in %s keeps changing while it is written",
             out->folder);
    return 0;
}
