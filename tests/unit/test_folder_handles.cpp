// The folder handles that writes walk with: a link anywhere on the way is
// refused, a plain way is taken, and a held folder stays the one that was
// opened whatever is renamed or swapped for a link afterwards.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/internal.h"
#include "test_support.h"

namespace {

// Exercises handles to open folders, through which entries are reached by name from the held
// folder. SetUp builds a small tree with links to folders, to a file and to nothing at several
// depths, and opens its root as served. The tests open further handles below it and create, read,
// move and remove through them. Failures come back as null or -1 with the reason in errno, so
// errno has to be read or saved before another call can change it.
class FolderHandles : public ::testing::Test {
  protected:
    test_support::TempFolder dir{"qv-handles"};
    std::string root;
    qv_folder *served = nullptr;

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        root = dir.path;
        for (const char *name : {"a", "a/b", "a/b/c", "outside"}) dir.folder(name);
        dir.write("plain.txt", "p");
        dir.write("outside/keep.txt", "KEEP");
        link_to("a", "L");          // a link as the first name
        link_to("a/b", "a/L");      // in the middle
        link_to("a/b/c", "a/b/L");  // as the last
        link_to("outside", "out");  // out of the folder
        link_to("outside/keep.txt", "a/to-file");
        link_to("outside/none.txt", "a/dangling");
        served = platform_folder_open(root.c_str());
        ASSERT_NE(served, nullptr);
    }
    void TearDown() override { platform_folder_close(served); }

    void link_to(const char *target, const char *name) {
        // Both ends are full paths. A relative target would be read from the link's own folder, so
        // a/L to a/b would lead to a/a/b. The target need not exist, which a/dangling depends on.
        ASSERT_EQ(symlink((root + "/" + target).c_str(), (root + "/" + name).c_str()), 0);
    }

    // The names of `relative` opened one by one with open_child.
    qv_folder *open_by_names(const std::string &relative) {
        // Opens a handle of its own instead of using served, because the loop closes each parent
        // and TearDown still has to close served.
        qv_folder *folder = platform_folder_open_below(served, "");
        size_t at = 0;
        while (folder && at < relative.size()) {
            // For a//b/ the pieces are a, an empty one that is skipped, and b; then at is 5, the
            // full length, and the loop ends.
            size_t end = relative.find('/', at);
            if (end == std::string::npos) end = relative.size();
            std::string name = relative.substr(at, end - at);
            at = end + 1;
            if (name.empty()) continue;
            qv_folder *next = platform_folder_open_child(folder, name.c_str());
            // The reason for a refused child must survive the closing of its parent, since the
            // test compares errno. A null child then ends the loop and is returned.
            int saved = errno;
            platform_folder_close(folder);
            errno = saved;
            folder = next;
        }
        return folder;
    }

    int identity_matches(qv_folder *folder, const std::string &relative) {
        file_identity held = {}, named = {};
        // Both lookups must succeed before the numbers are compared; otherwise two zeroed
        // structures would count as the same folder.
        return platform_folder_identity(folder, &held) &&
               platform_file_identity((root + "/" + relative).c_str(), &named) &&
               held.volume == named.volume && held.index == named.index;
    }
};

struct walk_case {
    const char *relative;
    int error;  // 0: opened
};

// A link is refused as a link whatever it leads to: a/to-file gives ELOOP, not the ENOTDIR of
// plain.txt. Dot names give EACCES even where they would lead back inside, as in a/../a.
const walk_case walk_cases[] = {
    {"a/b/c", 0},
    {"a", 0},
    {"", 0},
    {"a//b/", 0},
    {"L/b/c", ELOOP},
    {"a/L/c", ELOOP},
    {"a/b/L", ELOOP},
    {"out", ELOOP},
    {"a/to-file", ELOOP},
    {"plain.txt", ENOTDIR},
    {"plain.txt/x", ENOTDIR},
    {"missing/x", ENOENT},
    {"a/../a", EACCES},
    {"a/./b", EACCES},
};

TEST_F(FolderHandles, ALinkAnywhereOnTheWayIsRefused) {
    for (const walk_case &c : walk_cases) {
        // Each way is walked in one call and then name by name, and both must end the same, down
        // to the errno.
        for (int by_names = 0; by_names < 2; by_names++) {
            errno = 0;
            qv_folder *folder = by_names ? open_by_names(c.relative)
                                         : platform_folder_open_below(served, c.relative);
            int error = errno;
            std::string label = std::string(c.relative) + (by_names ? " (name by name)" : "");
            if (c.error == 0) {
                ASSERT_NE(folder, nullptr) << label << ": " << strerror(error);
                EXPECT_TRUE(identity_matches(folder, c.relative)) << label;
            } else {
                EXPECT_EQ(folder, nullptr) << label;
                EXPECT_EQ(error, c.error) << label;
            }
            platform_folder_close(folder);
        }
    }
}

TEST_F(FolderHandles, TheServedFolderItselfMayBeReachedThroughALink) {
    // Links are refused only below the handle: the path that opens the first folder may itself be
    // a link. From L, the name b must give the very folder a/b.
    qv_folder *through = platform_folder_open((root + "/L").c_str());
    ASSERT_NE(through, nullptr);
    qv_folder *b = platform_folder_open_below(through, "b");
    EXPECT_NE(b, nullptr);
    EXPECT_TRUE(identity_matches(b, "a/b"));
    platform_folder_close(b);
    platform_folder_close(through);
}

struct entry_case {
    const char *name;  // in a
    int kind;
};

