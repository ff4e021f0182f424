// The folder watch of the Windows build: one ReadDirectoryChangesW over the
// whole tree, which takes in new folders by itself. The names it reports
// are relative to the root, in UTF-16 with backslashes.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "win_layer.h"

namespace {

const DWORD change_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                            FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                            FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

enum { CHANGE_BUFFER_SIZE = 65536 };

}  // namespace

struct folder_watch {
    HANDLE folder;
    HANDLE done;  // signalled when a read of changes completes
    HANDLE wake;  // signalled by platform_watch_wake
    OVERLAPPED overlapped;
    int reading;
    wchar_t root[WIN_PATH_UNITS];
    watch_skip skip;
    void *skip_data;
    // The system writes the change records here; they are DWORD-aligned.
    alignas(DWORD) char buffer[CHANGE_BUFFER_SIZE];
};

namespace {

int start_read(folder_watch *w) {
    memset(&w->overlapped, 0, sizeof w->overlapped);
    w->overlapped.hEvent = w->done;
    ResetEvent(w->done);
    w->reading = ReadDirectoryChangesW(w->folder, w->buffer, sizeof w->buffer, TRUE, change_filter,
                                       nullptr, &w->overlapped, nullptr) != 0;
    return w->reading;
}

// Lets the read that is under way end, so that its buffer may go.
void end_read(folder_watch *w) {
    if (!w->reading) return;
    CancelIoEx(w->folder, &w->overlapped);
    DWORD bytes;
    GetOverlappedResult(w->folder, &w->overlapped, &bytes, TRUE);
    w->reading = 0;
}

// A name whose folder or itself is skipped, or that the system marks hidden.
int is_left_out(const folder_watch *w, const wchar_t *name, int units, char *relative) {
    for (char *p = relative, *start = relative;; p++) {
        if (*p == '/' || *p == 0) {
            char kept = *p;
            *p = 0;
            int skipped = w->skip && start[0] && w->skip(w->skip_data, start);
            *p = kept;
            if (skipped) return 1;
            if (kept == 0) break;
            start = p + 1;
        }
    }
    wchar_t full[WIN_PATH_UNITS];
    size_t root_units = wcslen(w->root);
    if (root_units + 1 + (size_t)units + 1 > WIN_PATH_UNITS) return 0;
    memcpy(full, w->root, root_units * sizeof(wchar_t));
    full[root_units] = L'\\';
    memcpy(full + root_units + 1, name, (size_t)units * sizeof(wchar_t));
    full[root_units + 1 + units] = 0;
    DWORD attributes = GetFileAttributesW(full);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
}

void report_records(folder_watch *w, DWORD bytes, watch_report report, void *data) {
    for (DWORD at = 0; at < bytes;) {
        const FILE_NOTIFY_INFORMATION *record =
            reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(w->buffer + at);
        int units = (int)(record->FileNameLength / sizeof(wchar_t));
        char relative[WIN_PATH_UNITS * 3];
        int n = WideCharToMultiByte(CP_UTF8, 0, record->FileName, units, relative,
                                    (int)sizeof relative - 1, nullptr, nullptr);
        if (n > 0) {
            relative[n] = 0;
            for (char *p = relative; *p; p++) {
                if (*p == '\\') *p = '/';
            }
            // Windows tells no closed write; a rename into place is settled.
            int change =
                record->Action == FILE_ACTION_RENAMED_NEW_NAME ? CHANGE_SETTLED : CHANGE_WRITING;
            if (!is_left_out(w, record->FileName, units, relative)) report(data, relative, change);
        }
        if (record->NextEntryOffset == 0) break;
        at += record->NextEntryOffset;
    }
}

// Wine's form of the call watches a folder below the root only once that
// folder has been listed; listing the tree once at the start makes the
// watch whole there, and costs Windows itself one walk.
void list_tree(const folder_watch *w) {
    std::vector<std::wstring> folders(1, std::wstring(w->root));
    for (size_t next = 0; next < folders.size(); next++) {
        std::wstring pattern = folders[next] + L"\\*";
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(pattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            const wchar_t *name = data.cFileName;
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || wcscmp(name, L".") == 0 ||
                wcscmp(name, L"..") == 0)
                continue;
            char utf8[WIN_PATH_UNITS * 3];
            if (WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr) <= 0)
                continue;
            if (w->skip && w->skip(w->skip_data, utf8)) continue;
            folders.push_back(folders[next] + L"\\" + name);
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
}

}  // namespace

folder_watch *platform_watch_open(const char *root, watch_skip skip, void *skip_data, int,
                                  int *result) {
    *result = WATCH_UNAVAILABLE;
    folder_watch *w = static_cast<folder_watch *>(calloc(1, sizeof(folder_watch)));
    if (!w) return nullptr;
    w->skip = skip;
    w->skip_data = skip_data;
    if (!convert_path_utf16(root, w->root)) {
        free(w);
        return nullptr;
    }
    size_t n = wcslen(w->root);
    while (n > 3 && w->root[n - 1] == L'\\') w->root[--n] = 0;
    w->folder = CreateFileW(
        w->root, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    w->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (w->folder == INVALID_HANDLE_VALUE || !w->done || !w->wake || !start_read(w)) {
        platform_watch_close(w);
        return nullptr;
    }
    list_tree(w);
    *result = WATCH_QUIET;
    return w;
}

int platform_watch_wait(folder_watch *w, int milliseconds, watch_report report, void *data) {
    if (!w->reading && !start_read(w)) return WATCH_UNAVAILABLE;
    HANDLE waits[2] = {w->done, w->wake};
    DWORD limit = milliseconds < 0 ? INFINITE : (DWORD)milliseconds;
    if (WaitForMultipleObjects(2, waits, FALSE, limit) != WAIT_OBJECT_0) return WATCH_QUIET;
    DWORD bytes = 0;
    BOOL read = GetOverlappedResult(w->folder, &w->overlapped, &bytes, FALSE);
    w->reading = 0;
    if (!read && GetLastError() != ERROR_NOTIFY_ENUM_DIR) return WATCH_UNAVAILABLE;
    // No records means more changes came than the buffer holds.
    if (!read || bytes == 0)
        report(data, nullptr, CHANGE_WRITING);
    else
        report_records(w, bytes, report, data);
    start_read(w);
    return WATCH_REPORTED;
}

void platform_watch_wake(folder_watch *w) { SetEvent(w->wake); }

void platform_watch_close(folder_watch *w) {
    if (!w) return;
    if (w->folder != INVALID_HANDLE_VALUE && w->folder) {
        end_read(w);
        CloseHandle(w->folder);
    }
    if (w->done) CloseHandle(w->done);
    if (w->wake) CloseHandle(w->wake);
    free(w);
}
