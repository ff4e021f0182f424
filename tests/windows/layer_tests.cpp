// Checks of the Windows layer, built for Windows and run under Wine (or on
// Windows). GoogleTest is not built for MinGW here, so the program carries
// its own small assertion macros; each check is a table of cases where the
// behaviour has cases. Ends with "N passed, N failed".
#include <errno.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/internal.h"
#include "core/logging.h"
#include "http/output.h"
#include "qorvex_engine.h"
#include "win_layer.h"

#include <tlhelp32.h>  // after windows.h, which it needs

// ---------------------------------------------------------------- harness

static int test_failures;
// Set by main before each test runs and read by the watchdog thread, so that a hung run can name
// the test it hung in.
static const char *current_test = "";

// A failed check is counted and printed, but the test goes on. Code that needs the checked value,
// such as a file pointer, therefore tests it again with its own if. The do/while form makes the
// macro a single statement, so it can stand unbraced after an if or a for.
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            test_failures++;                                                  \
            printf("  %s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                     \
    } while (0)

// Both sides are copied into std::string first, so char arrays, pointers and strings are compared
// by content, and neither may be a null pointer. The label is evaluated only on a mismatch and
// printed with %s, so it has to be a C string.
#define CHECK_STR(got, want, label)                                                        \
    do {                                                                                   \
        std::string g_ = (got), w_ = (want);                                               \
        if (g_ != w_) {                                                                    \
            test_failures++;                                                               \
            printf("  %s:%d: [%s] got \"%s\", want \"%s\"\n", __FILE__, __LINE__, (label), \
                   g_.c_str(), w_.c_str());                                                \
        }                                                                                  \
    } while (0)

// The length of -1 makes the conversion include the terminator, so out is a complete C string on
// success. Text that needs more than 1024 bytes with its terminator fails and gives "<bad>", which
// then shows up as a mismatch in CHECK_STR.
static std::string utf8_of(const wchar_t *wide) {
    char out[1024];
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, sizeof out, nullptr, nullptr) <= 0)
        return "<bad>";
    return out;
}

// An empty text and a failed conversion both come back as an empty wide string, so a caller cannot
// tell the two apart. The limit of 1024 units includes the terminator.
static std::wstring wide_of(const std::string &text) {
    wchar_t out[1024];
    if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out, 1024) <= 0) return L"";
    return out;
}

// A hung test ends the program instead of blocking the run.
static void watchdog(void *) {
    // The thread is started once in main, so the 240 seconds are for the whole run and not for
    // each test. When main returns earlier, the process ends and this thread with it.
    Sleep(240 * 1000);
    printf("watchdog: test %s did not finish\n", current_test);
    fflush(stdout);
    // Exit code 3 differs from the 0 and 1 that main returns, so a caller can tell a hang from
    // failed checks.
    ExitProcess(3);
}

// ---------------------------------------------------------------- work folder

static std::string work_dir;  // UTF-8, ends with a backslash

static void make_work_dir() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::string base = utf8_of(temp);
    if (base.empty() || base.back() != '\\') base += '\\';
    work_dir = base + "qvlayer-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryW(wide_of(work_dir).c_str(), nullptr);
}

// Takes the folder without a closing backslash, since it adds its own before the pattern and
// before each name. Results are not checked: an entry that cannot be deleted stays, and then the
// folders above it stay too.
static void remove_tree(const std::wstring &dir) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            // Without this the recursion would enter the same folder again through "." and climb
            // out of the tree through "..".
            if (name == L"." || name == L"..") continue;
            std::wstring full = dir + L"\\" + name;
            // DeleteFileW refuses a read-only file, so the attributes are reset first. The test
            // for a folder below still works because it uses the attributes that the search
            // returned, not the ones just set.
            SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(full);
            else
                DeleteFileW(full.c_str());
        } while (FindNextFileW(h, &data));
        // The search handle is closed before the folder is removed, because an open handle on a
        // folder can keep it from going away.
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

static std::string work_path(const std::string &name) { return work_dir + name; }

// Writes with Win32 directly and not through platform_fopen, so the test files do not depend on
// the layer under test. CREATE_ALWAYS empties a file that is already there, and the length comes
// from strlen, so the content ends at its first zero byte. A failure to create counts against the
// running test.
static void write_file(const std::string &path, const char *content) {
    HANDLE h = CreateFileW(wide_of(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        printf("  cannot create %s (%lu)\n", path.c_str(), (unsigned long)GetLastError());
        test_failures++;
        return;
    }
    DWORD written = 0;
    WriteFile(h, content, (DWORD)strlen(content), &written, nullptr);
    CloseHandle(h);
}

// Makes only the last folder of the path, so parents have to be made first. The result is ignored,
// and a folder that exists already is simply used.
static void make_folder(const std::string &path) {
    CreateDirectoryW(wide_of(path).c_str(), nullptr);
}

// ---------------------------------------------------------------- paths

static void test_normalize_separators() {
    // A run of slashes and backslashes in any mix becomes one backslash, except at the start of
    // the path, where two are kept for a network name. So "///x" loses one separator and ends as
    // two backslashes and x, while "C:\site\/\//docs" keeps a single one before docs.
    static const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"C:/site//docs/a.txt", "C:\\site\\docs\\a.txt"},
        {"C:\\site\\docs\\a.txt", "C:\\site\\docs\\a.txt"},
        {"C:\\site\\/\\//docs", "C:\\site\\docs"},
        {"\\\\server\\share//x", "\\\\server\\share\\x"},
        {"//server/share", "\\\\server\\share"},
        {"///x", "\\\\x"},
        {"a/", "a\\"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto &c : cases) {
        // The function rewrites its argument in place, so each case is copied into a writable
        // buffer; a table entry must fit in 64 bytes with its terminator.
        char buffer[64];
        strcpy(buffer, c.in);
        normalize_separators(buffer);
        CHECK_STR(buffer, c.out, c.in);
    }
}

// In this table letters, digits, '_' and '-' are accepted as a last character; a dot, a space, a
// bracket, a tilde, a backslash, a byte above 127 and the empty path are not. Win32 drops dots and
// spaces at the end of a name, so "a.txt." would otherwise open a.txt. The result is compared as
// exactly 0 or 1.
static void test_safe_last_char() {
    static const struct {
        const char *path;
        int safe;
    } cases[] = {
        {"C:\\site\\a.txt", 1}, {"a.txt.", 0}, {"a.txt ", 0}, {"image(1)", 0},
        {"caf\xc3\xa9", 0},     {"name_", 1},  {"name-", 1},  {"v9", 1},
        {"folder\\", 0},        {"a~", 0},     {"", 0},       {"Z", 1},
    };
    for (const auto &c : cases) {
        if (has_safe_last_char(c.path) != c.safe) {
            test_failures++;
            printf("  has_safe_last_char(\"%s\") != %d\n", c.path, c.safe);
        }
    }
}

