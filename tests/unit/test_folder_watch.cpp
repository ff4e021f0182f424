// The two ways a folder tree is watched: the system's watch (inotify on
// Linux) and the portable poller.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "reload/watch_poll.h"

using test_support::TempFolder;

namespace {

struct reports {
    std::set<std::string> paths;
    std::map<std::string, std::set<int>> changes;  // the kinds reported for each path
    int lost = 0;                                  // "anything may have changed"
};

void collect(void *data, const char *relative_path, int change) {
    reports *r = static_cast<reports *>(data);
    if (relative_path) {
        r->paths.insert(relative_path);
        r->changes[relative_path].insert(change);
    } else {
        r->lost++;
    }
}

int skip_dot_names(void *, const char *name) { return name[0] == '.'; }

// --------------------------------------------------------------- polling

std::set<std::string> look(folder_poll *p, int budget = 100000) {
    reports r;
    folder_poll_step(p, budget, collect, &r);
    return r.paths;
}

TEST(FolderPoll, FirstLookLearnsThenChangesAreReported) {
    TempFolder tmp;
    tmp.file("a.html", 10);
    tmp.folder("sub");
    tmp.file("sub/b.css", 10);
    folder_poll *p = folder_poll_open(tmp.path.c_str(), skip_dot_names, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(look(p), std::set<std::string>{});
    EXPECT_EQ(look(p), std::set<std::string>{});

    // Same size, same second: only the finer time tells the change.
    struct stat st;
    ASSERT_EQ(stat(tmp.at("a.html").c_str(), &st), 0);
    tmp.write("a.html", std::string(10, 'y'));
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    times[1].tv_nsec = (st.st_mtim.tv_nsec + 1000) % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.at("a.html").c_str(), times, 0), 0);
    EXPECT_EQ(look(p), std::set<std::string>{"a.html"});

    tmp.folder("new");
    tmp.file("new/c.js");
    remove(tmp.at("sub/b.css").c_str());
    tmp.file(".git", 1);
    EXPECT_EQ(look(p), (std::set<std::string>{"new", "new/c.js", "sub/b.css"}));
    EXPECT_EQ(look(p), std::set<std::string>{});
    folder_poll_close(p);
}

TEST(FolderPoll, ALookTakesAsManyStepsAsItsBudgetNeeds) {
    TempFolder tmp;
    for (int d = 0; d < 30; d++) {
        std::string folder = "d" + std::to_string(d);
        tmp.folder(folder);
        for (int f = 0; f < 99; f++) tmp.file(folder + "/f" + std::to_string(f));
    }
    folder_poll *p = folder_poll_open(tmp.path.c_str(), nullptr, nullptr);
    // 30 folders of 100 entries each: about 3000 entries, 1000 a step.
    int steps = 0, looked = 0, biggest = 0;
    reports r;
    do {
        int n = folder_poll_step(p, 1000, collect, &r);
        looked += n;
        biggest = std::max(biggest, n);
        steps++;
    } while (looked < 3031 && steps < 100);
    EXPECT_EQ(steps, 3);
    EXPECT_LE(biggest, 1000 + 100);  // a folder is read whole
    tmp.file("d29/late");
    // The change shows once the look that sees it is complete.
    std::set<std::string> seen;
    for (int i = 0; i < 4; i++) {
        reports more;
        folder_poll_step(p, 1000, collect, &more);
        seen.insert(more.paths.begin(), more.paths.end());
    }
    EXPECT_EQ(seen, std::set<std::string>{"d29/late"});
    folder_poll_close(p);
}

// --------------------------------------------------------------- the system's watch

#if defined(__linux__)

// Waits for reports until `want` has been seen or a second has passed.
reports wait_for(folder_watch *w, const std::set<std::string> &want, int *result = nullptr) {
    reports r;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        int got = platform_watch_wait(w, 50, collect, &r);
        if (result && got < 0) *result = got;
        if (got < 0) break;
        if (std::includes(r.paths.begin(), r.paths.end(), want.begin(), want.end()) &&
            !want.empty())
            break;
    }
    return r;
}

