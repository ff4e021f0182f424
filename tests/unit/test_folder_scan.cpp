// Folder scanning, the listing's entry array and its sort order.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "core/context.h"
#include "serve/folder_scan.h"
#include "test_support.h"

namespace {

using test_support::TempFolder;

// Checks how a folder's entries are scanned, collected, compared and sorted, and how a sort
// request changes the order a server keeps. An order is eight characters, four pairs of a key (t
// type, n name, s size, d date) and a direction, d ascending or u descending, and the leading pair
// is compared first. The comparator is tested on its own, and the sort is then measured against
// it. Names in the collected list and in the scan results are copies that the tests free.
struct Server : test_support::FakeConnection {
    Server(const char *order = "tdndddsd") { store_listing_order(server, order); }
    std::string order() {
        char o[9];
        load_listing_order(server, o);
        return o;
    }
};

dir_entry file(const char *name, int64_t size = 0, int64_t modified = 1000) {
    dir_entry e;
    // Zeroing leaves folded_name null, so the comparator is also tested on entries that carry no
    // folded name.
    memset(&e, 0, sizeof e);
    // The name is borrowed: it must outlive the entry and must not be freed.
    e.name = const_cast<char *>(name);
    e.info.size = size;
    e.info.modified = modified;
    return e;
}

dir_entry folder(const char *name) {
    // Size and date are the same for each folder made here, so only the name tells two of them
    // apart.
    dir_entry e = file(name);
    e.info.is_directory = 1;
    return e;
}

std::vector<std::string> sorted_names(std::vector<dir_entry> entries, const char *order) {
    std::sort(entries.begin(), entries.end(), [order](const dir_entry &a, const dir_entry &b) {
        return compare_listing_entries(&a, &b, order) < 0;
    });
    std::vector<std::string> names;
    for (const dir_entry &e : entries) names.push_back(e.name);
    return names;
}

// Brings a comparison result to -1, 0 or 1, since only its sign is tested: 7 gives 1, -3 gives -1.
int sign(int v) { return (v > 0) - (v < 0); }

// ------------------------------------------------------------ comparator

TEST(CompareListingEntries, FoldersFirstByNameThenFilesGroupedByCategory) {
    // The type key compares the category, so the files come as Archive, Audio, CSS, HTML. By
    // extension the zip would have been last.
    std::vector<dir_entry> entries = {file("index.html"), file("style.css"), folder("b"),
                                      file("song.mp3"),   folder("A"),       file("site.zip")};
    EXPECT_EQ(
        sorted_names(entries, "tdndddsd"),
        (std::vector<std::string>{"A", "b", "site.zip", "song.mp3", "style.css", "index.html"}));
}

TEST(CompareListingEntries, PairwiseResults) {
    struct Case {
        // With tdndddsd a pair of files goes by type, name, date and size until one differs. The
        // files with sizes 5 and 9 get as far as size, because type, name without case and date
        // are equal, and give -1. Folders use only the name pair, whose direction holds wherever
        // it stands, as in sdtdnudd.
        const char *label, *order;
        dir_entry a, b;
        // Two cases turn on byte values. In lower case b is 98 and the underscore 95, so the
        // underscore comes first; an unfolded B, 66, would come before it. The byte 0xc3 is 195
        // and sorts after z, 122; read as a signed char it would be negative and sort before.
        int expected;  // sign
    } cases[] = {
        {"folder before file", "sdndtddd", folder("z"), file("a", 0), -1},
        {"file after folder", "ndtdddsd", file("a"), folder("z"), 1},
        {"folders by name ignoring case", "tdndddsd", folder("Alpha"), folder("beta"), -1},
        {"folders Z to A when names descend", "nutdddsd", folder("Alpha"), folder("beta"), 1},
        {"name descending anywhere turns folders", "sdtdnudd", folder("Alpha"), folder("beta"), 1},
        {"folders ignore size and date", "sdndtddd", folder("a"), folder("b"), -1},
        {"same category, by extension", "tdndddsd", file("z.gif"), file("a.png"), -1},
        {"same type, by name ignoring case", "tdndddsd", file("B.txt"), file("a.txt"), 1},
        {"equal names, then date", "tdndddsd", file("a.txt", 5, 200), file("A.TXT", 1, 100), 1},
        {"equal names and dates, then size", "tdndddsd", file("a.txt", 5, 100),
         file("A.txt", 9, 100), -1},
        {"all equal", "tdndddsd", file("a.txt", 5, 100), file("a.txt", 5, 100), 0},
        {"size descending", "suntdddd", file("a", 10), file("b", 20), 1},
        {"date ascending", "ddndtdsd", file("a", 0, 50), file("b", 0, 40), 1},
        {"type descending", "tundddsd", file("a.zip"), file("b.mp3"), 1},
        {"category ignores case: Archive before Audio", "tdndddsd", file("x.mp3"), file("y.7z"), 1},
        {"unknown types by extension", "tdndddsd", file("a.zzz"), file("b.abc"), 1},
        {"a known type's category against an unknown extension", "tdndddsd", file("a.txt"),
         file("b.pqr"), 1},  // "Text" after "pqr"
        {"no extension sorts first", "tdndddsd", file("README"), file("a.zip"), -1},
        {"two names without extension: by name", "tdndddsd", file("b"), file("A"), 1},
        {"a licence file is its own category", "tdndddsd", file("a.license.js"), file("b.js"), 1},
        {"an unknown key byte compares nothing", "xdndtdsd", file("b"), file("a"), 1},
        {"letters fold down: an underscore before B", "ndtdddsd", file("B"), file("_"), 1},
        {"bytes from 128 up compare as they are", "ndtdddsd", file("\xc3\xa9.txt"), file("z.txt"),
         1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sign(compare_listing_entries(&c.a, &c.b, c.order)), c.expected) << c.label;
        // Swapping the two must turn the sign around, and 0 must stay 0; a sort gives no
        // dependable order otherwise.
        EXPECT_EQ(sign(compare_listing_entries(&c.b, &c.a, c.order)), -c.expected) << c.label;
        // Collected entries carry their folded names and order the same.
        entry_list list = {nullptr, 0, 2};
        dir_entry a = c.a, b = c.b;
        collect_listing_entry(&a, &list);
        collect_listing_entry(&b, &list);
        ASSERT_EQ(list.count, 2);
        // Makes sure that the next comparisons run on entries with folded names and do not just
        // repeat the ones above.
        ASSERT_NE(list.entries[0].folded_name, nullptr);
        EXPECT_EQ(sign(compare_listing_entries(&list.entries[0], &list.entries[1], c.order)),
                  c.expected)
            << c.label << " (collected)";
        EXPECT_EQ(sign(compare_listing_entries(&list.entries[1], &list.entries[0], c.order)),
                  -c.expected)
            << c.label << " (collected)";
        for (int i = 0; i < list.count; i++) free(list.entries[i].name);
        free(list.entries);
    }
}

// The sort returns an array of pointers into the list, which must agree at each position with a
// stable sort by the comparator. Three lists of 14, 38 and 3038 entries are each sorted under six
// orders.
TEST(SortListingEntries, SameOrderAsTheComparator) {
    // Names alike in their first 16 bytes, names that differ only in case,
    // prefixes of each other, bytes from 128 up, folders among the files.
    const char *names[] = {"file00001.txt",
                           "File00001.txt",
                           "file0000.txt",
                           "a_very_long_shared_prefix_b",
                           "A_VERY_LONG_SHARED_PREFIX_a",
                           "a_very_long_shared_prefix",
                           "_under",
                           "Zed",
                           "zed",
                           "\xc3\xa9t\xc3\xa9.txt",
                           "b.png",
                           "B.PNG",
                           "c",
                           "readme"};
    const char *orders[] = {"ndtdddsd", "nutdddsd", "ndsudddd", "tdndddsd", "sundtddd", "ddndtdsd"};
    // Then again with more types than the sort ranks on its own, and with
    // enough entries to be sorted in parts and merged.
    enum { MANY = 3000 };
    std::vector<std::string> many;
    // 7919 and 3000 share no factor, so each number from 0 to 2999 occurs once, in mixed order: k
    // = 1 gives 1919 and the name File00001.txt_1919.txt, k = 2 gives 838. Each fifth name ends in
    // .PNG instead.
    for (int k = 0; k < MANY; k++)
        many.push_back(std::string(names[k % 14]) + "_" + std::to_string((k * 7919) % MANY) +
                       (k % 5 ? ".txt" : ".PNG"));
    for (int variant = 0; variant < 3; variant++) {
        int more_types = variant > 0;
        entry_list list = {nullptr, 0, 4};
        int i = 0;
        for (const char *name : names) {
            // Each fourth name becomes a folder. Sizes cycle through 0, 1, 2 and dates through
            // 1000, 1001, so ties occur and later keys have to decide.
            dir_entry e = (i % 4 == 3) ? folder(name) : file(name, i % 3, 1000 + i % 2);
            collect_listing_entry(&e, &list);
            i++;
        }
        char extra[24][16];
        for (int k = 0; more_types && k < 24; k++) {
            // 7 and 24 share no factor, so this gives 24 different extensions, e00 to e23, out of
            // order: k = 1 gives b.e07.
            snprintf(extra[k], sizeof extra[k], "%c.e%02d", 'a' + k % 3, (k * 7) % 24);
            dir_entry e = file(extra[k], k % 2);
            collect_listing_entry(&e, &list);
        }
        for (int k = 0; variant == 2 && k < MANY; k++) {
            dir_entry e = (k % 9 == 0) ? folder(many[k].c_str())
                                       : file(many[k].c_str(), (k * 31) % 700, 1000 + k % 13);
            collect_listing_entry(&e, &list);
        }
        ASSERT_EQ(list.count, (int)(sizeof names / sizeof names[0]) + (more_types ? 24 : 0) +
                                  (variant == 2 ? MANY : 0));
        for (const char *order : orders) {
            const dir_entry **sorted = sort_listing_entries(&list, order);
            ASSERT_NE(sorted, nullptr);
            std::vector<const dir_entry *> expected;
            for (int k = 0; k < list.count; k++) expected.push_back(&list.entries[k]);
            std::stable_sort(expected.begin(), expected.end(),
                             [order](const dir_entry *a, const dir_entry *b) {
                                 return compare_listing_entries(a, b, order) < 0;
                             });
            for (int k = 0; k < list.count; k++) {
                // Entries that compare equal may stand in either order.
                EXPECT_EQ(compare_listing_entries(sorted[k], expected[k], order), 0)
                    << order << " at " << k << ": " << sorted[k]->name << " vs "
                    << expected[k]->name;
            }
            // Frees the pointer array alone; the entries it points to are needed for the next
            // order.
            free(sorted);
        }
        for (int k = 0; k < list.count; k++) free(list.entries[k].name);
        free(list.entries);
    }
}

TEST(CompareListingEntries, SizeFirstKeepsFoldersInNameOrder) {
    std::vector<dir_entry> entries = {folder("b"), file("big", 300), folder("a"), file("small", 3),
                                      file("mid", 30)};
    // Changing sd to su turns only the files around, 3, 30, 300 and back. The folders stay a, b,
    // because the name pair is nd in both orders.
    EXPECT_EQ(sorted_names(entries, "sdtdnddd"),
              (std::vector<std::string>{"a", "b", "small", "mid", "big"}));
    EXPECT_EQ(sorted_names(entries, "sutdnddd"),
              (std::vector<std::string>{"a", "b", "big", "mid", "small"}));
}

// std::sort may run past its range with a comparator that is not a strict
// weak order, so every order must give one over a mixed folder: names
// with and without extensions, known and unknown types, long extensions.
TEST(CompareListingEntries, IsAStrictWeakOrderForEveryOrder) {
    // e.xyz and E.XYZ, like Alpha and alpha, differ in nothing but case, so the equivalence checks
    // below have real ties to work on.
    std::vector<dir_entry> entries = {
        file("README", 10, 5),
        file("Makefile", 10, 5),
        file("a.txt", 3, 1),
        file("b.zip", 9, 2),
        file("c.anx", 1, 3),
        file("d.b", 4, 4),
        file("e.xyz", 4, 4),
        file("E.XYZ", 4, 4),
        file("f.verylongextension", 0, 0),
        file("g.html", 7, 7),
        file("h.HTML", 7, 7),
        file(".hidden.js", 2, 2),
        file("i.license.js", 1, 1),
        file("j.", 1, 1),
        file("k.JPG", 5, 9),
        folder("Zed"),
        folder("alpha"),
        folder("Alpha"),
    };
    const char *orders[] = {"tdndddsd", "ndtdddsd", "sdtdnddd", "ddsdtdnd", "tunudusu", "nusdtddd"};
    for (const char *order : orders) {
        size_t n = entries.size();
        auto less = [&](size_t i, size_t j) {
            return compare_listing_entries(&entries[i], &entries[j], order) < 0;
        };
        auto equivalent = [&](size_t i, size_t j) { return !less(i, j) && !less(j, i); };
        for (size_t i = 0; i < n; i++) {
            ASSERT_FALSE(less(i, i)) << order << " " << entries[i].name;
            for (size_t j = 0; j < n; j++) {
                ASSERT_FALSE(less(i, j) && less(j, i)) << order;
                for (size_t k = 0; k < n; k++) {
                    if (less(i, j) && less(j, k)) {
                        ASSERT_TRUE(less(i, k)) << order << ": " << entries[i].name << " < "
                                                << entries[j].name << " < " << entries[k].name;
                    }
                    // Being equal must carry over as well. If a name without extension counted as
                    // equal to any other, README would equal both a.txt and b.zip, which differ
                    // from each other, and this check would fail.
                    if (equivalent(i, j) && equivalent(j, k)) {
                        ASSERT_TRUE(equivalent(i, k))
                            << order << ": " << entries[i].name << " ~ " << entries[j].name << " ~ "
                            << entries[k].name;
                    }
                }
            }
        }
    }
}

// ------------------------------------------------------------ sort requests

TEST(ApplySortRequest, FollowsTheRequestsInTurn) {
    // The steps run on one server, so each row starts from the order the row before left. The
    // requested key's pair moves to the front and the others keep their sequence: sort=size takes
    // sd out of tdndddsd and gives sdtdnddd. The same request again finds s in front and turns sd
    // into su.
    struct Step {
        // A value counts by its beginning: sort=names is taken as name, while sort=dat is too
        // short and sort=Type has the wrong case, so both change nothing.
        const char *query, *order;
    } steps[] = {
        {"sort=size", "sdtdnddd"},
        {"sort=size", "sutdnddd"},
        {"sort=name", "ndsutddd"},
        {"sort=names", "nusutddd"},
        {"a=1&sort=date&b=2", "ddnusutd"},
        {"sort=type", "tdddnusu"},
        {"sort=Type", "tdddnusu"},
        {"sort=", "tdddnusu"},
        {"sort=dat", "tdddnusu"},
        {"order=size", "tdddnusu"},
        {nullptr, "tdddnusu"},
        {"", "tdddnusu"},
        {"sort=type", "tuddnusu"},
        // A named direction is taken as it is, however often it is asked.
        {"sort=type&order=desc", "tuddnusu"},
        {"sort=type&order=desc", "tuddnusu"},
        {"sort=type&order=asc", "tdddnusu"},
        {"order=asc&sort=size", "sdtdddnu"},
        {"sort=size&order=asc", "sdtdddnu"},
        {"sort=name&order=desc", "nusdtddd"},
        {"sort=name&order=desc", "nusdtddd"},
        // Not a direction: the bare request's flip.
        {"sort=name&order=up", "ndsdtddd"},
        {"sort=name&xorder=desc", "nusdtddd"},
        {"sort=name&order=descx", "ndsdtddd"},
    };
    Server s;
    for (const Step &step : steps) {
        char used[9];
        // Filled with X, so that even a request which changes nothing is seen to write the order
        // and its terminator.
        memset(used, 'X', sizeof used);
        apply_sort_request(s.server, step.query, used);
        EXPECT_STREQ(used, step.order) << (step.query ? step.query : "(no query)");
        // The order handed to this request and the one stored for later requests must be the same.
        EXPECT_EQ(s.order(), step.order) << (step.query ? step.query : "(no query)");
    }
}

TEST(ApplySortRequest, TypeFromTheLauncherOrderFlipsToDescending) {
    Server s;
    char used[9];
    // Type leads from the start, so even the first request for it turns the direction, td to tu.
    apply_sort_request(s.server, "sort=type", used);
    EXPECT_STREQ(used, "tundddsd");
}

// Every request flips the name direction once; a lost or torn update would
// show in the final direction or in an order that is no permutation.
TEST(ApplySortRequest, ConcurrentRequestsLoseNoUpdate) {
    // Name already leads, so each request only turns its direction and the other three pairs must
    // stay as they are.
    Server s("ndtdddsd");
    const int threads = 8, rounds = 2001;
    std::atomic<int> broken(0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                char used[9];
                apply_sort_request(s.server, "sort=name", used);
                std::string o(used);
                // Characters 0, 2, 4 and 6 are the keys; a set of four means none was lost or
                // doubled.
                std::set<char> keys = {o[0], o[2], o[4], o[6]};
                if (o.size() != 8 || o[0] != 'n' || keys.size() != 4 || o.substr(2) != "tdddsd")
                    broken++;
            }
        });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(broken.load(), 0);
    // threads * rounds is even, so the direction is back where it started.
    EXPECT_EQ(s.order(), "ndtdddsd");
    char used[9];
    // One more request has to turn nd into nu. Without this check, requests that stored nothing at
    // all would also leave the order as it began.
    apply_sort_request(s.server, "sort=name", used);
    EXPECT_EQ(s.order(), "nutdddsd");
}