static void test_convert_path() {
    // Accepted paths and their UTF-16 form (shown as UTF-8).
    static const struct {
        // The last three kinds mark the edges of the device rule: "console.txt" and "com10" only
        // begin like a device name, and "con" passes as a folder in the middle of a path. In the
        // rejected list the same rule catches "nul.txt" and "LPT9.log", where the device name
        // stands before an extension.
        const char *in;
        const char *out;
    } accepted[] = {
        {"C:/site//docs/a.txt", "C:\\site\\docs\\a.txt"},
        {"C:\\site\\docs\\a.txt", "C:\\site\\docs\\a.txt"},
        {"Z:\\d\\caf\xc3\xa9", "Z:\\d\\caf\xc3\xa9"},
        {"Z:\\d\\console.txt", "Z:\\d\\console.txt"},
        {"Z:\\d\\com10", "Z:\\d\\com10"},
        {"Z:\\con\\a.txt", "Z:\\con\\a.txt"},
        {"ssleay32.dll", "ssleay32.dll"},
    };
    for (const auto &c : accepted) {
        wchar_t out[WIN_PATH_UNITS];
        CHECK(convert_path_utf16(c.in, out) == 1);
        CHECK_STR(utf8_of(out), c.out, c.in);
    }
    // Rejected: invalid UTF-8, streams, devices, nothing at all.
    static const char *const rejected[] = {
        "Z:\\d\\\xff.txt",
        "Z:\\d\\caf\xc3",
        "Z:\\d\\\xc3\x28",
        "Z:\\d\\a.txt::$DATA",
        "Z:\\d\\.htpasswd::$DATA",
        "Z:\\d\\a:b",
        "Z:\\d\\CON",
        "Z:\\d\\nul.txt",
        "Z:\\d\\Aux",
        "Z:\\d\\com1",
        "Z:\\d\\LPT9.log",
        "Z:\\d\\conout$",
        "1:\\x",
        "",
    };
    for (const char *in : rejected) {
        wchar_t out[WIN_PATH_UNITS];
        // The first unit is set to a visible character so that the check proves a rejected path
        // leaves an empty string, and not merely whatever was in the buffer before.
        out[0] = L'?';
        if (convert_path_utf16(in, out) != 0 || out[0] != 0) {
            test_failures++;
            printf("  convert_path_utf16 accepted \"%s\"\n", in);
        }
    }
    // A 300-byte path reaches the system as its first 259 bytes.
    std::string long_path = "Z:\\" + std::string(297, 'a');
    wchar_t out[WIN_PATH_UNITS];
    // The path is 3 bytes of "Z:\" and 297 letters, 300 in all. It is accepted and cut rather than
    // refused, and as each letter is one byte and one unit, 259 units come out.
    CHECK(convert_path_utf16(long_path.c_str(), out) == 1);
    CHECK(wcslen(out) == 259);
    CHECK_STR(utf8_of(out), long_path.substr(0, 259), "300 bytes");
    // A cut inside a multi-byte character cannot survive the round trip.
    std::string cut_in_char = "Z:\\" + std::string(255, 'a') + "\xc3\xa9\xc3\xa9";
    // "Z:\" and 255 letters make 258 bytes, so byte 259 is 0xc3, the first half of a two-byte
    // character. The cut leaves that half alone at the end, and the path is rejected instead of
    // being opened under a changed name.
    CHECK(convert_path_utf16(cut_in_char.c_str(), out) == 0);
}

static void test_file_times() {
    // A FILETIME counts steps of 100 nanoseconds, 10000000 to the second, and the first case is
    // the tick count of Unix second 0. The third case is one tick short of a full second and has
    // to give 0, so the division rounds down and not to the nearest second.
    static const struct {
        uint64_t ticks;
        int64_t seconds;
    } cases[] = {
        {116444736000000000ULL, 0},
        {116444736000000000ULL + 10000000ULL, 1},
        {116444736000000000ULL + 9999999ULL, 0},
        {116444736000000000ULL + 1700000000ULL * 10000000ULL, 1700000000},
    };
    for (const auto &c : cases) {
        FILETIME t;
        // FILETIME holds the 64-bit count as two 32-bit halves, so the ticks are split here and
        // unix_time_of has to join them again.
        t.dwLowDateTime = (DWORD)(c.ticks & 0xffffffffu);
        t.dwHighDateTime = (DWORD)(c.ticks >> 32);
        CHECK(unix_time_of(t) == c.seconds);
    }
}

// MinGW's C99 formatter (not the system runtime's) reports an overflow
// with the length it needed, so a text too long for its buffer is cut and
// logged as on POSIX, and 64-bit conversions work.
static void test_formatter_cuts_like_posix() {
    // The formatter reports a cut through a connection, so a server and a placeholder connection
    // are made just to give it one.
    server_context *server = new server_context();
    connection *conn = placeholder_connection(server);
    char buffer[8];
    // Ten characters go into 8 bytes: 7 are kept, the eighth byte is the terminator, and the
    // return value is the 7 characters stored, not the 10 that were needed.
    CHECK(bounded_format(conn, buffer, sizeof buffer, "%s", "0123456789") == 7);
    CHECK_STR(buffer, "0123456", "cut text");
    CHECK(strstr(last_error_text, "truncating vsnprintf buffer: [0123456]") != nullptr);
    char wide_numbers[64];
    // Both values need more than 32 bits, so a conversion that handled only the low half would
    // print other digits.
    bounded_format(conn, wide_numbers, sizeof wide_numbers, "%lld %llx", -5000000000LL,
                   0x123456789abULL);
    CHECK_STR(wide_numbers, "-5000000000 123456789ab", "64-bit conversions");
    delete server;
}

// ---------------------------------------------------------------- files