// The kind is that of the entry itself: L leads to a folder and to-file to a file, yet both are
// links, and dangling is a link, not missing. A kind of 0 stands for no entry.
const entry_case entry_cases[] = {
    {"b", ENTRY_FOLDER},      {"L", ENTRY_LINK}, {"to-file", ENTRY_LINK},
    {"dangling", ENTRY_LINK}, {"missing", 0},
};

TEST_F(FolderHandles, ChangesAreMadeInTheHeldFolderWithoutFollowingLinks) {
    // The steps share one handle and build on each other, so the listing at the end depends on
    // what each of them added or removed.
    qv_folder *a = platform_folder_open_below(served, "a");
    ASSERT_NE(a, nullptr);
    for (const entry_case &c : entry_cases)
        EXPECT_EQ(platform_folder_entry_kind(a, c.name), c.kind) << c.name;

    // Creation is exclusive and never through a link, not even one that
    // leads nowhere yet.
    FILE *made = platform_folder_create_file(a, "new.txt");
    ASSERT_NE(made, nullptr);
    fputs("NEW", made);
    fclose(made);
    EXPECT_EQ(platform_folder_entry_kind(a, "new.txt"), ENTRY_FILE);
    for (const char *taken : {"new.txt", "dangling", "to-file", "b"}) {
        errno = 0;
        EXPECT_EQ(platform_folder_create_file(a, taken), nullptr) << taken;
        EXPECT_EQ(errno, EEXIST) << taken;
    }
    EXPECT_NE(access((root + "/outside/none.txt").c_str(), F_OK), 0);
    EXPECT_EQ(platform_folder_mkdir(a, "L"), -1);
    EXPECT_EQ(errno, EEXIST);

    // Reads follow a link to a file; a folder or a FIFO is no file to read,
    // and the FIFO is refused without waiting for a writer.
    FILE *read = platform_folder_read_file(a, "to-file");
    ASSERT_NE(read, nullptr);
    char text[8] = {};
    // Reads at most 7 of the 8 bytes, so the zero at the end stays and text can be compared as a
    // string.
    EXPECT_EQ(fread(text, 1, sizeof text - 1, read), 4u);
    EXPECT_STREQ(text, "KEEP");
    fclose(read);
    ASSERT_EQ(mkfifo((root + "/a/fifo").c_str(), 0600), 0);
    for (const char *refused : {"b", "L", "fifo"}) {
        errno = 0;
        EXPECT_EQ(platform_folder_read_file(a, refused), nullptr) << refused;
        EXPECT_EQ(errno, EACCES) << refused;
    }

    // A link's own time is set, never its target's; removing a link
    // removes the link.
    struct stat before, after;
    ASSERT_EQ(stat((root + "/outside/keep.txt").c_str(), &before), 0);
    EXPECT_EQ(platform_folder_set_modified(a, "to-file", 1000000000), 0);
    ASSERT_EQ(stat((root + "/outside/keep.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(platform_folder_remove(a, "L", 0), 0);
    EXPECT_EQ(platform_folder_remove(a, "to-file", 0), 0);
    EXPECT_EQ(access((root + "/a/b").c_str(), F_OK), 0);
    EXPECT_EQ(access((root + "/outside/keep.txt").c_str(), F_OK), 0);
    EXPECT_EQ(platform_folder_remove(a, "b", 0), -1);  // a folder only as one

    std::vector<std::string> names;
    auto collect = [](void *data, const char *name) {
        static_cast<std::vector<std::string> *>(data)->push_back(name);
        return 0;
    };
    EXPECT_EQ(platform_folder_names(a, collect, &names), 0);
    std::sort(names.begin(), names.end());
    // new.txt and fifo were added, L and to-file removed, and b survived the refused removal. The
    // names are sorted first because a folder lists them in no fixed order.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "dangling", "fifo", "new.txt"}));
    platform_folder_close(a);
}

TEST_F(FolderHandles, AHeldFolderStaysTheOneOpenedWhenItsPathIsSwappedForALink) {
    qv_folder *b = platform_folder_open_below(served, "a/b");
    ASSERT_NE(b, nullptr);
    // The held folder moves to a/b-aside and its old path becomes a link to outside. A handle that
    // looked its path up again would now write into outside.
    ASSERT_EQ(rename((root + "/a/b").c_str(), (root + "/a/b-aside").c_str()), 0);
    link_to("outside", "a/b");
    FILE *late = platform_folder_create_file(b, "late.txt");
    ASSERT_NE(late, nullptr);
    fclose(late);
    EXPECT_EQ(platform_folder_mkdir(b, "later"), 0);
    EXPECT_EQ(platform_folder_move(b, "late.txt", b, "moved.txt", 0), 0);
    EXPECT_EQ(access((root + "/a/b-aside/moved.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access((root + "/a/b-aside/later").c_str(), F_OK), 0);
    EXPECT_NE(access((root + "/outside/moved.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((root + "/outside/later").c_str(), F_OK), 0);
    // The walk made anew meets the link.
    EXPECT_EQ(platform_folder_open_below(served, "a/b"), nullptr);
    EXPECT_EQ(errno, ELOOP);
    // A move without replacing leaves what is there.
    qv_folder *a = platform_folder_open_below(served, "a");
    ASSERT_NE(a, nullptr);
    // In a, the name b is now the link, so the move must fail and leave that link in place.
    EXPECT_EQ(platform_folder_move(b, "moved.txt", a, "b", 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(platform_folder_entry_kind(a, "b"), ENTRY_LINK);
    platform_folder_close(a);
    platform_folder_close(b);
}

}  // namespace
#endif
