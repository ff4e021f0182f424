// Choosing a precompressed copy of a file, and the head it is sent with.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/file_access.h"
#include "serve/precompressed.h"
#include "serve/static_files.h"
#include "test_support.h"

namespace {

using test_support::PairedConnection;
using test_support::TempFolder;

// Each case builds a fresh folder, so copies from an earlier case cannot influence the choice.
TEST(Precompressed, ChoiceFollowsTheCopiesAndTheClient) {
    // Ages are set relative to this time. A copy as old as the file still counts, since "g" is
    // stamped with t itself and gets chosen, while "B" and "G" at t - 1 are passed over.
    const time_t t = 1000000000;
    struct {
        const char *label;
        const char
            *copies;  // "b": .br, "g": .gz, "B"/"G": older than the file, "D": .br is a folder
        // A null pointer here means that the request carries no Accept-Encoding header at all.
        const char *accept_encoding;
        const char *option;
        const char *hide;
        const char *sent;  // the suffix chosen, "" for the file itself
        int varies;
    } cases[] = {
        {"none beside it", "", "gzip, br", "yes", nullptr, "", 0},
        {"brotli preferred", "bg", "gzip, deflate, br", "yes", nullptr, ".br", 1},
        {"gzip when brotli is not taken", "bg", "gzip", "yes", nullptr, ".gz", 1},
        {"brotli refused by q=0", "bg", "br;q=0, gzip", "yes", nullptr, ".gz", 1},
        {"nothing taken", "bg", nullptr, "yes", nullptr, "", 1},
        {"only identity", "g", "identity", "yes", nullptr, "", 1},
        {"an older copy is not used", "Bg", "br, gzip", "yes", nullptr, ".gz", 1},
        {"only older copies", "BG", "br, gzip", "yes", nullptr, "", 0},
        {"a folder is no copy", "Dg", "br, gzip", "yes", nullptr, ".gz", 1},
        {"switched off", "bg", "br, gzip", "no", nullptr, "", 0},
        {"a hidden copy is not used", "bg", "br, gzip", "yes", "**.br$", ".gz", 1},
    };
    for (const auto &c : cases) {
        TempFolder folder;
        folder.file("app.js", 100, t);
        for (const char *k = c.copies; *k; k++) {
            switch (*k) {
                case 'b':
                    // The three sizes differ (10 for .br, 20 for .gz, 100 for the file), so
                    // info.size alone shows whose details ended up in info.
                    folder.file("app.js.br", 10, t + 5);
                    break;
                case 'g':
                    folder.file("app.js.gz", 20, t);
                    break;
                case 'B':
                    folder.file("app.js.br", 10, t - 1);
                    break;
                case 'G':
                    folder.file("app.js.gz", 20, t - 1);
                    break;
                case 'D':
                    // The folder gets a newer time than the file, so its age cannot be what rules
                    // it out. Being a folder must do that, and the choice falls to the .gz.
                    folder.folder("app.js.br", t + 5);
                    break;
            }
        }
        PairedConnection p;
        p.set(PRECOMPRESSED_FILES, c.option);
        if (c.hide) p.set(HIDE_FILES_PATTERNS, c.hide);
        if (c.accept_encoding) p.header("Accept-Encoding", c.accept_encoding);
        // The path needs a full-size writable buffer because choose_precompressed changes it in
        // place, adding the suffix of the copy it picks.
        char path[QV_PATH_MAX];
        snprintf(path, sizeof path, "%s", folder.at("app.js").c_str());
        file_info info;
        // The info has to describe the plain file first. The choice starts from it and then
        // replaces size and coding when a copy is taken.
        ASSERT_TRUE(query_file_info(&p.conn, path, &info));
        choose_precompressed(&p.conn, path, &info);
        EXPECT_EQ(std::string(path), folder.at(std::string("app.js") + c.sent)) << c.label;
        // The answer varies as soon as a usable copy exists, even if this client gets the plain
        // file: "nothing taken" expects 1. With older copies alone, or with the option off, other
        // clients would get the same bytes, so 0 is expected.
        EXPECT_EQ(info.varies, c.varies) << c.label;
        const char *coding = strcmp(c.sent, ".br") == 0   ? "br"
                             : strcmp(c.sent, ".gz") == 0 ? "gzip"
                                                          : nullptr;
        if (coding) {
            EXPECT_STREQ(info.coding, coding) << c.label;
            EXPECT_EQ(info.size, strcmp(coding, "br") == 0 ? 10 : 20) << c.label;
        } else {
            EXPECT_EQ(info.coding, nullptr) << c.label;
            EXPECT_EQ(info.size, 100) << c.label;
        }
    }
}

// This follows one request through the whole chain: query the file, choose the copy, format its
// tag, send it. The order matters, because the tag and the head are built from the path and info
// that the choice has changed.
TEST(Precompressed, CopyIsSentWithItsOwnTagAndTheFilesType) {
    TempFolder folder;
    folder.file("page.html", 100, 1000000000);
    // Ten distinct digits make the range visible in the body: bytes 2 to 4 are "234", which gives
    // Content-Length 3 and "bytes 2-4/10".
    folder.write("page.html.gz", "0123456789");
    // The copy's time is set by hand so that it is not older than the page and its tag can be
    // predicted.
    TempFolder::touch(folder.at("page.html.gz"), 1000000000);
    PairedConnection p;
    p.set(PRECOMPRESSED_FILES, "yes");
    p.conn.request.method = (char *)"GET";
    p.header("Accept-Encoding", "gzip");
    p.header("Range", "bytes=2-4");
    char path[QV_PATH_MAX];
    snprintf(path, sizeof path, "%s", folder.at("page.html").c_str());
    file_info info;
    ASSERT_TRUE(query_file_info(&p.conn, path, &info));
    choose_precompressed(&p.conn, path, &info);
    char tag[64];
    format_etag(&info, tag);
    // The tag starts with the time in hex (1000000000 is 3b9aca00) and ends with the copy's size,
    // 10, and its coding. The coding keeps it distinct from a tag for the unencoded page.
    EXPECT_STREQ(tag, "\"3b9aca00.0.10-gzip\"");
    std::string sent = p.sent_by([&] { serve_static_file(&p.conn, path, &info); });
    // The type comes from page.html although path now ends in .gz. The gzip part is told by
    // Content-Encoding alone.
    const std::string expected_tail =
        "Etag: \"3b9aca00.0.10-gzip\"\r\n"
        "Content-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n"
        "Connection: close\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 2-4/10\r\n"
        "Vary: Accept-Encoding\r\n\r\n234";
    EXPECT_EQ(sent.substr(0, 30), "HTTP/1.1 206 Partial Content\r\n");
    EXPECT_NE(sent.find(expected_tail), std::string::npos) << sent;

    // The 304 test compares with the copy's tag, not the file's.
    PairedConnection q;
    // Both path and info still describe the copy here, so its own tag must match and report the
    // content as unchanged.
    q.header("If-None-Match", "\"3b9aca00.0.10-gzip\"");
    EXPECT_EQ(check_not_modified(&q.conn, path, &info), 1);
    PairedConnection r;
    // This tag has the page's size, 100, and no coding. A client that holds the plain page must
    // not be told that its bytes equal the gzip copy.
    r.header("If-None-Match", "\"3b9aca00.0.100\"");
    EXPECT_EQ(check_not_modified(&r.conn, path, &info), 0);
}

}  // namespace