static void test_file_status() {
    // Files ending in ')' and in a non-ASCII byte are really created here. Their "not found"
    // results below therefore come from the rule on last characters and not from a missing file,
    // while the folders with the same endings are still expected to be found.
    write_file(work_path("a.txt"), "hello");
    write_file(work_path("image(1)"), "x");
    write_file(work_path("caf\xc3\xa9"), "x");
    make_folder(work_path("dir(1)"));
    make_folder(work_path("dossi\xc3\xa9"));
    make_folder(work_path("docs"));
    write_file(work_path("docs\\a.txt"), "in docs");
    write_file(work_path("secret.txt"), "s");
    SetFileAttributesW(wide_of(work_path("secret.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN);

    static const struct {
        const char *name;
        int found;
        int directory;
        int hidden;
        int64_t size;
    } cases[] = {
        {"a.txt", 1, 0, 0, 5},
        {"a.txt.", 0, 0, 0, 0},  // Win32 would open a.txt
        {"a.txt ", 0, 0, 0, 0},
        {"image(1)", 0, 0, 0, 0},
        {"caf\xc3\xa9", 0, 0, 0, 0},
        {"dir(1)", 1, 1, 0, -1},
        {"dossi\xc3\xa9", 1, 1, 0, -1},
        {"docs//a.txt", 1, 0, 0, 7},
        {"docs/a.txt", 1, 0, 0, 7},
        {"secret.txt", 1, 0, 1, 1},
        {"missing.txt", 0, 0, 0, 0},
        {"a.txt::$DATA", 0, 0, 0, 0},
        {"nul", 0, 0, 0, 0},
    };
    time_t now = time(nullptr);
    for (const auto &c : cases) {
        file_info info;
        // The record is filled with 0x55 so that a field the call leaves untouched cannot pass for
        // zero. The two pointers are then set to null so that they do not hold that pattern.
        memset(&info, 0x55, sizeof info);
        info.stream = nullptr;
        info.memory = nullptr;
        std::string path = work_path(c.name);
        // A file counts as found only when the call returns nonzero and the modification time is
        // set; a time of 0 means not found here.
        int found = platform_file_status(path.c_str(), &info) && info.modified != 0;
        if (found != c.found) {
            test_failures++;
            printf("  status(%s): found %d, want %d\n", c.name, found, c.found);
            continue;
        }
        if (!found) {
            // A missing file has to leave zeros in these fields, over the 0x55 pattern written
            // above.
            CHECK(info.modified == 0 && info.size == 0 && info.is_directory == 0);
            continue;
        }
        // A wanted size of -1, used for the folders, means that the size is not compared.
        if (info.is_directory != c.directory || info.is_hidden != c.hidden ||
            (c.size >= 0 && info.size != c.size)) {
            test_failures++;
            printf("  status(%s): dir %d hidden %d size %lld\n", c.name, info.is_directory,
                   info.is_hidden, (long long)info.size);
        }
        // The hour on either side leaves room for clock differences but still catches a time in
        // the wrong unit or from the wrong epoch.
        CHECK(info.modified > now - 3600 && info.modified < now + 3600);
    }
}

// Short (8.3) names are other names of a file that name rules never see:
// what they lead to is never found through them.
static void test_short_names() {
    make_folder(work_path(".git"));
    make_folder(work_path(".git\\hooks"));
    write_file(work_path(".git\\config"), "[core]");
    write_file(work_path(".env"), "SECRET=1");
    make_folder(work_path("members-only"));
    write_file(work_path("members-only\\report.txt"), "r");
    write_file(work_path("plain~name.txt"), "p");
    static const char *const longs[] = {".git", ".env", "members-only"};
    int shortened = 0;
    for (const char *name : longs) {
        wchar_t short_form[1024];
        std::wstring full = wide_of(work_path(name));
        // GetShortPathNameW returns 0 on failure and the size it needs when the buffer is too
        // small, hence both tests. An unchanged path means that the file system gave this name no
        // short form, and there is nothing to check for it.
        DWORD n = GetShortPathNameW(full.c_str(), short_form, 1024);
        if (n == 0 || n >= 1024 || _wcsicmp(short_form, full.c_str()) == 0) continue;
        shortened++;
        // Only the served part counts: the work folder may itself be
        // named by a short name, as a temporary folder often is.
        std::string alias =
            work_dir + utf8_of(short_form).substr(utf8_of(short_form).rfind('\\') + 1);
        // The offset at which the served part begins. platform_names_are_long gets it so that a
        // short name in the folder above does not count against the path.
        size_t from = work_dir.size();
        std::string inner = alias + (strcmp(name, ".git") == 0 ? "\\config" : "\\report.txt");
        // No file pre-commit is ever created, so this path has a short name in front and a missing
        // end. It has to be refused for the short part even though the whole path leads nowhere.
        std::string hook = alias + "\\hooks\\pre-commit";
        for (const std::string &path : {alias, inner, hook})
            CHECK_STR(std::to_string(platform_names_are_long(path.c_str(), from)), "0",
                      path.c_str());
    }
    if (shortened == 0)
        printf("  (this file system makes no short names: only the long ones checked)\n");
    // Long names, a '~' in a name of its own, and names not there yet pass.
    size_t from = work_dir.size();
    static const char *const own[] = {".git\\config", "plain~name.txt", "missing~1.txt",
                                      "members-only\\report.txt"};
    for (const char *name : own)
        CHECK_STR(std::to_string(platform_names_are_long(work_path(name).c_str(), from)), "1",
                  name);
}

static void test_long_path_is_cut() {
    // A file whose whole path is exactly 259 bytes, asked for with 41 more.
    size_t room = 259 - work_dir.size();
    std::string name(room, 'a');
    write_file(work_path(name), "cut");
    std::string asked = work_path(name) + std::string(41, 'b');
    CHECK(asked.size() == 300);
    file_info info = {};
    // The file under the full 300-byte name does not exist, so a result of 1 and the 3 bytes of
    // "cut" can only come from the path shortened to 259 bytes.
    CHECK(platform_file_status(asked.c_str(), &info) == 1);
    CHECK(info.size == 3);
    FILE *f = platform_fopen(asked.c_str(), "rb");
    CHECK(f != nullptr);
    if (f) {
        char buf[8] = {0};
        CHECK(fread(buf, 1, sizeof buf, f) == 3);
        CHECK_STR(buf, "cut", "read through the cut path");
        fclose(f);
    }
}

static void test_open_modes() {
    std::string path = work_path("open.bin");
    // The x asks for a new file only. The first open succeeds, and the same call a few lines below
    // has to fail with EEXIST because the file is then there.
    FILE *f = platform_fopen(path.c_str(), "wbx");
    CHECK(f != nullptr);
    if (f) {
        fputs("one\ntwo", f);
        fclose(f);
    }
    // Cleared so that a value left by an earlier call cannot satisfy the check on errno.
    errno = 0;
    CHECK(platform_fopen(path.c_str(), "wbx") == nullptr);
    CHECK(errno == EEXIST);

    f = platform_fopen(path.c_str(), "rb");
    CHECK(f != nullptr);
    if (f) {
        char buf[16] = {0};
        // "one\ntwo" is 7 bytes; in text mode the newline would have been stored as two bytes and
        // the file would hold 8.
        CHECK(fread(buf, 1, sizeof buf, f) == 7);  // binary: no newline rewriting
        fclose(f);
    }
    // Opening with w empties the file even when nothing is written, which the size of 0 below
    // confirms.
    f = platform_fopen(path.c_str(), "wb+");
    CHECK(f != nullptr);
    if (f) fclose(f);
    file_info info = {};
    CHECK(platform_file_status(path.c_str(), &info) == 1 && info.size == 0);

    std::string unicode = work_path("\xe6\x97\xa5\xe6\x9c\xac.txt");
    f = platform_fopen(unicode.c_str(), "wb");
    CHECK(f != nullptr);
    if (f) fclose(f);
    // Looks the file up by its UTF-16 name without the layer, so a name stored as raw bytes in
    // some code page would not be found.
    CHECK(GetFileAttributesW(wide_of(unicode).c_str()) != INVALID_FILE_ATTRIBUTES);

    // Three different causes, an absent file, invalid UTF-8 and a stream name, have to look the
    // same to the caller: a null pointer with ENOENT and some error text.
    static const char *const missing[] = {"none.txt", "\xff.txt", "x::$DATA"};
    for (const char *name : missing) {
        errno = 0;
        CHECK(platform_fopen(work_path(name).c_str(), "rb") == nullptr);
        CHECK(errno == ENOENT);
        CHECK(strlen(platform_error_text()) > 0);
    }
}

// Reads at most 63 bytes, enough for the short texts used here. "<missing>" keeps a file that
// cannot be opened apart from an empty one.
static std::string read_all(const std::string &path) {
    FILE *f = platform_fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return std::string(buf, n);
}

static void test_replace_and_seek() {
    std::string target = work_path("target.txt"), upload = work_path("upload.tmp");
    write_file(target, "old text");
    write_file(upload, "new text");
    CHECK(platform_replace_file(upload.c_str(), target.c_str()) == 0);
    CHECK_STR(read_all(target), "new text", "replaced");
    CHECK(GetFileAttributesW(wide_of(upload).c_str()) == INVALID_FILE_ATTRIBUTES);

    // The second half checks failure: with no source file the call returns -1, sets errno, and the
    // target keeps the text from the first replace.
    errno = 0;
    CHECK(platform_replace_file(work_path("gone.tmp").c_str(), target.c_str()) == -1);
    CHECK(errno != 0);
    CHECK_STR(read_all(target), "new text", "kept after a failed replace");

    FILE *f = platform_fopen(target.c_str(), "rb");
    CHECK(f != nullptr);
    if (f) {
        char buf[8] = {0};
        // Offset 4 of "new text" is where "text" starts. The later seek to 0 shows that the
        // position can also move back after a read.
        CHECK(platform_seek(f, 4) == 0);
        CHECK(fread(buf, 1, 4, f) == 4);
        CHECK_STR(buf, "text", "read after the seek");
        CHECK(platform_seek(f, 0) == 0 && fgetc(f) == 'n');
        fclose(f);
    }
}

static void test_shell_command() {
    // With is_path 0 the program is written bare and followed by an empty title; with is_path 1 it
    // is quoted, and the whole command gets an outer pair of quotes as well.
    static const struct {
        const char *program;
        int is_path;
        const char *argument;
        const char *expected;
    } cases[] = {
        // start takes its first quoted argument as the window title.
        {"start", 0, "http://10.0.0.5:8080", "start \"\" \"http://10.0.0.5:8080\""},
        // A double quote cannot be quoted for cmd.exe; it is dropped.
        {"start", 0, "http://h:1/a\"&b", "start \"\" \"http://h:1/a&b\""},
        // cmd /c strips the outer pair of a command that starts with a quote.
        {"C:\\my apps\\web.exe", 1, "http://h:1/x y",
         "\"\"C:\\my apps\\web.exe\" \"http://h:1/x y\"\""},
    };
    for (const auto &c : cases) {
        char out[256];
        CHECK(platform_shell_command(c.program, c.is_path, c.argument, out, sizeof out) == 1);
        CHECK_STR(out, c.expected, c.argument);
    }
    // "p" "a" is 7 bytes, with its outer pair 9, and the terminator needs one more.
    char small[10];
    // The size counts the terminator: 9 bytes would hold the text but not its end, so the call
    // reports 0, and 10 is the smallest size that works.
    CHECK(platform_shell_command("p", 1, "a", small, 9) == 0);
    CHECK(platform_shell_command("p", 1, "a", small, 10) == 1);
    CHECK_STR(small, "\"\"p\" \"a\"\"", "just fits");
    // This command is 22 characters long, so it is refused even with the full 10 bytes; nothing is
    // expected to be cut to fit.
    CHECK(platform_shell_command("start", 0, "http://h:1/", small, sizeof small) == 0);
}

static void test_address_text() {
    static const struct {
        uint32_t address;
        const char *expected;
    } cases[] = {
        {0x7f000001u, "127.0.0.1"},
        {0xc0a8010au, "192.168.1.10"},
        {0, "0.0.0.0"},  // the record of no client
    };
    for (const auto &c : cases) {
        sockaddr_in a = {};
        a.sin_addr.s_addr = htonl(c.address);
        char out[20];
        platform_address_text(&a, out, sizeof out);
        CHECK_STR(out, c.expected, c.expected);
    }
}

static void test_folders_and_delete() {
    std::string folder = work_path("made");
    CHECK(platform_mkdir(folder.c_str()) == 0);
    DWORD attributes = GetFileAttributesW(wide_of(folder).c_str());
    CHECK(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
    // The folder was made a moment ago, so a second call has to fail with EEXIST and not report
    // success.
    CHECK(platform_mkdir(folder.c_str()) == -1);
    CHECK(errno == EEXIST);
    CHECK(platform_mkdir(work_path("bad\xff").c_str()) == -1);

    // Files only: an empty folder stays.
    CHECK(platform_remove(folder.c_str()) == -1);
    CHECK(GetFileAttributesW(wide_of(folder).c_str()) != INVALID_FILE_ATTRIBUTES);
    std::string file = work_path("made\\gone.txt");
    write_file(file, "x");
    CHECK(platform_remove(work_path("made/gone.txt").c_str()) == 0);
    CHECK(GetFileAttributesW(wide_of(file).c_str()) == INVALID_FILE_ATTRIBUTES);
    // The file was removed just above through a path with a forward slash, so removing it again
    // has to fail with ENOENT. This failure also supplies the error that the text checks below
    // look at.
    CHECK(platform_remove(file.c_str()) == -1);
    CHECK(errno == ENOENT);
    // The Win32 text while errno is untouched, the runtime's once it changes.
    std::string win32_text = platform_error_text();
    CHECK(!win32_text.empty());
    errno = EINVAL;
    CHECK_STR(platform_error_text(), strerror(EINVAL), "errno set after the failure");
}

// The folder handles that writes walk with: a plain way is taken, a file,
// a missing name or a dot name on the way is refused, changes land in the
// held folder, and a link (where Wine can make one) is refused on the way.
static void test_folder_handles() {
    make_folder(work_path("fh"));
    make_folder(work_path("fh\\a"));
    make_folder(work_path("fh\\a\\b"));
    write_file(work_path("fh\\plain.txt"), "p");
    qv_folder *served = platform_folder_open(work_path("fh").c_str());
    CHECK(served != nullptr);
    if (!served) return;
    // An error of 0 means that the folder opens. The empty path opens the served folder itself,
    // and "a/../a" is refused with EACCES although it would lead back to a folder that opens on
    // its own.
    static const struct {
        const char *relative;
        int error;
    } cases[] = {
        {"a/b", 0},         {"a", 0}, {"", 0}, {"plain.txt", ENOTDIR}, {"missing/x", ENOENT},
        {"a/../a", EACCES},
    };
    for (const auto &c : cases) {
        errno = 0;
        qv_folder *folder = platform_folder_open_below(served, c.relative);
        // Saved at once, before building the strings for the check can change errno.
        int error = errno;
        // Success is shown as "0" and failure as its errno, so one comparison covers both the
        // handle and the reason for a refusal.
        CHECK_STR(folder ? "0" : std::to_string(error), std::to_string(c.error), c.relative);
        // Runs for the refused cases too, so the close function has to accept a null handle.
        platform_folder_close(folder);
    }
    qv_folder *b = platform_folder_open_below(served, "a/b");
    CHECK(b != nullptr);
    if (!b) return;
    FILE *made = platform_folder_create_file(b, "new.txt");
    CHECK(made != nullptr);
    if (made) fclose(made);
    // Creating never opens an existing file: the second call with the same name fails with EEXIST.
    CHECK(platform_folder_create_file(b, "new.txt") == nullptr);
    CHECK(errno == EEXIST);
    CHECK(platform_folder_entry_kind(b, "new.txt") == ENTRY_FILE);
    CHECK(platform_folder_mkdir(b, "sub") == 0);
    CHECK(platform_folder_entry_kind(b, "sub") == ENTRY_FOLDER);
    CHECK(platform_folder_move(b, "new.txt", b, "moved.txt", 0) == 0);
    // Checked by the full path and without the handle, which shows that the handle really stands
    // for fh\a\b and that the file landed there.
    CHECK(GetFileAttributesW(wide_of(work_path("fh\\a\\b\\moved.txt")).c_str()) !=
          INVALID_FILE_ATTRIBUTES);
    CHECK(platform_folder_remove(b, "moved.txt", 0) == 0);
    CHECK(platform_folder_remove(b, "sub", 1) == 0);
    // An entry kind of 0 means that no entry has this name, so it also confirms the removal just
    // above.
    CHECK(platform_folder_entry_kind(b, "sub") == 0);
    platform_folder_close(b);
    // A folder link (where the system lets this user make one) on the way.
    std::wstring link = wide_of(work_path("fh\\link"));
    // Making a link can fail for lack of rights, and then this part is passed over without a
    // failure. platform_is_link has to agree as well before the refusals are checked.
    if (CreateSymbolicLinkW(link.c_str(), wide_of(work_path("fh\\a")).c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY) &&
        platform_is_link(work_path("fh\\link").c_str())) {
        errno = 0;
        CHECK(platform_folder_open_below(served, "link/b") == nullptr);
        CHECK(errno == ELOOP);
        CHECK(platform_folder_entry_kind(served, "link") == ENTRY_LINK);
        // Removing the link must take only the link; the lookup after it shows that the folder it
        // pointed to still has its contents.
        CHECK(platform_folder_remove(served, "link", 0) == 0);
        CHECK(GetFileAttributesW(wide_of(work_path("fh\\a\\b")).c_str()) !=
              INVALID_FILE_ATTRIBUTES);
    }
    platform_folder_close(served);
}

// Copies each name into a string before asking for the next one, so the list does not depend on
// the scan's own storage. Whether the scan opened comes back through opened, because an empty list
// alone would not say.
static std::vector<std::string> scan_names(const std::string &path, int *opened) {
    std::vector<std::string> names;
    dir_scan *scan = open_dir_scan(path.c_str());
    *opened = scan != nullptr;
    if (!scan) return names;
    while (const char *name = next_dir_entry(scan)) names.push_back(name);
    CHECK(next_dir_entry(scan) == nullptr);  // stays at the end
    close_dir_scan(scan);
    return names;
}

static bool contains(const std::vector<std::string> &names, const char *name) {
    for (const auto &n : names)
        if (n == name) return true;
    return false;
}

static void test_dir_scan() {
    std::string folder = work_path("scan");
    make_folder(folder);
    write_file(folder + "\\one.txt", "1");
    write_file(folder + "\\caf\xc3\xa9", "2");
    make_folder(folder + "\\.git");
    make_folder(folder + "\\sub");

    // One folder in four spellings: a closing separator of either kind, or two of them, must not
    // change what the scan lists.
    static const char *const forms[] = {"scan", "scan\\", "scan/", "scan//"};
    for (const char *form : forms) {
        int opened = 0;
        std::vector<std::string> names = scan_names(work_path(form), &opened);
        CHECK(opened);
        // Four entries were made, and "." and ".." are listed too, which gives 6. Together with
        // the six lookups below, the count rules out extra and repeated names.
        CHECK(names.size() == 6);
        for (const char *want : {".", "..", "one.txt", "caf\xc3\xa9", ".git", "sub"}) {
            if (!contains(names, want)) {
                test_failures++;
                printf("  scan of %s lacks %s\n", form, want);
            }
        }
    }
    static const char *const refused[] = {"scan\\one.txt", "scan\xff", "absent"};
    for (const char *name : refused) {
        // Starts as 1 so that a refused folder passes only if scan_names really sets it to 0.
        int opened = 1;
        scan_names(work_path(name), &opened);
        if (opened) {
            test_failures++;
            printf("  open_dir_scan(%s) succeeded\n", name);
        }
    }
    // Cleared so that the error code checked below must come from the call with a null path.
    SetLastError(0);
    CHECK(open_dir_scan(nullptr) == nullptr);
    CHECK(GetLastError() == ERROR_BAD_ARGUMENTS);

    int opened = 0;
    make_folder(folder + "\\empty");
    std::vector<std::string> names = scan_names(folder + "\\empty", &opened);
    CHECK(opened && names.size() == 2);
}

// ---------------------------------------------------------------- sockets

static SOCKET listen_on_loopback(int *port) {
    // Port 0 lets the system pick a free port, and getsockname reads back which one, so tests do
    // not clash over fixed numbers. The port pointer may be null when the caller needs only the
    // socket, which the caller then closes.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001u);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(s, 5);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    if (port) *port = ntohs(a.sin_port);
    return s;
}

static SOCKET connect_to(int port) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001u);
    a.sin_port = htons((u_short)port);
    // The system completes the connection from the listener's backlog, so this returns although no
    // test thread calls accept. The result is not checked: a failed connect shows up later, when
    // the socket is used.
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return c;
}

static void test_wait_sockets() {
    int port = 0;
    SOCKET listener = listen_on_loopback(&port);
    // The ready flag starts as 1, so a quiet wait has to clear it and not just leave it alone.
    socket_wait_item item = {listener, 1};
    DWORD start = GetTickCount();
    CHECK(wait_listen_sockets(&item, 1) == 0);
    DWORD waited = GetTickCount() - start;
    // A quiet wait has to block for a while rather than return at once, but not for long. The
    // bounds are wide because GetTickCount moves in steps of several milliseconds.
    CHECK(waited >= 150 && waited < 2000);
    CHECK(item.readable == 0);

    SOCKET client = connect_to(port);
    CHECK(wait_listen_sockets(&item, 1) == 1);
    CHECK(item.readable == 1);

    // Only the first 64 are watched: a ready 65th is not seen.
    std::vector<socket_wait_item> items;
    // Sixty-four quiet listeners come first and the ready one goes to index 64. The swap further
    // down brings it to index 0, where the same call has to report it.
    for (int i = 0; i < 64; i++) items.push_back({listen_on_loopback(nullptr), 1});
    items.push_back({listener, 1});
    CHECK(wait_sockets((int)items.size(), items.data()) == 0);
    CHECK(items[64].readable == 0);
    // With the ready one among the first 64 it is seen, and only it.
    std::swap(items[0], items[64]);
    CHECK(wait_sockets((int)items.size(), items.data()) == 1);
    CHECK(items[0].readable == 1);
    int others = 0;
    for (size_t i = 1; i < items.size(); i++) others += items[i].readable;
    CHECK(others == 0);

    // The ready listener is one of the items, so this loop closes it too.
    for (auto &it : items) closesocket(it.sock);
    closesocket(client);

    start = GetTickCount();
    // Winsock's select fails at once when it is given no sockets, so the wait has to pass the time
    // in another way; otherwise a loop around it would spin.
    CHECK(wait_sockets(0, nullptr) == 0);
    CHECK(GetTickCount() - start >= 150);
}

// ---------------------------------------------------------------- threads

struct waiter_group {
    qv_mutex lock;
    qv_cond cond;
    // Atomic because half of the broadcast test sets it without holding the lock.
    std::atomic<int> go{0};
    std::atomic<int> inside{0};  // threads that have entered their wait loop
    // Raised as the last use of the group and after the lock is released. Once it reaches the
    // number of threads, the lock, the condition and the group itself can go away.
    std::atomic<int> done{0};
};

static void wait_for_go(void *p) {
    waiter_group *g = static_cast<waiter_group *>(p);
    qv_mutex_lock(&g->lock);
    g->inside++;
    while (!g->go.load()) qv_cond_wait(&g->cond, &g->lock);
    qv_mutex_unlock(&g->lock);
    g->done++;
}

// Polls every millisecond until the value reaches the wanted number or the time is up. It suits
// counters that only grow, since a value above the wanted one also counts as reached.
static bool wait_until(std::atomic<int> &value, int wanted, DWORD ms) {
    DWORD start = GetTickCount();
    while (value.load() < wanted) {
        if (GetTickCount() - start > ms) return false;
        Sleep(1);
    }
    return true;
}

static void test_broadcast_wakes_all() {
    // With the lock held (the usual way) and without it (the engine's stop).
    for (int locked = 0; locked < 2; locked++) {
        for (int round = 0; round < 50; round++) {
            waiter_group g;
            CHECK(qv_mutex_create(&g.lock) == 0);
            CHECK(qv_cond_create(&g.cond) == 0);
            const int n = 8;
            for (int i = 0; i < n; i++) CHECK(qv_start_thread(wait_for_go, &g) == 0);
            // Half the rounds broadcast at once, while threads are still on
            // their way into the wait.
            if (round % 2) wait_until(g.inside, n, 5000);
            if (locked) qv_mutex_lock(&g.lock);
            // Set before the broadcast: a thread that woke and still saw 0 would go back into its
            // wait with no further wake-up to come.
            g.go.store(1);
            qv_cond_broadcast(&g.cond);
            if (locked) qv_mutex_unlock(&g.lock);
            if (!wait_until(g.done, n, 10000)) {
                test_failures++;
                printf("  broadcast (locked %d, round %d) woke %d of %d\n", locked, round,
                       g.done.load(), n);
                return;  // the stuck threads still use g
            }
            qv_cond_destroy(&g.cond);
            qv_mutex_destroy(&g.lock);
        }
    }
}

struct item_pool {
    qv_mutex lock;
    qv_cond cond;
    int items = 0;  // guarded by lock
    int quit = 0;   // guarded by lock
    // Atomic because the test polls it without taking the lock.
    std::atomic<int> taken{0};
    std::atomic<int> ended{0};
};

static void take_items(void *p) {
    item_pool *pool = static_cast<item_pool *>(p);
    qv_mutex_lock(&pool->lock);
    for (;;) {
        while (pool->items == 0 && !pool->quit) qv_cond_wait(&pool->cond, &pool->lock);
        // Leaves only when no items remain, so a quit that comes while items are waiting still
        // lets the takers empty the pool first.
        if (pool->items == 0) break;
        pool->items--;
        pool->taken++;
        // Let the others at the lock, as a worker does while it serves.
        qv_mutex_unlock(&pool->lock);
        qv_mutex_lock(&pool->lock);
    }
    qv_mutex_unlock(&pool->lock);
    pool->ended++;
}

static void test_signals_are_not_lost() {
    // Bursts of puts, one signal each, into a pool of takers that are on
    // their way back into the wait; no further wake-up comes, so a signal
    // folded into another leaves an item and every taker waiting.
    item_pool pool;
    qv_mutex_create(&pool.lock);
    qv_cond_create(&pool.cond);
    const int takers = 8;
    for (int i = 0; i < takers; i++) qv_start_thread(take_items, &pool);
    int total = 0;
    for (int round = 0; round < 3000; round++) {
        // The burst runs through 1 to 8 and starts again: round 0 puts 1 item, round 7 puts 8,
        // round 8 puts 1. It never exceeds the number of takers.
        int burst = 1 + round % takers;
        for (int i = 0; i < burst; i++) {
            qv_mutex_lock(&pool.lock);
            pool.items++;
            qv_cond_signal(&pool.cond);
            qv_mutex_unlock(&pool.lock);
        }
        total += burst;
        // taken is never reset, so it is compared with the running total, which is 36 after the
        // first eight rounds. Waiting here before the next burst keeps later signals from hiding a
        // lost one.
        if (!wait_until(pool.taken, total, 5000)) {
            test_failures++;
            printf("  round %d: %d of %d items taken\n", round, pool.taken.load(), total);
            return;  // the takers still use the pool
        }
    }
    // quit is changed under the lock, so a taker cannot read the old value and then start to wait
    // after the broadcast has passed.
    qv_mutex_lock(&pool.lock);
    pool.quit = 1;
    qv_cond_broadcast(&pool.cond);
    qv_mutex_unlock(&pool.lock);
    CHECK(wait_until(pool.ended, takers, 5000));
    qv_cond_destroy(&pool.cond);
    qv_mutex_destroy(&pool.lock);
}

// Waits without a loop around a condition, unlike wait_for_go, so done counts single returns from
// the wait, which is what the test has to see.
static void wait_once(void *p) {
    waiter_group *g = static_cast<waiter_group *>(p);
    qv_mutex_lock(&g->lock);
    qv_cond_wait(&g->cond, &g->lock);
    qv_mutex_unlock(&g->lock);
    g->done++;
}

static void test_signal_without_waiter() {
    // A signal that finds nobody lets the next wait return at once.
    waiter_group g;
    qv_mutex_create(&g.lock);
    qv_cond_create(&g.cond);
    qv_cond_signal(&g.cond);
    qv_start_thread(wait_once, &g);
    CHECK(wait_until(g.done, 1, 5000));
    // Only once: the wait after it blocks until a signal comes.
    qv_start_thread(wait_once, &g);
    // Gives the second thread time to start and return wrongly. done staying at 1 shows that the
    // early signal was used up by the first wait.
    Sleep(300);
    CHECK(g.done.load() == 1);
    qv_mutex_lock(&g.lock);
    qv_cond_signal(&g.cond);
    qv_mutex_unlock(&g.lock);
    CHECK(wait_until(g.done, 2, 5000));
    qv_cond_destroy(&g.cond);
    qv_mutex_destroy(&g.lock);
}

// ---------------------------------------------------------------- libraries

static void test_libraries() {
    // Needs a system on which this library cannot be found; the point is that the failure gives
    // null and a readable text. kernel32.dll below is present in every Windows process.
    CHECK(platform_load_library("ssleay32.dll") == nullptr);
    CHECK(strlen(platform_error_text()) > 0);
    void *kernel = platform_load_library("kernel32.dll");
    CHECK(kernel != nullptr);
    CHECK(platform_find_symbol(kernel, "GetTickCount") != nullptr);
    CHECK(platform_find_symbol(kernel, "no_such_entry_point") == nullptr);
}

// The nonce key's bytes: from the system's generator, all of them, and
// different each time (a fixed or short fill would pass for random).
static void test_random_bytes() {
    unsigned char a[4096], b[4096];
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    CHECK(platform_random_bytes(a, sizeof a) == 0);
    CHECK(platform_random_bytes(b, sizeof b) == 0);
    CHECK(memcmp(a, b, sizeof a) != 0);
    int zeros = 0;
    for (unsigned char c : a) zeros += c == 0;
    // Random data has about 16 zero bytes in 4096, one in 256. The limit of 64 leaves ample room
    // for chance, while a fill that stopped halfway would leave over 2000.
    CHECK(zeros < 64);
    CHECK(platform_random_bytes(a, 0) == 0);
}

// ---------------------------------------------------------------- start and stop

static int count_own_threads() {
    // A thread snapshot covers the whole system whatever process id is passed, so the loop below
    // keeps only the entries that this process owns.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    // Thread32First fails unless the size of the structure is filled in beforehand.
    entry.dwSize = sizeof entry;
    int count = 0;
    DWORD me = GetCurrentProcessId();
    if (Thread32First(snap, &entry)) {
        do {
            if (entry.th32OwnerProcessID == me) count++;
        } while (Thread32Next(snap, &entry));
    }
    CloseHandle(snap);
    return count;
}

struct load_state {
    // Written before the client threads start and only read by them, so it needs no atomic, unlike
    // the counters that change while they run.
    int port;
    std::atomic<int> stop{0};
    std::atomic<int> answered{0};
    std::atomic<int> finished{0};
};

static void send_requests(void *p) {
    load_state *load = static_cast<load_state *>(p);
    while (!load->stop.load()) {
        SOCKET s = connect_to(load->port);
        // Limits recv to two seconds, so a client whose request is never answered still gets back
        // to the stop flag.
        DWORD t = 2000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&t), sizeof t);
        const char request[] = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
        // The size less one leaves out the terminating zero, which is not part of the request.
        send(s, request, (int)sizeof request - 1, 0);
        char buf[512];
        if (recv(s, buf, sizeof buf, 0) > 0) load->answered++;
        closesocket(s);
    }
    // The last use of the shared state: once the test has counted every client here, it can let
    // the structure go.
    load->finished++;
}

