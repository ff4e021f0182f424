// What kind of file a name is: its MIME type for responses, and its label,
// icon and highlight for the folder listing.
#include "http/file_types.h"
#include "core/internal.h"
#include "core/text.h"

#include <string.h>

// Classifies a file by the end of its name, ignoring case, through one ordered suffix table that
// serves both the response type and the folder listing. A row's index links the two: the response
// path takes the row's MIME type after the host's own list has had first say, while the listing
// takes the row's category and looks that up in a second table for an icon and highlight. The
// tables are constant, so lookups share no changing state and need no set-up. ROW takes the suffix
// length from sizeof less the terminator, which works only for string literals, not for pointers.
#define ROW(suffix, type, category) \
    { suffix, sizeof(suffix) - 1, type, category }

// The first row whose suffix ends the name wins, so two-dot suffixes come
// before the plain ones they end with. Newer types are appended after the
// original rows so that no name answered by an older row changes its answer.
const file_type_row file_type_table[] = {
    ROW(".html", "text/html", "HTML"),
    ROW(".htm", "text/html", "HTML"),
    ROW(".shtm", "text/html", "HTML"),
    ROW(".shtml", "text/html", "HTML"),
    ROW(".css", "text/css; charset=utf-8", "CSS"),
    ROW(".license.js", "text/plain; charset=utf-8", "License"),
    ROW(".license.xml", "text/plain; charset=utf-8", "License"),
    ROW(".license", "application/octet-stream", "License"),
    ROW(".js", "text/javascript; charset=utf-8", "Javascript"),
    ROW(".ico", "image/x-icon", "Image"),
    ROW(".gif", "image/gif", "Image"),
    ROW(".jpe", "image/jpeg", "Image"),
    ROW(".jpg", "image/jpeg", "Image"),
    ROW(".jpeg", "image/jpeg", "Image"),
    ROW(".png", "image/png", "Image"),
    ROW(".tif", "image/tiff", "Image"),
    ROW(".tiff", "image/tiff", "Image"),
    ROW(".svg", "image/svg+xml", "Image"),
    ROW(".bmp", "image/bmp", "Image"),
    ROW(".pcx", "image/pcx", "Image"),
    ROW(".tga", "image/tga", "Image"),
    ROW(".txt", "text/plain; charset=utf-8", "Text"),
    ROW(".ini", "text/plain; charset=utf-8", "Text"),
    ROW(".config", "text/plain; charset=utf-8", "Text"),
    ROW(".conf", "text/plain; charset=utf-8", "Text"),
    ROW(".skin", "text/plain; charset=utf-8", "Text"),
    ROW(".c", "text/plain; charset=utf-8", "Text"),
    ROW(".h", "text/plain; charset=utf-8", "Text"),
    ROW(".cpp", "text/plain; charset=utf-8", "Text"),
    ROW(".hpp", "text/plain; charset=utf-8", "Text"),
    ROW(".as", "text/plain; charset=utf-8", "Text"),
    ROW(".bat", "text/plain; charset=utf-8", "Text"),
    ROW(".sh", "text/plain; charset=utf-8", "Text"),
    ROW(".wav", "audio/x-wav", "Audio"),
    ROW(".mp3", "audio/mpeg", "Audio"),
    ROW(".mid", "audio/mid", "Audio"),
    ROW(".m3u", "audio/x-mpegurl", "Audio"),
    ROW(".ogg", "audio/ogg", "Audio"),
    ROW(".oga", "audio/ogg", "Audio"),
    ROW(".flac", "audio/flac", "Audio"),
    ROW(".anx", "audio/annodex", "Audio"),
    ROW(".ram", "audio/x-pn-realaudio", "Audio"),
    ROW(".m4a", "audio/mp4a-latm", "Audio"),
    ROW(".mpga", "audio/mpeg", "Audio"),
    ROW(".mp2", "audio/mpeg", "Audio"),
    ROW(".xml", "text/xml; charset=utf-8", "XML"),
    ROW(".json", "application/json; charset=utf-8", "JSON"),
    ROW(".xslt", "application/xml; charset=utf-8", "Document"),
    ROW(".xsl", "application/xml; charset=utf-8", "Document"),
    ROW(".doc", "application/msword", "Document"),
    ROW(".xls", "application/excel", "Document"),
    ROW(".rtf", "application/rtf", "Document"),
    ROW(".pdf", "application/pdf", "PDF"),
    ROW(".exe", "application/octet-stream", "Application"),
    ROW(".zip", "application/x-zip-compressed", "Archive"),
    ROW(".tgz", "application/x-tar-gz", "Archive"),
    ROW(".tar", "application/x-tar", "Archive"),
    ROW(".gz", "application/x-gunzip", "Archive"),
    ROW(".arj", "application/x-arj-compressed", "Archive"),
    ROW(".rar", "application/x-arj-compressed", "Archive"),
    ROW(".7z", "application/x-7z-compressed", "Archive"),
    ROW(".swf", "application/x-shockwave-flash", "Flash"),
    ROW(".ogx", "application/ogg", "Video"),
    ROW(".mpg", "video/mpeg", "Video"),
    ROW(".mov", "video/quicktime", "Video"),
    ROW(".webm", "video/webm", "Video"),
    ROW(".mpeg", "video/mpeg", "Video"),
    ROW(".mp4", "video/mp4", "Video"),
    ROW(".m4v", "video/x-m4v", "Video"),
    ROW(".asf", "video/x-ms-asf", "Video"),
    ROW(".avi", "video/x-msvideo", "Video"),
    ROW(".ogv", "video/ogg", "Video"),
    ROW(".flv", "video/x-flv", "Video"),
    ROW(".f4v", "video/x-flv", "Video"),
    ROW(".bin", "application/octet-stream", "Binary"),
    ROW(".dll", "application/octet-stream", "Binary"),
    // Types of current web content.
    ROW(".mjs", "text/javascript; charset=utf-8", "Javascript"),
    ROW(".wasm", "application/wasm", "Binary"),
    ROW(".webmanifest", "application/manifest+json; charset=utf-8", "JSON"),
    ROW(".map", "application/json; charset=utf-8", "JSON"),
    ROW(".webp", "image/webp", "Image"),
    ROW(".avif", "image/avif", "Image"),
    ROW(".apng", "image/apng", "Image"),
    ROW(".woff", "font/woff", "Binary"),
    ROW(".woff2", "font/woff2", "Binary"),
    ROW(".ttf", "font/ttf", "Binary"),
    ROW(".otf", "font/otf", "Binary"),
    ROW(".vtt", "text/vtt", "Text"),
    ROW(".csv", "text/csv; charset=utf-8", "Text"),
    ROW(".md", "text/markdown; charset=utf-8", "Text"),
    ROW(".opus", "audio/ogg", "Audio"),
    ROW(".m4s", "video/iso.segment", "Video"),
    ROW(".m3u8", "application/vnd.apple.mpegurl", "Video"),
    ROW(".xhtml", "application/xhtml+xml; charset=utf-8", "HTML"),
    ROW(".glb", "model/gltf-binary", "Binary"),
    ROW(".gltf", "model/gltf+json; charset=utf-8", "JSON"),
    ROW(".jsonld", "application/ld+json; charset=utf-8", "JSON"),
    ROW(".yaml", "application/yaml", "Text"),
    ROW(".yml", "application/yaml", "Text"),
    ROW(".pem", "application/x-pem-file", "Text"),
    ROW(".crt", "application/pkix-cert", "Binary"),
    ROW(".cer", "application/pkix-cert", "Binary"),
    ROW(".der", "application/x-x509-ca-cert", "Binary"),
    {nullptr, 0, nullptr, nullptr},
};

