// The folder listing page: size texts, the location trail, and whole pages
// written to a socket pair.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "core/context.h"
#include "serve/listing.h"
#include "test_support.h"

namespace {

// These tests check the text pieces of the folder listing and then whole pages, compared with HTML
// put together from the same parts the page has: head, rows and end. `listing_of` sets the time
// zone and the shared sort order, sends a listing through a connected socket pair and splits the
// reply into head and body. Temporary folders with fixed file times make the output repeatable.
TEST(FormatSizeText, UnitsAndRounding) {
    // The unit follows from the size before rounding, so one byte below a megabyte gives "1024.0k"
    // and not "1.0M". 5000000 divided by 1048576 is 4.77, shown as "4.8M". G is the largest unit,
    // hence "5000.0G", and a negative size is printed as a plain number.
    struct Case {
        int64_t size;
        const char *text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {512, "512"},
        {1023, "1023"},
        {1024, "1.0k"},
        {1536, "1.5k"},
        {1048575, "1024.0k"},
        {1048576, "1.0M"},
        {5000000, "4.8M"},
        {1073741823, "1024.0M"},
        {1073741824, "1.0G"},
        {3LL * 1073741824, "3.0G"},
        {5000LL * 1073741824, "5000.0G"},
        {-5, "-5"},
    };
    for (const Case &c : cases) {
        file_info info;
        // Only the size is set afterwards, so the other fields are zeroed to keep the call from
        // reading leftover memory.
        memset(&info, 0, sizeof info);
        info.size = c.size;
        char out[64];
        format_size_text(&info, out);
        EXPECT_STREQ(out, c.text) << c.size;
    }
}

// Hands over a buffer that has one extra byte behind the stated size. That byte holds 'Z', and a
// change to it shows a write past the end, for instance a terminator placed one too far.
std::string trail(const char *uri, size_t size = 8192) {
    std::vector<char> out(size + 1, 'Z');
    build_location_trail(uri, out.data(), size);
    EXPECT_EQ(out[size], 'Z') << "wrote past the buffer for " << uri;
    return out.data();
}

TEST(BuildLocationTrail, EachFolderLinksToItself) {
    // A folder's name appears twice in its link, in two encodings: percent codes in the address
    // and HTML entities in the visible text. The address stands in single quotes, so a quote in a
    // name has to become %27 there. A last part without a closing "/" is not a folder and stays
    // plain text.
    struct Case {
        const char *uri, *trail;
    } cases[] = {
        {"/", "/"},
        {"/tours/demo/", "/<a href='/tours/'>tours</a>/<a href='/tours/demo/'>demo</a>/"},
        {"/a/b", "/<a href='/a/'>a</a>/b"},
        {"/my dir/", "/<a href='/my%20dir/'>my dir</a>/"},
        {"/<b>&'x/", "/<a href='/%3cb%3e%26%27x/'>&lt;b&gt;&amp;&#39;x</a>/"},
        {"/100%/", "/<a href='/100%25/'>100%</a>/"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(trail(c.uri), c.trail) << c.uri;
}

// A trail too long for its buffer ends after a whole component, with every
// link closed.
TEST(BuildLocationTrail, ATooDeepPathIsCutAtAComponent) {
    std::string uri = "/";
    for (int i = 0; i < 400; i++) uri += "folder" + std::to_string(i) + "/";
    // The reference text gets a 1 MiB buffer, so that it is complete. Each link repeats the whole
    // path down to its folder, which makes the trail grow far faster than the 400 names alone.
    std::string full = trail(uri.c_str(), 1 << 20);
    for (size_t size : {8192u, 100u, 40u, 2u, 1u}) {
        std::string cut = trail(uri.c_str(), size);
        EXPECT_LT(cut.size(), size);
        EXPECT_EQ(full.compare(0, cut.size(), cut), 0) << "not a prefix at size " << size;
        // This has to hold before the code below reads the character of `full` that follows the
        // cut.
        ASSERT_LT(cut.size(), full.size());
        // At size 1 the terminator alone fits, so the cut is empty and there is no end to look at.
        // A cut of just "/" would fail the next check, because "<" follows it in the full trail.
        if (cut.empty()) continue;
        EXPECT_EQ(full[cut.size()], '/') << "cut inside a component at size " << size;
        size_t opened = 0, closed = 0;
        // Moving `at` one past each match keeps `find` from returning the same link again. `npos`
        // ends the loop before the increment is reached.
        for (size_t at = 0; (at = cut.find("<a ", at)) != std::string::npos; at++) opened++;
        for (size_t at = 0; (at = cut.find("</a>", at)) != std::string::npos; at++) closed++;
        EXPECT_EQ(opened, closed) << "size " << size;
    }
    // Guards against a cut that comes much too early, which the prefix and balance checks above
    // would accept.
    EXPECT_GT(trail(uri.c_str()).size(), 8000u) << "the 8192-byte buffer is used";
}

// ------------------------------------------------------------ whole pages

using test_support::TempFolder;

// `conn` is a copy of the connection taken after the page was sent. The tests read its status,
// byte count and close flag, which are plain values and remain usable when the socket pair is
// gone.
struct Page {
    std::string head, body;
    connection conn;
};

// Lists `folder` as if it had been requested under `uri`. The two need not match, so a test can
// pair any path on disk with any address. `order` is the shared sort order that the server holds
// when the request arrives.
Page listing_of(const std::string &folder, const char *uri, const char *query,
                const char *order = "tdndddsd") {
    // File dates are printed in local time, so the zone is fixed to UTC, and `tzset` makes the C
    // library take up the change. The setting holds for the whole process.
    setenv("TZ", "UTC", 1);
    tzset();
    test_support::PairedConnection paired;
    store_listing_order(paired.server, order);
    connection &conn = paired.conn;
    conn.request.uri = const_cast<char *>(uri);
    conn.request.query = const_cast<char *>(query);
    conn.request.method = const_cast<char *>("GET");
    std::string all = paired.sent_by([&] { send_folder_listing(&conn, folder.c_str()); });
    Page page;
    page.conn = conn;
    // The blank line that ends the HTTP head stays with the head, hence the 4. A reply without one
    // goes into `head` whole and leaves the body empty.
    size_t split = all.find("\r\n\r\n");
    page.head = all.substr(0, split == std::string::npos ? all.size() : split + 4);
    page.body = split == std::string::npos ? "" : all.substr(split + 4);
    return page;
}

// The heading links name the direction a click gives: the sorting column's
// reverse, ascending for the others.
std::string heading_link(const char *key, const char *mark) {
    // " sort_dn" marks a column sorted in ascending order, so its link asks for "desc". A column
    // marked " sort_up" or not at all asks for "asc". The "&amp;" is the form an ampersand takes
    // inside an HTML attribute.
    return std::string("href=\"?sort=") + key +
           "&amp;order=" + (strcmp(mark, " sort_dn") == 0 ? "desc" : "asc") + "\"";
}

// Builds the page up to and including the heading row. `marks` holds one entry for each of name,
// type, size and date, in that order, and begins with a space when set, because it is appended to
// a class name. In the date column the arrow stands before the link, in the others after it.
std::string page_head(const std::string &title, const std::string &trail, const std::string &local,
                      const char *const marks[4]) {
    return "<!DOCTYPE html>\n<html>\n<head>\n<title>" + title +
           "</title>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" "
           "/>\n<link "
           "rel=\"stylesheet\" type=\"text/css\" href=\"/qorvextestingserver.css\" "
           "/>\n</head>\n<body>\n<div class=\"page\">\n<div class=\"pageinner\">\n<div "
           "class=\"head1\">qorvex Testing Server<!-- 1.20.3 --></div>\n<div class=\"head2\">\n<a "
           "href=\"/\"><div class=\"home\"></div></a>\n<div class=\"loc_server\">Location: " +
           trail + "</div>\n<div class=\"loc_local\">Local Folder: " + local +
           "</div>\n</div>\n<div class=\"head3\"></div>\n<div class=\"listingcontainer\">\n<table "
           "class=\"listing\">\n<tr><th class=\"th_name\" colspan=\"2\"><a " +
           heading_link("name", marks[0]) + ">Name</a><div class=\"sort" + marks[0] +
           "\"></div></th><th class=\"th_type\"><a " + heading_link("type", marks[1]) +
           ">Type</a><div class=\"sort" + marks[1] + "\"></div></th><th class=\"th_size\"><a " +
           heading_link("size", marks[2]) + ">Size</a><div class=\"sort" + marks[2] +
           "\"></div></th><th class=\"th_date\"><div class=\"sort" + marks[3] + "\"></div><a " +
           heading_link("date", marks[3]) + ">Last&nbsp;Modified</a></th></tr>\n";
}

// Builds one table row from texts that are already encoded, so a caller passes the exact form
// expected for the link and for the visible name.
std::string row(const std::string &highlight, const std::string &icon, const std::string &href,
                const std::string &name, const std::string &type, const std::string &size,
                const std::string &date) {
    return "<tr class=\"tr_item" + highlight + "\"><td class=\"td_icon\"><div class=\"icon " +
           icon + "\"></div></td><td class=\"td_name\"><a href=\"" + href + "\">" + name +
           "</a></td><td class=\"td_type\">" + type + "</td><td class=\"td_size\">" + size +
           "</td><td class=\"td_date\">" + date + "</td></tr>\n";
}

const char page_end[] = "</table>\n</div>\n</div>\n</div>\n</body>\n</html>";
const char march_first[] = "2024-03-01&nbsp;00:00";
// The same moment as `march_first`, in seconds since 1970 UTC. The two have to be changed
// together.
const time_t march_first_time = 1709251200;

TEST(SendFolderListing, ThePageByteForByte) {
    TempFolder t("qv-listing");
    t.folder("img", march_first_time);
    t.file("my page.html", 512, march_first_time + 60);
    t.file("notes.xyz", 1536, march_first_time);
    t.file(".hidden", 1, march_first_time);
    // The entries are moved into a folder with a fixed name, since the page shows that name as its
    // title and the temporary folder's own name is not known beforehand.
    std::string folder = t.path + "/demo";
    mkdir(folder.c_str(), 0755);
    rename((t.path + "/img").c_str(), (folder + "/img").c_str());
    rename((t.path + "/my page.html").c_str(), (folder + "/my page.html").c_str());
    rename((t.path + "/notes.xyz").c_str(), (folder + "/notes.xyz").c_str());
    // The time is set again after the move, so that the date in the folder's row does not depend
    // on what the move did to it.
    TempFolder::touch(folder + "/img", march_first_time);

    Page page = listing_of(folder, "/tours/demo/", nullptr);
    EXPECT_EQ(
        test_support::without_date(page.head),
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
    const char *marks[4] = {"", " sort_dn", "", ""};
    // With type sorting the folder comes before the files. 512 bytes stay a plain number and 1536
    // become "1.5k", the file touched 60 seconds later shows 00:01, and an extension without a
    // known type is shown as the type itself.
    std::string expected =
        page_head("demo", "/<a href='/tours/'>tours</a>/<a href='/tours/demo/'>demo</a>/",
                  folder + "/", marks) +
        row("", "ico_pdir", "/tours/demo/..", "Parent directory", "&nbsp;", "&nbsp;", "&nbsp;") +
        row("", "ico_dir", "/tours/demo/img/", "img", "", "&nbsp;", march_first) +
        row(" hilight", "ico_html", "/tours/demo/my%20page.html", "my page.html", "HTML", "512",
            "2024-03-01&nbsp;00:01") +
        row("", "ico_def", "/tours/demo/notes.xyz", "notes.xyz", "xyz", "1.5k", march_first) +
        page_end;
    EXPECT_EQ(page.body, expected);
    // The byte count covers the body and leaves out the HTTP head.
    EXPECT_EQ(page.conn.response_bytes, (int64_t)page.body.size());
    EXPECT_EQ(page.conn.response_status, 200);
    // The head gives no length for the body, so closing the connection is what tells the client
    // that the page is complete.
    EXPECT_EQ(page.conn.close_after, 1);
}

TEST(SendFolderListing, RootHasNoParentRowAndTheSortRequestMovesTheArrow) {
    TempFolder t("qv-listing");
    t.file("a.txt", 1, march_first_time);
    // `order` starts with the sorting column's letter and its direction. Asking for that column
    // again without a direction reverses it: "td" with "sort=type" gives " sort_up". Asking for
    // another column starts it at " sort_dn". A direction that is not recognised, such as "up",
    // acts as if none was given, so "du" with "sort=date" turns to " sort_dn".
    struct Case {
        const char *query, *order;
        const char *marks[4];
    } cases[] = {
        {nullptr, "tdndddsd", {"", " sort_dn", "", ""}},
        {"sort=type", "tdndddsd", {"", " sort_up", "", ""}},
        {"sort=size", "tdndddsd", {"", "", " sort_dn", ""}},
        {"sort=date", "ddndtdsd", {"", "", "", " sort_up"}},
        {"sort=name", "tdndddsd", {" sort_dn", "", "", ""}},
        // A named direction holds whatever the shared order was.
        {"sort=type&order=asc", "tdndddsd", {"", " sort_dn", "", ""}},
        {"sort=type&order=asc", "tundddsd", {"", " sort_dn", "", ""}},
        {"sort=type&order=desc", "tundddsd", {"", " sort_up", "", ""}},
        {"sort=size&order=desc", "tdndddsd", {"", "", " sort_up", ""}},
        {"order=asc&sort=date", "dundtdsd", {"", "", "", " sort_dn"}},
        {"sort=date&order=up", "dundtdsd", {"", "", "", " sort_dn"}},
    };
    for (const Case &c : cases) {
        Page page = listing_of(t.path, "/", c.query, c.order);
        std::string local = t.path + "/";
        // The title is the last folder name on disk. The search starts at the character before the
        // closing slash: for "/tmp/x/" it finds the slash at 4, leaving "x/", and the next line
        // removes the slash.
        std::string title = local.substr(local.rfind('/', local.size() - 2) + 1);
        title.pop_back();
        EXPECT_EQ(page.body, page_head(title, "/", local, c.marks) +
                                 row("", "ico_txt", "/a.txt", "a.txt", "Text", "1", march_first) +
                                 page_end)
            << (c.query ? c.query : "(none)");
    }
}

TEST(SendFolderListing, NamesCannotInjectMarkup) {
    TempFolder t("qv-listing");
    t.file("<img src=x onerror=alert(1)>.html", 1, march_first_time);
    t.file("a\"b.txt", 1, march_first_time);
    t.file("it's & more.txt", 1, march_first_time);
    std::string folder = t.path + "/<b>";
    mkdir(folder.c_str(), 0755);
    for (const char *name : {"<img src=x onerror=alert(1)>.html", "a\"b.txt", "it's & more.txt"})
        rename((t.path + "/" + name).c_str(), (folder + "/" + name).c_str());

    Page page = listing_of(folder, "/x\"y/<b>/", nullptr);
    // The raw forms must not occur anywhere in the page, whether from file names, the folder's
    // name or the request path. The checks further down make sure that the encoded forms are
    // there, as a page that dropped the names would pass these.
    EXPECT_EQ(page.body.find("<img"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>"), std::string::npos);
    EXPECT_EQ(page.body.find("a\"b"), std::string::npos);
    EXPECT_EQ(page.body.find("x\"y"), std::string::npos);
    const std::string href = "/x%22y/%3cb%3e/";
    EXPECT_NE(page.body.find(row(
                  " hilight", "ico_html", href + "%3cimg%20src%3dx%20onerror%3dalert(1)%3e.html",
                  "&lt;img src=x onerror=alert(1)&gt;.html", "HTML", "1", march_first)),
              std::string::npos);
    // Both text files lack the highlight that the HTML file has, so it goes with the type of file
    // and not with every second row.
    EXPECT_NE(page.body.find(
                  row("", "ico_txt", href + "a%22b.txt", "a&quot;b.txt", "Text", "1", march_first)),
              std::string::npos);
    EXPECT_NE(page.body.find(row("", "ico_txt", href + "it%27s%20%26%20more.txt",
                                 "it&#39;s &amp; more.txt", "Text", "1", march_first)),
              std::string::npos);
    EXPECT_NE(page.body.find("<title>&lt;b&gt;</title>"), std::string::npos);
    EXPECT_NE(page.body.find("Local Folder: " + t.path + "/&lt;b&gt;/</div>"), std::string::npos);
    EXPECT_NE(page.body.find("<a href=\"" + href + "..\">Parent directory</a>"), std::string::npos);
}

// A request path whose link form outgrows the 8 KiB link buffer (possible
// when a rewrite maps a long path onto a folder) is cut where the encoder's
// pieces stop fitting; the links then hold that cut text.
TEST(SendFolderListing, ALinkTooLongForItsBufferIsCutWhereItsPiecesStop) {
    TempFolder t("qv-listing");
    t.file("f.txt", 1, march_first_time);
    struct Case {
        std::string uri;
        std::string href;
    } cases[] = {
        {"/" + std::string(3000, ' ') + "/", "/"},
        {"/" + std::string(9000, 'a') + "/", "/" + std::string(8148, 'a')},
    };
    // 8188 / 3 is 2729, so 2729 full "%20" codes take 8187 characters. The "%" added below is
    // character 8188 after the leading slash, and the cut falls inside a code. The 9000 letters
    // stop at a different point, after 8148.
    for (int i = 0; i < 8188 / 3; i++) cases[0].href += "%20";
    cases[0].href += "%";
    for (const Case &c : cases) {
        Page page = listing_of(t.path, c.uri.c_str(), nullptr);
        // The parent row and the file row are both built on the same cut link text, with ".." or
        // the file's name added after it.
        EXPECT_NE(page.body.find("<a href=\"" + c.href + "..\">Parent directory</a>"),
                  std::string::npos)
            << c.uri.size();
        EXPECT_NE(page.body.find("<a href=\"" + c.href + "f.txt\">"), std::string::npos)
            << c.uri.size();
    }
}

TEST(SendFolderListing, AMissingFolderGetsTheErrorPage) {
    Page page = listing_of("/nonexistent/qv-listing", "/gone/", nullptr);
    EXPECT_EQ(page.conn.response_status, 500);
    const std::string status_line = "HTTP/1.1 500 Cannot open directory\r\n";
    // The start of the head is compared and no more, since the lines after the status line are not
    // the subject here.
    EXPECT_EQ(page.head.compare(0, status_line.size(), status_line), 0) << page.head;
    // The reason comes from `strerror`, so the expected text agrees with the wording of the C
    // library in use.
    EXPECT_EQ(page.body,
              "Error 500: Cannot open directory\nError: opendir(/nonexistent/qv-listing): " +
                  std::string(strerror(ENOENT)));
}

TEST(SendFolderListing, TitleAndLocalFolderFromMessyPaths) {
    TempFolder t("qv-listing");
    std::string folder = t.path + "/sub";
    mkdir(folder.c_str(), 0755);
    // Repeated slashes in the middle or at the end shrink to one, the shown folder ends in exactly
    // one slash, and the title is taken from the name before it.
    struct Case {
        std::string path, local, title;
    } cases[] = {
        {folder, folder + "/", "sub"},
        {folder + "/", folder + "/", "sub"},
        {folder + "//", folder + "/", "sub"},
        {t.path + "//sub", folder + "/", "sub"},
    };
    for (const Case &c : cases) {
        Page page = listing_of(c.path, "/sub/", nullptr);
        EXPECT_NE(page.body.find("<title>" + c.title + "</title>"), std::string::npos) << c.path;
        EXPECT_NE(page.body.find("Local Folder: " + c.local + "</div>"), std::string::npos)
            << c.path;
    }
    // The real root folder differs between machines, so the check covers the parts that do not
    // depend on its contents. It has no name, which leaves the title empty, and its path must not
    // become "//".
    Page root = listing_of("/", "/", nullptr);
    EXPECT_NE(root.body.find("<title></title>"), std::string::npos);
    EXPECT_NE(root.body.find("Local Folder: /</div>"), std::string::npos);
}

}  // namespace