static void test_stop_under_load() {
    std::string root = work_path("served");
    make_folder(root);
    write_file(root + "\\a.txt", "served text");
    // Taken before the first server starts. It includes the main and watchdog threads, so only the
    // growth over it counts as threads left behind.
    int baseline = count_own_threads();
    CHECK(baseline > 0);
    for (int cycle = 0; cycle < 15; cycle++) {
        // Port 0 gives each cycle its own free port. Cycles 0, 3, 6, 9 and 12 run 50 workers and
        // the others 6, so both a large and a small pool are stopped.
        const option_pair options[] = {{"document_root", root.c_str()},
                                       {"listening_ports", "127.0.0.1:0"},
                                       {"num_threads", cycle % 3 == 0 ? "50" : "6"},
                                       {nullptr, nullptr}};
        const char *error = nullptr;
        server_context *server = qv_start_server(nullptr, nullptr, options, &error);
        if (!server) {
            test_failures++;
            printf("  start failed: %s\n", error ? error : "?");
            return;
        }
        load_state load;
        load.port = qv_get_listening_port(server);
        const int clients = 4;
        for (int i = 0; i < clients; i++) qv_start_thread(send_requests, &load);
        // Even cycles stop the server after 50 ms, while it may hardly have begun to serve, and
        // odd ones after 300 ms under steady load.
        Sleep(cycle % 2 ? 300 : 50);
        DWORD start = GetTickCount();
        qv_stop_server(server);  // returns only when every worker has ended
        DWORD took = GetTickCount() - start;
        if (took > 10000) {
            test_failures++;
            printf("  cycle %d: stop took %lu ms\n", cycle, (unsigned long)took);
        }
        // The clients are told to stop only after the server is gone, so new connections keep
        // coming during the whole stop.
        load.stop.store(1);
        CHECK(wait_until(load.finished, clients, 10000));
        // Cycle 1 is the first with the longer run, and the check shows that the load was real and
        // requests were answered.
        if (cycle == 1) CHECK(load.answered.load() > 0);
    }
    // Detached threads leave the process shortly after they return.
    DWORD start = GetTickCount();
    int now = count_own_threads();
    while (now > baseline && GetTickCount() - start < 5000) {
        Sleep(20);
        now = count_own_threads();
    }
    if (now > baseline) {
        test_failures++;
        printf("  %d threads left behind\n", now - baseline);
    }
}