#undef ROW

namespace {

// Joined to file_type_table by the category text, compared with strcmp, so the spelling and case
// here must equal those in the ROW lines. A category without a row is no error: the entry keeps
// its label and the default icon.
struct category_icon {
    const char *category;
    const char *icon_class;
    int highlight;
};

// Image is absent: its icon depends on the extension (see image_icon).
// Application, Binary and unknown names keep the default icon.
const category_icon category_icons[] = {
    {"Flash", "ico_swf", 0},   {"HTML", "ico_html", 1},     {"XML", "ico_xml", 0},
    {"CSS", "ico_css", 0},     {"Javascript", "ico_js", 0}, {"JSON", "ico_js", 0},
    {"Text", "ico_txt", 0},    {"License", "ico_key", 0},   {"Audio", "ico_snd", 0},
    {"PDF", "ico_pdf", 0},     {"Video", "ico_mov", 0},     {"Document", "ico_doc", 0},
    {"Archive", "ico_zip", 0},
};

// Only the extension text tells photos from other pictures, so a .jpe file
// (also image/jpeg) gets the generic picture icon.
const char *image_icon(const char *extension) {
    // The extension comes without its dot and in whatever case the name has, so "JPG" and "jpg"
    // both count as a photo.
    bool photo = ascii_casecmp(extension, "jpg") == 0 || ascii_casecmp(extension, "jpeg") == 0;
    return photo ? "ico_img" : "ico_pic";
}

// Whether one item of the host's list applies to the path. An empty extension matches every path,
// so such an item is a catch-all and hides the items after it as well as the built-in table. The
// text is compared as a plain ending with no dot required: "js" matches "app.js" and also "appjs".
bool extension_matches(const char *path, size_t path_length, list_item extension) {
    if (extension.len == 0) return true;
    size_t n = (size_t)extension.len;
    // The length test must come first, since for a path shorter than the extension the subtraction
    // would point before its start.
    return path_length >= n && ascii_ncasecmp(path + path_length - n, extension.ptr, n) == 0;
}

}  // namespace