TEST(SystemWatch, FilesAndNewFoldersOfTheWholeTree) {
    TempFolder tmp;
    tmp.folder("sub");
    tmp.folder(".git");
    int result = 1;
    folder_watch *w = platform_watch_open(tmp.path.c_str(), skip_dot_names, nullptr, 0, &result);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(result, WATCH_QUIET);

    tmp.file("sub/a.html");
    EXPECT_EQ(wait_for(w, {"sub/a.html"}).paths.count("sub/a.html"), 1u);

    tmp.folder("fresh");
    wait_for(w, {"fresh"});
    tmp.folder("fresh/deeper");
    wait_for(w, {"fresh/deeper"});
    tmp.file("fresh/deeper/b.css");
    EXPECT_EQ(wait_for(w, {"fresh/deeper/b.css"}).paths.count("fresh/deeper/b.css"), 1u);

    // A folder moved in whole, with what it holds.
    TempFolder outside;
    outside.folder("moved");
    outside.file("moved/c.js");
    ASSERT_EQ(rename(outside.at("moved").c_str(), tmp.at("moved").c_str()), 0);
    wait_for(w, {"moved"});
    tmp.file("moved/d.js");
    EXPECT_EQ(wait_for(w, {"moved/d.js"}).paths.count("moved/d.js"), 1u);
    // A folder renamed: its files are reported under the new name.
    ASSERT_EQ(rename(tmp.at("moved").c_str(), tmp.at("renamed").c_str()), 0);
    wait_for(w, {"renamed"});
    tmp.file("renamed/e.js");
    EXPECT_EQ(wait_for(w, {"renamed/e.js"}).paths.count("renamed/e.js"), 1u);

    // Nothing under a skipped folder, not even one made later.
    tmp.file(".git/HEAD");
    tmp.folder(".git/objects");
    tmp.file(".git/objects/x");
    reports quiet = wait_for(w, {});
    for (const std::string &p : quiet.paths) EXPECT_EQ(p.find(".git"), std::string::npos) << p;
    platform_watch_close(w);
}

TEST(SystemWatch, TheLimitOfWatchesIsReportedAtOpenAndLater) {
    TempFolder tmp;
    tmp.folder("a");
    tmp.folder("b");
    int result = 0;
    EXPECT_EQ(platform_watch_open(tmp.path.c_str(), nullptr, nullptr, 2, &result), nullptr);
    EXPECT_EQ(result, WATCH_LIMIT);

    folder_watch *w = platform_watch_open(tmp.path.c_str(), nullptr, nullptr, 3, &result);
    ASSERT_NE(w, nullptr);
    tmp.folder("c");
    int ended = 0;
    reports r = wait_for(w, {"c", "never"}, &ended);
    EXPECT_EQ(ended, WATCH_LIMIT);
    EXPECT_EQ(r.paths.count("c"), 1u);
    platform_watch_close(w);
}

TEST(SystemWatch, AnOverflowedQueueMeansAnythingChanged) {
    TempFolder tmp;
    tmp.file("a");
    tmp.file("b");
    int result;
    folder_watch *w = platform_watch_open(tmp.path.c_str(), nullptr, nullptr, 0, &result);
    ASSERT_NE(w, nullptr);
    // Alternating names: the system folds only repeats of the same event.
    for (int i = 0; i < 20000; i++) utime(tmp.at(i % 2 ? "a" : "b").c_str(), nullptr);
    reports r = wait_for(w, {"never"});
    EXPECT_GE(r.lost, 1);
    // The watch goes on after starting over.
    tmp.file("after");
    EXPECT_EQ(wait_for(w, {"after"}).paths.count("after"), 1u);
    platform_watch_close(w);
}

// A save shows at once only when the watch tells a finished write from one
// under way.
TEST(SystemWatch, ClosedWritesAndRenamesIntoPlaceAreSettled) {
    TempFolder tmp;
    tmp.file("open.txt");
    int result;
    folder_watch *w = platform_watch_open(tmp.path.c_str(), nullptr, nullptr, 0, &result);
    ASSERT_NE(w, nullptr);
    int held = open(tmp.at("open.txt").c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, "x", 1), 1);
    tmp.file("closed.txt");
    tmp.file("temporary");
    ASSERT_EQ(rename(tmp.at("temporary").c_str(), tmp.at("renamed.txt").c_str()), 0);
    chmod(tmp.at("closed.txt").c_str(), 0600);
    reports r = wait_for(w, {"open.txt", "closed.txt", "renamed.txt"});
    close(held);
    EXPECT_EQ(r.changes["open.txt"], std::set<int>{CHANGE_WRITING});
    EXPECT_EQ(r.changes["closed.txt"].count(CHANGE_SETTLED), 1u);
    EXPECT_EQ(r.changes["closed.txt"].count(CHANGE_ATTRIBUTES), 1u);
    EXPECT_EQ(r.changes["renamed.txt"], std::set<int>{CHANGE_SETTLED});
    platform_watch_close(w);
}

// The watcher waits without a time limit while nothing changes, so the stop
// must end such a wait, also one begun after the wake.
TEST(SystemWatch, AWakeEndsAWaitWithoutLimit) {
    TempFolder tmp;
    int result;
    folder_watch *w = platform_watch_open(tmp.path.c_str(), nullptr, nullptr, 0, &result);
    ASSERT_NE(w, nullptr);
    reports r;
    platform_watch_wake(w);
    EXPECT_EQ(platform_watch_wait(w, -1, collect, &r), WATCH_QUIET);
    auto start = std::chrono::steady_clock::now();
    std::thread waker([w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform_watch_wake(w);
    });
    EXPECT_EQ(platform_watch_wait(w, -1, collect, &r), WATCH_QUIET);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Changes are still reported after a wake.
    tmp.file("later");
    EXPECT_EQ(wait_for(w, {"later"}).paths.count("later"), 1u);
    platform_watch_close(w);
}

#endif

}  // namespace