// ---------------------------------------------------------------- live reload

struct watch_reports {
    std::vector<std::string> paths;
    // Counts callbacks that carry no path, so that collect_change never builds a string from a
    // null pointer.
    int lost = 0;
};

static void collect_change(void *data, const char *relative_path, int) {
    watch_reports *r = static_cast<watch_reports *>(data);
    if (relative_path)
        r->paths.push_back(relative_path);
    else
        r->lost++;
}

// Passed to the watch to leave folders out: nonzero means skip, so .git is not watched.
static int skip_dot_names(void *, const char *name) { return name[0] == '.'; }

static bool has_report(const watch_reports &r, const char *path) {
    for (const auto &p : r.paths) {
        if (p == path) return true;
    }
    return false;
}

// Waits up to two seconds for `path` (or, with null, collects for a second).
static watch_reports wait_reports(folder_watch *w, const char *path) {
    watch_reports r;
    DWORD start = GetTickCount();
    // Without a path there is nothing to stop at early, so the full second is spent collecting;
    // this is how the test shows that something was not reported.
    DWORD limit = path ? 2000 : 1000;
    while (GetTickCount() - start < limit) {
        // Waits in slices of 50 ms so that the limit and the wanted path are checked between them.
        // A negative result ends the collecting early with what has come so far.
        if (platform_watch_wait(w, 50, collect_change, &r) < 0) break;
        if (path && has_report(r, path)) break;
    }
    return r;
}