// ------------------------------------------------------------ the array

TEST(CollectListingEntry, GrowsByDoublingAndCopiesNames) {
    // There is no array yet, only a capacity of 128. The first entry doubles that, so it reads 256
    // after one entry; entry 256 still fits, and entry 257 brings 512.
    entry_list list = {nullptr, 0, 128};
    struct Expect {
        int after, capacity;
    } checkpoints[] = {{1, 256}, {256, 256}, {257, 512}, {300, 512}};
    int added = 0;
    char name[32];
    for (const Expect &e : checkpoints) {
        while (added < e.after) {
            snprintf(name, sizeof name, "entry%d", added);
            dir_entry entry = file(name, added);
            collect_listing_entry(&entry, &list);
            added++;
        }
        EXPECT_EQ(list.count, e.after);
        EXPECT_EQ(list.capacity, e.capacity) << "after " << e.after;
    }
    memset(name, 0, sizeof name);  // the list must hold copies
    EXPECT_STREQ(list.entries[0].name, "entry0");
    EXPECT_STREQ(list.entries[299].name, "entry299");
    EXPECT_EQ(list.entries[299].info.size, 299);
    for (int i = 0; i < list.count; i++) free(list.entries[i].name);
    free(list.entries);
}

// ------------------------------------------------------------ scanning