// Returns an index into file_type_table, or -1 when no suffix fits. The name must be longer than
// the suffix, so a bare ".html" does not match the ".html" row. Row order decides between several
// fits: "app.license.js" stops at ".license.js" and gets category License, though ".js" further
// down fits too. The bare ".license.js" is no longer than that row's suffix, passes it by and ends
// at ".js".
int find_file_type(const char *name) {
    size_t length = strlen(name);
    for (int i = 0; file_type_table[i].suffix != nullptr; i++) {
        const file_type_row &row = file_type_table[i];
        // The first bytes decide for most rows; a big listing asks for
        // every one of its names twice.
        if (length > row.suffix_length &&
            ascii_fold((unsigned char)name[length - row.suffix_length]) ==
                ascii_fold((unsigned char)row.suffix[0]) &&
            ascii_casecmp(name + length - row.suffix_length, row.suffix) == 0) {
            return i;
        }
    }
    return -1;
}

// The result is a pointer with a length, and a type from the host's list need not end in a null
// byte at that length, so callers must go by len.
list_item mime_type_for_path(const server_context *server, const char *path) {
    size_t path_length = strlen(path);
    const char *list = get_option(server, EXTRA_MIME_TYPES);
    list_item extension, type;
    // The first matching item ends the search, so earlier items win over later ones and any match
    // overrides the built-in table.
    while ((list = next_list_item(list, &extension, &type)) != nullptr) {
        if (!extension_matches(path, path_length, extension)) continue;
        // An item without '=' has no type; hand back an empty text rather
        // than a null pointer, which callers would pass to "%.*s".
        if (type.ptr == nullptr) return {"", 0};
        return type;
    }
    int i = find_file_type(path);
    // A name that no row knows is answered as text/plain, without a charset.
    const char *content_type = i >= 0 ? file_type_table[i].content_type : "text/plain";
    return {content_type, (int)strlen(content_type)};
}

// Fills every field of *out on each path, starting from the defaults so that the early returns
// leave a complete entry. The icon is a string literal and is not to be freed. Example:
// "x.license.js" is first labelled "js" from its last dot, then the table finds ".license.js", so
// the label becomes "License" and the icon ico_key.
void describe_entry_type(const char *name, int is_directory, entry_type *out) {
    out->type_label[0] = '\0';
    out->icon_class = is_directory ? "ico_dir" : "ico_def";
    out->highlight = 0;
    if (is_directory) return;
    const char *dot = strrchr(name, '.');
    // The count includes the dot, so an extension may have up to 11 characters, just enough for
    // ".webmanifest". A longer one leaves the label empty and is not looked up in the table.
    if (dot == nullptr || strlen(dot) > 12) return;
    const char *extension = dot + 1;
    // This label stays only if the table has no row for the name: "notes.xyz" shows "xyz" with the
    // default icon.
    bounded_copy(out->type_label, sizeof out->type_label, extension);
    int i = find_file_type(name);
    if (i < 0) return;
    const char *category = file_type_table[i].category;
    bounded_copy(out->type_label, sizeof out->type_label, category);
    // Image must be handled before the loop, as category_icons has no row for it and the entry
    // would keep the default icon. Highlight stays 0.
    if (strcmp(category, "Image") == 0) {
        out->icon_class = image_icon(extension);
        return;
    }
    // Running off the end is a normal outcome: an ".exe" file keeps the label "Application" with
    // ico_def and no highlight.
    for (const category_icon &row : category_icons) {
        if (strcmp(category, row.category) == 0) {
            out->icon_class = row.icon_class;
            out->highlight = row.highlight;
            return;
        }
    }
}
