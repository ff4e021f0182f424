// Choosing a precompressed copy of a file: brotli before gzip, only when
// the client takes it, and only a copy that is a plain file at least as
// new as the original (an older one may hold an earlier build).
#include <string.h>

#include "serve/precompressed.h"
#include "serve/path_mapping.h"
#include "core/file_access.h"
#include "http/file_types.h"
#include "serve/page_tag.h"
#include "http/negotiation.h"
#include "core/context.h"
#include "core/text.h"

struct copy_kind {
    const char *suffix;
    const char *coding;
};
static const copy_kind copy_kinds[] = {{".br", "br"}, {".gz", "gzip"}};
enum { SUFFIX_LENGTH = 3 };

static int precompressed_enabled(const server_context *server) {
    return option_flag(server, PRECOMPRESSED_FILES);
}

static int usable_copy(connection *conn, const char *copy_path, const file_info *original,
                       file_info *copy) {
    if (!query_file_info(conn, copy_path, copy)) return 0;
    return copy->memory == nullptr && !copy->is_directory && copy->modified >= original->modified &&
           !is_hidden_path(conn, copy_path);
}

void choose_precompressed(connection *conn, char *path, file_info *info) {
    if (!precompressed_enabled(conn->server) || info->memory != nullptr || info->is_directory)
        return;
    // The live-reload script goes into the page's own bytes.
    if (page_tag_goes_into(conn->server, mime_type_for_path(conn->server, path))) return;
    size_t length = strlen(path);
    // A mapped path holds at most QV_PATH_MAX - 2 bytes, its copy's too.
    if (length + SUFFIX_LENGTH > QV_PATH_MAX - 2) return;
    char copy_path[QV_PATH_MAX];
    memcpy(copy_path, path, length);
    for (const copy_kind &kind : copy_kinds) {
        memcpy(copy_path + length, kind.suffix, SUFFIX_LENGTH + 1);
        file_info copy;
        if (!usable_copy(conn, copy_path, info, &copy)) continue;
        info->varies = 1;
        if (!accepts_coding(&conn->request, kind.coding)) continue;
        memcpy(path + length, kind.suffix, SUFFIX_LENGTH + 1);
        *info = copy;
        info->coding = kind.coding;
        info->varies = 1;
        return;
    }
}