static void test_folder_watch() {
    std::string root = work_path("watched");
    make_folder(root);
    make_folder(root + "\\sub");
    make_folder(root + "\\sub\\deeper");
    make_folder(root + "\\.git");
    int result = 1;
    folder_watch *w = platform_watch_open(root.c_str(), skip_dot_names, nullptr, 0, &result);
    CHECK(w != nullptr);
    CHECK(result == WATCH_QUIET);
    if (!w) return;
    write_file(root + "\\top.txt", "a");
    // Reports carry the path relative to the watched root, with forward slashes, as the checks on
    // the deeper files show.
    CHECK(has_report(wait_reports(w, "top.txt"), "top.txt"));
    write_file(root + "\\sub\\a.html", "a");
    CHECK(has_report(wait_reports(w, "sub/a.html"), "sub/a.html"));
    write_file(root + "\\sub\\deeper\\z.html", "a");
    CHECK(has_report(wait_reports(w, "sub/deeper/z.html"), "sub/deeper/z.html"));
    // A folder made now is watched with the rest, names in UTF-8.
    make_folder(root + "\\fresh");
    make_folder(root + "\\fresh\\d\xc3\xa9j\xc3\xa0");
    // Gives the watch time to reach the new folders before a file is written there. The result is
    // not checked; only the report of the file itself counts.
    wait_reports(w, "fresh/d\xc3\xa9j\xc3\xa0");
    write_file(root + "\\fresh\\d\xc3\xa9j\xc3\xa0\\b.css", "b");
    CHECK(has_report(wait_reports(w, "fresh/d\xc3\xa9j\xc3\xa0/b.css"),
                     "fresh/d\xc3\xa9j\xc3\xa0/b.css"));
    // Nothing under a skipped folder.
    write_file(root + "\\.git\\HEAD", "ref");
    watch_reports quiet = wait_reports(w, nullptr);
    for (const auto &p : quiet.paths) {
        if (p.find(".git") != std::string::npos) {
            test_failures++;
            printf("  reported %s\n", p.c_str());
        }
    }
    platform_watch_close(w);
    CHECK(platform_watch_open((root + "\\missing").c_str(), nullptr, nullptr, 0, &result) ==
          nullptr);
    CHECK(result == WATCH_UNAVAILABLE);
}

