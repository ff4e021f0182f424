// File type table: MIME types of served files, listing labels and icons,
// and the extra_mime_types override.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/internal.h"
#include "http/file_types.h"
#include "core/text.h"

namespace {

// Checks a table of file name suffixes and the functions that answer from it. The table tests pin
// the row count, some row positions and the lookup by name ending, which gives a row index or -1.
// The MIME tests go through a server whose option may override the table, and get back a borrowed
// pointer and length. The listing tests fill an entry_type without a server, so an override must
// leave labels and icons alone.
int table_size() {
    int n = 0;
    while (file_type_table[n].suffix != nullptr) n++;
    return n;
}

std::string served_type(const server_context *server, const char *path) {
    // The type may lie in the middle of the option string with a comma and more items after it, so
    // the length decides where it ends.
    list_item type = mime_type_for_path(server, path);
    EXPECT_NE(type.ptr, nullptr) << path;
    return type.ptr != nullptr ? std::string(type.ptr, type.len) : std::string("<null>");
}

// Owns the server and the strdup copy of the option, so a type that points into the option stays
// good until the object goes out of scope. A null extra leaves the option unset.
struct ServerWithMimeTypes {
    server_context *server = new server_context();
    explicit ServerWithMimeTypes(const char *extra) {
        if (extra != nullptr) server->options[EXTRA_MIME_TYPES] = strdup(extra);
    }
    ~ServerWithMimeTypes() {
        free(server->options[EXTRA_MIME_TYPES]);
        delete server;
    }
};

TEST(FileTypeTable, RowsAreConsistent) {
    // Rows 0 to 75 are the first block and rows 76 to 102 the appended one, 103 in all. Adding or
    // removing a row must change this sum.
    EXPECT_EQ(table_size(), 76 + 27);
    for (int i = 0; file_type_table[i].suffix != nullptr; i++) {
        const file_type_row &row = file_type_table[i];
        EXPECT_EQ(row.suffix_length, strlen(row.suffix)) << row.suffix;
        EXPECT_EQ(row.suffix[0], '.') << row.suffix;
        // Whichever row a name ending in this suffix lands on, it gives the
        // same answer (".shtml" lands on ".html", both HTML).
        std::string name = std::string("x") + row.suffix;
        // The x in front is needed because the lookup wants a name longer than the suffix: ".html"
        // alone gives -1, "x.html" finds a row.
        int found = find_file_type(name.c_str());
        // Stops the test on -1, which would otherwise index in front of the table below.
        ASSERT_GE(found, 0) << name;
        EXPECT_STREQ(file_type_table[found].content_type, row.content_type) << name;
        EXPECT_STREQ(file_type_table[found].category, row.category) << name;
    }
    // Anchors of the original order.
    EXPECT_STREQ(file_type_table[0].suffix, ".html");
    // A name such as player.license.js ends in both this suffix and ".js" at row 8. The lookup
    // must answer License, so the longer suffix stands first.
    EXPECT_STREQ(file_type_table[5].suffix, ".license.js");
    EXPECT_STREQ(file_type_table[8].suffix, ".js");
    EXPECT_STREQ(file_type_table[75].suffix, ".dll");
}

// Several names are near misses of one another: list.m3u8 is Video while list.m3u stays Audio, and
// app.js.map is JSON although ".js" occurs inside it.
TEST(FileTypeTable, AppendedRowsAreReachedAndChangeNoOldAnswer) {
    struct Case {
        const char *name, *type, *category;
    } cases[] = {
        {"app.mjs", "text/javascript; charset=utf-8", "Javascript"},
        {"a.wasm", "application/wasm", "Binary"},
        {"site.webmanifest", "application/manifest+json; charset=utf-8", "JSON"},
        {"app.js.map", "application/json; charset=utf-8", "JSON"},
        {"a.webp", "image/webp", "Image"},
        {"a.avif", "image/avif", "Image"},
        {"a.apng", "image/apng", "Image"},
        {"f.woff", "font/woff", "Binary"},
        {"f.WOFF2", "font/woff2", "Binary"},
        {"f.ttf", "font/ttf", "Binary"},
        {"f.otf", "font/otf", "Binary"},
        {"subs.vtt", "text/vtt", "Text"},
        {"data.csv", "text/csv; charset=utf-8", "Text"},
        {"README.md", "text/markdown; charset=utf-8", "Text"},
        {"a.opus", "audio/ogg", "Audio"},
        {"seg1.m4s", "video/iso.segment", "Video"},
        {"list.m3u8", "application/vnd.apple.mpegurl", "Video"},
        // Old answers next to the new suffixes.
        {"list.m3u", "audio/x-mpegurl", "Audio"},
        {"a.png", "image/png", "Image"},
        {"a.js", "text/javascript; charset=utf-8", "Javascript"},
        {"a.license.js", "text/plain; charset=utf-8", "License"},
        {"a.webm", "video/webm", "Video"},
    };
    for (const Case &c : cases) {
        int i = find_file_type(c.name);
        ASSERT_GE(i, 0) << c.name;
        EXPECT_STREQ(file_type_table[i].content_type, c.type) << c.name;
        EXPECT_STREQ(file_type_table[i].category, c.category) << c.name;
    }
    // An earlier row answering a name meant for an appended row would show
    // here as an index below the appended block.
    for (int i = 76; file_type_table[i].suffix != nullptr; i++) {
        std::string name = std::string("x") + file_type_table[i].suffix;
        // Compares the index, not the contents, so it also fails when an earlier row would give
        // the same answer, or when a suffix occurs twice in the appended block.
        EXPECT_EQ(find_file_type(name.c_str()), i) << name;
    }
    // The MIME tests rely on this missing row: clip.ts and seg.ts are served as the fallback
    // text/plain.
    EXPECT_EQ(find_file_type("video.ts"), -1);
}

TEST(FileTypeTable, FindFileType) {
    // The suffix is spelt as in the table, so INDEX.HTML expects ".html", and null means no row
    // may match. Only the end counts: a.tar.gz is found as ".gz".
    struct Case {
        const char *name;
        const char *suffix;
    } cases[] = {
        {"INDEX.HTML", ".html"},
        {"/dir/page.HtM", ".htm"},
        {"player.license.js", ".license.js"},
        {"feed.license.xml", ".license.xml"},
        {"a.tgz", ".tgz"},
        {"a.tar.gz", ".gz"},
        {"x.c", ".c"},
        {".html", nullptr},  // the name must be longer than the suffix
        {"html", nullptr},
        {"README", nullptr},
        {"notes.xyz", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        int i = find_file_type(c.name);
        if (c.suffix == nullptr) {
            EXPECT_EQ(i, -1) << c.name;
        } else {
            ASSERT_GE(i, 0) << c.name;
            EXPECT_STREQ(file_type_table[i].suffix, c.suffix) << c.name;
        }
    }
}

TEST(MimeTypeForPath, BuiltInTable) {
    // Without an override a name that no row matches, such as README, gets the fallback
    // text/plain. It has no charset, which tells it apart from the answer for a ".txt" name.
    ServerWithMimeTypes s(nullptr);
    struct Case {
        const char *path, *type;
    } cases[] = {
        {"/w/INDEX.HTML", "text/html"},
        {"/w/player.license.js", "text/plain; charset=utf-8"},
        {"/w/app.js", "text/javascript; charset=utf-8"},
        {"/w/data.json", "application/json; charset=utf-8"},
        {"/w/photo.jpe", "image/jpeg"},
        {"/w/notes.xyz", "text/plain"},
        {"/w/README", "text/plain"},
        {"/w/clip.ts", "text/plain"},
        {"/w/app.mjs", "text/javascript; charset=utf-8"},
    };
    for (const Case &c : cases) EXPECT_EQ(served_type(s.server, c.path), c.type) << c.path;

    ServerWithMimeTypes empty("");
    EXPECT_EQ(served_type(empty.server, "/w/a.png"), "image/png");
}

// Registered types, and a charset on every textual one a browser would
// otherwise read in its locale's legacy encoding; HTML keeps none, so that
// a page's own meta charset goes on deciding.
TEST(MimeTypeForPath, RegisteredTypesAndCharsets) {
    ServerWithMimeTypes s(nullptr);
    struct Case {
        const char *path, *type;
    } cases[] = {
        {"/w/notes.txt", "text/plain; charset=utf-8"},
        {"/w/README.md", "text/markdown; charset=utf-8"},
        {"/w/table.csv", "text/csv; charset=utf-8"},
        {"/w/site.css", "text/css; charset=utf-8"},
        {"/w/app.js", "text/javascript; charset=utf-8"},
        {"/w/mod.mjs", "text/javascript; charset=utf-8"},
        {"/w/data.json", "application/json; charset=utf-8"},
        {"/w/feed.xml", "text/xml; charset=utf-8"},
        {"/w/style.xsl", "application/xml; charset=utf-8"},
        {"/w/page.xhtml", "application/xhtml+xml; charset=utf-8"},
        {"/w/song.mp3", "audio/mpeg"},
        {"/w/scene.glb", "model/gltf-binary"},
        {"/w/scene.gltf", "model/gltf+json; charset=utf-8"},
        {"/w/data.jsonld", "application/ld+json; charset=utf-8"},
        {"/w/conf.yaml", "application/yaml"},
        {"/w/conf.YML", "application/yaml"},
        {"/w/key.pem", "application/x-pem-file"},
        {"/w/site.crt", "application/pkix-cert"},
        {"/w/site.cer", "application/pkix-cert"},
        {"/w/ca.der", "application/x-x509-ca-cert"},
        {"/w/index.html", "text/html"},
        {"/w/seg.ts", "text/plain"},
    };
    for (const Case &c : cases) EXPECT_EQ(served_type(s.server, c.path), c.type) << c.path;
}

TEST(MimeTypeForPath, ExtraMimeTypes) {
    // The option is a comma-separated list of suffix=type items, tried from the left. With
    // ".xyz=application/x-test,.html=text/plain", a.HTML fails the first item and takes the
    // second, ignoring case, while a.png fails both and gets image/png from the table.
    struct Case {
        const char *extra, *path, *type;
    } cases[] = {
        {".xyz=application/x-test,.html=text/plain", "/w/a.xyz", "application/x-test"},
        {".xyz=application/x-test,.html=text/plain", "/w/a.HTML", "text/plain"},
        {".xyz=application/x-test,.html=text/plain", "/w/a.png", "image/png"},
        {".abc", "/w/f.abc", ""},  // no '=': empty type
        {".abc", "/w/f.txt", "text/plain; charset=utf-8"},
        {".a=x/first,.a=x/second", "/w/f.a", "x/first"},  // first item wins
        {".png=x/a,,.gif=x/b", "/w/f.gif", ""},           // empty item matches all
        {"=x/any", "/w/f.png", "x/any"},                  // empty extension too
        {"md=x/md", "/w/readmd", "x/md"},                 // plain suffix test
        {".verylongextension=x/y", "a.b", "text/plain"},  // longer than the path
        {"a.b=x/whole", "a.b", "x/whole"},                // as long as the path
        {" .png=x/y", "/w/f.png", "image/png"},           // blanks are not trimmed
        {".png=x/y,", "/w/f.png", "x/y"},
    };
    for (const Case &c : cases) {
        ServerWithMimeTypes s(c.extra);
        EXPECT_EQ(served_type(s.server, c.path), c.type) << c.extra << " / " << c.path;
    }
}

TEST(MimeTypeForPath, ValuePointsIntoTheOption) {
    ServerWithMimeTypes s(".xyz=application/x-test");
    // The type is borrowed from the option, not copied, so it is good only while the option string
    // lives.
    list_item type = mime_type_for_path(s.server, "a.xyz");
    // ".xyz=" takes 5 bytes, so the type begins at offset 5; its length is 11 for application, 1
    // for the slash and 6 for x-test.
    EXPECT_EQ(type.ptr, s.server->options[EXTRA_MIME_TYPES] + 5);
    EXPECT_EQ(type.len, 18);
}

// A folder gets ico_dir and no label whatever its name, so folder.html is not treated as HTML. A
// file found in the table is labelled with its category, but the category does not fix the icon:
// photo.jpeg and photo.jpe are both Image with different icons.
TEST(DescribeEntryType, LabelsIconsHighlight) {
    struct Case {
        const char *name;
        int dir;
        // An unknown extension becomes the label if it has at most 11 characters: abcdefghijk
        // fits, one letter more gives no label. A file named just ".html" matches no row, so it is
        // labelled html with the default icon.
        const char *label, *icon;
        int highlight;
    } cases[] = {
        {"INDEX.HTML", 0, "HTML", "ico_html", 1},
        {"page.shtml", 0, "HTML", "ico_html", 1},
        {"page.htm", 0, "HTML", "ico_html", 1},
        {"page.shtm", 0, "HTML", "ico_html", 1},
        {"player.license.js", 0, "License", "ico_key", 0},
        {"app.js", 0, "Javascript", "ico_js", 0},
        {"data.json", 0, "JSON", "ico_js", 0},
        {"photo.JPG", 0, "Image", "ico_img", 0},
        {"photo.jpeg", 0, "Image", "ico_img", 0},
        {"photo.jpe", 0, "Image", "ico_pic", 0},
        {"icon.png", 0, "Image", "ico_pic", 0},
        {"logo.svg", 0, "Image", "ico_pic", 0},
        {"setup.exe", 0, "Application", "ico_def", 0},
        {"lib.dll", 0, "Binary", "ico_def", 0},
        {"notes.xyz", 0, "xyz", "ico_def", 0},
        {"README", 0, "", "ico_def", 0},
        {".html", 0, "html", "ico_def", 0},
        {"movie.swf", 0, "Flash", "ico_swf", 0},
        {"feed.xml", 0, "XML", "ico_xml", 0},
        {"s.css", 0, "CSS", "ico_css", 0},
        {"a.txt", 0, "Text", "ico_txt", 0},
        {"a.mp3", 0, "Audio", "ico_snd", 0},
        {"a.pdf", 0, "PDF", "ico_pdf", 0},
        {"a.mp4", 0, "Video", "ico_mov", 0},
        {"a.doc", 0, "Document", "ico_doc", 0},
        {"a.zip", 0, "Archive", "ico_zip", 0},
        {"a.webp", 0, "Image", "ico_pic", 0},
        {"a.mjs", 0, "Javascript", "ico_js", 0},
        {"site.webmanifest", 0, "JSON", "ico_js", 0},  // 12 bytes with the dot
        {"a.woff2", 0, "Binary", "ico_def", 0},
        {"a.abcdefghijk", 0, "abcdefghijk", "ico_def", 0},
        {"a.abcdefghijkl", 0, "", "ico_def", 0},
        {"folder.html", 1, "", "ico_dir", 0},
        {"sub", 1, "", "ico_dir", 0},
        {"name.", 0, "", "ico_def", 0},
    };
    for (const Case &c : cases) {
        entry_type out;
        // Filled with a non-zero byte first, so a field the call leaves unwritten cannot pass by
        // happening to be zero, as highlight could.
        memset(&out, 'Z', sizeof out);
        describe_entry_type(c.name, c.dir, &out);
        EXPECT_STREQ(out.type_label, c.label) << c.name;
        EXPECT_STREQ(out.icon_class, c.icon) << c.name;
        EXPECT_EQ(out.highlight, c.highlight) << c.name;
    }
}

TEST(DescribeEntryType, IgnoresExtraMimeTypes) {
    // The listing has no server argument: only the built-in table counts,
    // even when served types are overridden.
    ServerWithMimeTypes s(".xyz=application/x-test,.html=text/plain");
    // Shows that the override is in force for serving; without this the label checks below would
    // prove nothing.
    EXPECT_EQ(served_type(s.server, "a.HTML"), "text/plain");
    entry_type out;
    describe_entry_type("a.xyz", 0, &out);
    EXPECT_STREQ(out.type_label, "xyz");
    EXPECT_STREQ(out.icon_class, "ico_def");
    describe_entry_type("a.HTML", 0, &out);
    EXPECT_STREQ(out.type_label, "HTML");
    EXPECT_STREQ(out.icon_class, "ico_html");
    EXPECT_EQ(out.highlight, 1);
}

}  // namespace