void remember(dir_entry *entry, void *data) {
    auto *seen = static_cast<std::vector<dir_entry> *>(data);
    dir_entry copy = *entry;
    // Copying the struct takes over only the name pointer, so the text is duplicated to outlast
    // the callback. Whoever empties the vector has to free it.
    copy.name = strdup(entry->name);
    seen->push_back(copy);
}

std::vector<std::string> scanned(Server &s, const TempFolder &t,
                                 std::vector<dir_entry> *out = nullptr) {
    std::vector<dir_entry> seen;
    EXPECT_EQ(scan_folder(&s.conn, t.path.c_str(), &seen, remember), 1);
    std::vector<std::string> names;
    for (dir_entry &e : seen) {
        names.push_back(e.name);
        EXPECT_EQ(e.conn, &s.conn);
        // With out, the names pass to the caller, who must free them; without it they are freed
        // here, after the strings in names have taken their own copies.
        if (out)
            out->push_back(e);
        else
            free(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ScanFolder, LeavesOutDotNamesAndPasswordFiles) {
    // Names starting with a dot are left out, folders too, and so are names ending in .htpasswd.
    // The word without its dot, or in the middle of a name, hides nothing.
    TempFolder t("qv-scan");
    t.file(".htpasswd");
    t.file("users.htpasswd");
    t.file(".profile");
    t.folder(".git");
    t.file("a.txt");
    t.file("htpasswd");
    t.file("x.htpasswd.txt");
    Server s;
    EXPECT_EQ(scanned(s, t), (std::vector<std::string>{"a.txt", "htpasswd", "x.htpasswd.txt"}));
}

TEST(ScanFolder, HidePatternsMatchTheBareNameAsAPrefix) {
    // Patterns are separated by | and need to match only the beginning of a name: *.bak covers
    // x.bak and, by its first five characters, x.bak.old; notes also hides notes2.
    struct Case {
        const char *patterns;
        std::vector<std::string> shown;
    } cases[] = {
        {"*.bak|secret*", {"keep.txt", "notes", "notes2"}},
        {"**.bak|secret*", {"keep.txt", "notes", "notes2"}},
        {"notes", {"keep.txt", "secret.txt", "x.bak", "x.bak.old"}},
        {"", {"keep.txt", "notes", "notes2", "secret.txt", "x.bak", "x.bak.old"}},
    };
    TempFolder t("qv-scan");
    for (const char *name : {"x.bak", "x.bak.old", "secret.txt", "notes", "notes2", "keep.txt"})
        t.file(name);
    for (const Case &c : cases) {
        Server s;
        s.set(HIDE_FILES_PATTERNS, c.patterns);
        EXPECT_EQ(scanned(s, t), c.shown) << c.patterns;
    }
}

TEST(ScanFolder, HandsOnEachEntrysStatus) {
    TempFolder t("qv-scan");
    t.file("five", 5);
    t.folder("sub");
    Server s;
    std::vector<dir_entry> seen;
    scanned(s, t, &seen);
    ASSERT_EQ(seen.size(), 2u);
    for (dir_entry &e : seen) {
        bool is_sub = strcmp(e.name, "sub") == 0;
        EXPECT_EQ(e.info.is_directory, is_sub ? 1 : 0) << e.name;
        // Only the file's size is checked, as a folder's depends on the file system.
        if (!is_sub) {
            EXPECT_EQ(e.info.size, 5);
        }
        EXPECT_GT(e.info.modified, 0) << e.name;
        free(e.name);
    }
}

TEST(ScanFolder, AFolderThatCannotBeOpenedGivesZero) {
    Server s;
    std::vector<dir_entry> seen;
    // The callback must not run for a folder that fails to open, so seen has to stay empty.
    EXPECT_EQ(scan_folder(&s.conn, "/nonexistent/qv-scan", &seen, remember), 0);
    EXPECT_TRUE(seen.empty());
}

}  // namespace