static void test_change_stamp() {
    std::string root = work_path("stamped");
    make_folder(root);
    write_file(root + "\\f.txt", "12345");
    dir_scan *scan = open_dir_scan(root.c_str());
    CHECK(scan != nullptr);
    if (!scan) return;
    change_stamp stamp = {};
    // The stamp takes the open scan as well as the entry's name and its full path, so the scan is
    // closed only after it.
    CHECK(platform_change_stamp(scan, "f.txt", (root + "\\f.txt").c_str(), &stamp) == 1);
    CHECK(stamp.size == 5);
    CHECK(stamp.is_directory == 0);
    // Nanoseconds since 1970, near now.
    int64_t now_ns = (int64_t)time(nullptr) * 1000000000LL;
    // A day on either side is generous, yet a value in seconds or in 100-nanosecond ticks would
    // fall far outside.
    CHECK(stamp.modified_ns > now_ns - 86400LL * 1000000000LL);
    CHECK(stamp.modified_ns < now_ns + 86400LL * 1000000000LL);
    close_dir_scan(scan);
}

static void test_wait_many_sockets() {
    int port = 0;
    SOCKET listener = listen_on_loopback(&port);
    std::vector<socket_wait_item> items;
    // Ninety-nine quiet listeners and the real one make a hundred, with the one that gets a
    // connection last, at index 99.
    for (int i = 0; i < 99; i++) items.push_back({listen_on_loopback(nullptr), 1});
    items.push_back({listener, 1});
    DWORD start = GetTickCount();
    CHECK(platform_wait_sockets(items.data(), (int)items.size(), 100) == 0);
    // Only half of the 100 ms is demanded, which allows for the coarse steps of the clock and the
    // timers.
    CHECK(GetTickCount() - start >= 50);
    SOCKET client = connect_to(port);
    // The hundredth socket is seen: beyond the 64 of a plain set.
    CHECK(platform_wait_sockets(items.data(), (int)items.size(), 2000) == 1);
    CHECK(items[99].readable == 1);
    CHECK(items[0].readable == 0);
    for (auto &it : items) closesocket(it.sock);
    closesocket(client);
}

// Returns everything received by the time the text appears, the peer closes or the time runs out,
// so the caller has to search the result to know which it was. Bytes that arrive together with the
// text are returned too and are not seen by the next call.
static std::string read_stream_until(SOCKET s, const char *text, DWORD ms) {
    std::string got;
    DWORD start = GetTickCount();
    // Searches all that was collected and not just the last piece, so a text split over two reads
    // is still found.
    while (got.find(text) == std::string::npos && GetTickCount() - start < ms) {
        socket_wait_item item = {s, 0};
        if (platform_wait_sockets(&item, 1, 50) <= 0) continue;
        char buf[4096];
        int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

static void test_live_reload_stream() {
    std::string root = work_path("reloaded");
    make_folder(root);
    const option_pair options[] = {{"document_root", root.c_str()},
                                   {"listening_ports", "127.0.0.1:0"},
                                   {"live_reload", "on"},
                                   {"num_threads", "2"},
                                   {nullptr, nullptr}};
    const char *error = nullptr;
    server_context *server = qv_start_server(nullptr, nullptr, options, &error);
    CHECK(server != nullptr);
    if (!server) return;
    std::vector<SOCKET> streams;
    // More streams than workers: each is handed over.
    for (int i = 0; i < 6; i++) {
        SOCKET c = connect_to(qv_get_listening_port(server));
        const char request[] = "GET /qorvextestingserver-events HTTP/1.1\r\nHost: x\r\n\r\n";
        send(c, request, (int)sizeof request - 1, 0);
        // Reading goes on to the hello event, so the response headers are in the same text and the
        // content type can be looked for there. With 2 workers and 6 streams, a worker that stayed
        // with its stream would leave the third without a hello.
        CHECK(read_stream_until(c, "event: hello", 5000).find("text/event-stream") !=
              std::string::npos);
        streams.push_back(c);
    }
    Sleep(200);
    make_folder(root + "\\sub");
    // The new folder needs time to be watched before the page is written into it.
    Sleep(300);
    write_file(root + "\\sub\\page.html", "<body></body>");
    for (SOCKET c : streams) {
        std::string got = read_stream_until(c, "page.html", 5000);
        // The event has to name the page as a quoted path from the site root, not just contain its
        // file name.
        if (got.find("\"/sub/page.html\"") == std::string::npos) {
            test_failures++;
            printf("  stream got [%s]\n", got.c_str());
        }
    }
    DWORD start = GetTickCount();
    qv_stop_server(server);
    DWORD took = GetTickCount() - start;
    // The streams are still open at this point, so a stop that waited for the clients to leave
    // would go past this limit.
    if (took > 2000) {
        test_failures++;
        printf("  stop took %lu ms\n", (unsigned long)took);
    }
    for (SOCKET c : streams) {
        // The word is not expected, so this reads until the server's close is seen or two seconds
        // pass. Any byte after the page event, for example a second report, fails the check.
        std::string rest = read_stream_until(c, "never", 2000);
        CHECK(rest.empty());
        closesocket(c);
    }
}

// ---------------------------------------------------------------- main

int main(int argc, char **argv) {
    static const struct {
        const char *name;
        void (*run)();
    } tests[] = {
        {"normalize_separators", test_normalize_separators},
        {"safe_last_char", test_safe_last_char},
        {"convert_path", test_convert_path},
        {"file_times", test_file_times},
        {"formatter_cuts_like_posix", test_formatter_cuts_like_posix},
        {"file_status", test_file_status},
        {"short_names", test_short_names},
        {"long_path_is_cut", test_long_path_is_cut},
        {"open_modes", test_open_modes},
        {"replace_and_seek", test_replace_and_seek},
        {"shell_command", test_shell_command},
        {"address_text", test_address_text},
        {"folders_and_delete", test_folders_and_delete},
        {"folder_handles", test_folder_handles},
        {"dir_scan", test_dir_scan},
        {"wait_sockets", test_wait_sockets},
        {"broadcast_wakes_all", test_broadcast_wakes_all},
        {"signals_are_not_lost", test_signals_are_not_lost},
        {"signal_without_waiter", test_signal_without_waiter},
        {"libraries", test_libraries},
        {"random bytes", test_random_bytes},
        {"stop_under_load", test_stop_under_load},
        {"folder_watch", test_folder_watch},
        {"change_stamp", test_change_stamp},
        {"wait_many_sockets", test_wait_many_sockets},
        {"live_reload_stream", test_live_reload_stream},
    };
    // Unbuffered, so the lines printed before a crash or a hang are not lost.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Winsock has to be started before the first socket call, and the tests open sockets of their
    // own besides those of the server.
    platform_socket_startup();
    make_work_dir();
    qv_start_thread(watchdog, nullptr);
    int passed = 0, failed = 0;
    for (const auto &t : tests) {
        // An argument picks one test by its exact name. Each test makes the files it needs, so it
        // can run alone; a name that matches nothing runs no test and ends with 0 passed, 0
        // failed.
        if (argc > 1 && strcmp(argv[1], t.name) != 0) continue;
        current_test = t.name;
        // Tests return nothing, so a test has passed when it leaves the shared failure count as it
        // was.
        int before = test_failures;
        t.run();
        bool ok = test_failures == before;
        printf("[%s] %s\n", ok ? "  OK  " : " FAIL ", t.name);
        (ok ? passed : failed)++;
    }
    std::wstring dir = wide_of(work_dir);
    // remove_tree adds its own separator, so the closing backslash is taken off first.
    if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    remove_tree(dir);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
