// File status, opening, folders and folder scans through the wide-character
// Win32 calls, and the texts of their errors.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "win_layer.h"

// ---------------------------------------------------------------- errors

namespace {
// The engine asks for the text of the last error after both kinds of call:
// Win32 ones report through GetLastError, the runtime's file streams through
// errno. A Win32 failure also sets errno, so callers that test errno work;
// its own text is used as long as errno still holds what it set.
struct win32_failure {
    DWORD code;
    int errno_value;
    int recorded;
};
thread_local win32_failure last_failure;
thread_local char error_text[512];
}  // namespace

static int errno_from_win32(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_MOD_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_CURRENT_DIRECTORY:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_BAD_ARGUMENTS:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        default:
            return EIO;
    }
}

void note_win32_error(DWORD code) {
    SetLastError(code);
    last_failure.code = code;
    last_failure.errno_value = errno_from_win32(code);
    last_failure.recorded = 1;
    errno = last_failure.errno_value;
}

void note_win32_failure(void) { note_win32_error(GetLastError()); }

static const char *win32_error_text(DWORD code) {
    wchar_t wide[256];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), wide, 256, nullptr);
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' ')) n--;
    if (n == 0) {
        snprintf(error_text, sizeof error_text, "system error %lu", (unsigned long)code);
        return error_text;
    }
    wide[n] = 0;
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, error_text, sizeof error_text, nullptr,
                            nullptr) <= 0)
        snprintf(error_text, sizeof error_text, "system error %lu", (unsigned long)code);
    return error_text;
}

const char *platform_error_text(void) {
    if (last_failure.recorded && errno == last_failure.errno_value)
        return win32_error_text(last_failure.code);
    return strerror(errno);
}

// ---------------------------------------------------------------- files

int platform_file_status(const char *path, file_info *info) {
    memset(info, 0, sizeof *info);  // a missing file is all zeros
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(path, wide)) {
        note_win32_error(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
        note_win32_failure();
        return 0;
    }
    info->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info->is_hidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    info->size = (int64_t)(((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow);
    info->modified = unix_time_of(data.ftLastWriteTime);
    info->modified_ns = nanoseconds_of(data.ftLastWriteTime);
    if (!info->is_directory) {
        // The name that reached the system is the cut copy; both it and the
        // name asked for must end safely.
        char sent[WIN_PATH_UNITS];
        copy_normalized_path(path, sent);
        if (!has_safe_last_char(path) || !has_safe_last_char(sent)) {
            memset(info, 0, sizeof *info);
            note_win32_error(ERROR_FILE_NOT_FOUND);
            return 0;
        }
    }
    return 1;
}

namespace {

// _wfopen of the runtime does not know "x"; exclusive creation is made with
// _wopen and the stream put on top.
FILE *open_exclusive(const wchar_t *path, const char *mode, const wchar_t *wide_mode) {
    int flags = _O_CREAT | _O_EXCL | _O_TRUNC | _O_NOINHERIT;
    flags |= strchr(mode, '+') ? _O_RDWR : _O_WRONLY;
    flags |= strchr(mode, 't') ? _O_TEXT : _O_BINARY;
    int fd = _wopen(path, flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    FILE *stream = _wfdopen(fd, wide_mode);
    if (!stream) {
        int saved = errno;
        _close(fd);
        errno = saved;
    }
    return stream;
}

}  // namespace

FILE *platform_fopen(const char *path, const char *mode) {
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(path, wide)) {
        last_failure.recorded = 0;
        errno = ENOENT;
        return nullptr;
    }
    int exclusive = strchr(mode, 'x') != nullptr;
    wchar_t wide_mode[WIN_MODE_UNITS];
    int n = 0;
    for (const char *m = mode; *m && n < WIN_MODE_UNITS - 1; m++) {
        if (*m != 'x') wide_mode[n++] = (wchar_t)(unsigned char)*m;
    }
    wide_mode[n] = 0;
    last_failure.recorded = 0;
    FILE *stream = exclusive ? open_exclusive(wide, mode, wide_mode) : _wfopen(wide, wide_mode);
    platform_mark_cloexec(stream);
    return stream;
}

namespace {

// Opened only to be asked about: no access right and every sharing mode, so
// that it never stands in a writer's way; folders open too.
HANDLE open_for_query(const char *path) {
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(path, wide)) {
        note_win32_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) note_win32_failure();
    return handle;
}

typedef DWORD(WINAPI *final_path_function)(HANDLE, LPWSTR, DWORD, DWORD);

// Looked up rather than linked, so that the program still starts on systems
// older than the call; those get the full path without links resolved.
final_path_function final_path_call(void) {
    static final_path_function call =
        reinterpret_cast<final_path_function>(reinterpret_cast<void *>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFinalPathNameByHandleW")));
    return call;
}

enum { REAL_PATH_UNITS = 1024 };

// The final path without the "\\?\" that the call puts in front.
const wchar_t *without_long_prefix(wchar_t *path) {
    if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        path[6] = L'\\';
        return path + 6;  // "\\server\share..."
    }
    if (wcsncmp(path, L"\\\\?\\", 4) == 0) return path + 4;
    return path;
}

}  // namespace

int platform_file_identity(const char *path, file_identity *id) {
    HANDLE handle = open_for_query(path);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION data;
    int known = GetFileInformationByHandle(handle, &data) != 0;
    if (!known) note_win32_failure();
    CloseHandle(handle);
    if (!known) return 0;
    id->volume = data.dwVolumeSerialNumber;
    id->index = ((uint64_t)data.nFileIndexHigh << 32) | data.nFileIndexLow;
    return 1;
}

int platform_real_path(const char *path, char *out, size_t size) {
    HANDLE handle = open_for_query(path);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    wchar_t wide[REAL_PATH_UNITS];
    DWORD n = 0;
    if (final_path_call()) n = final_path_call()(handle, wide, REAL_PATH_UNITS, 0);
    CloseHandle(handle);
    if (n == 0 || n >= REAL_PATH_UNITS) {
        wchar_t given[WIN_PATH_UNITS];
        if (!convert_path_utf16(path, given)) return 0;
        n = GetFullPathNameW(given, REAL_PATH_UNITS, wide, nullptr);
        if (n == 0 || n >= REAL_PATH_UNITS) {
            note_win32_error(n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
    }
    const wchar_t *shown = without_long_prefix(wide);
    if (WideCharToMultiByte(CP_UTF8, 0, shown, -1, out, (int)size, nullptr, nullptr) <= 0) {
        note_win32_error(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

int platform_is_link(const char *path) {
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(path, wide)) return 0;
    DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// No handle walk here: each folder on the way is asked for a reparse point
// (a symbolic link or a junction) just before the write.
int platform_folders_are_real(const char *path, size_t from) {
    char prefix[WIN_PATH_UNITS];
    size_t leaf = strlen(path);
    while (leaf > from && !platform_is_separator(path[leaf - 1])) leaf--;
    if (leaf >= sizeof prefix) return -1;
    for (size_t end = from; end < leaf; end++) {
        if (!platform_is_separator(path[end]) || end == from) continue;
        memcpy(prefix, path, end);
        prefix[end] = '\0';
        if (platform_is_link(prefix)) {
            errno = ELOOP;
            return 0;
        }
    }
    return 1;
}

int platform_mkdir(const char *path) {
    // Checked like every other path, so that no folder is made under a name
    // that the status query would then refuse to find.
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(path, wide)) {
        note_win32_error(ERROR_INVALID_NAME);
        return -1;
    }
    if (CreateDirectoryW(wide, nullptr)) return 0;
    note_win32_failure();
    return -1;
}

// A call that takes the path alone, as 0 or -1 with the failure noted; a
// path that does not convert fails with `unusable`.
static int call_on_path(const char *path, DWORD unusable, BOOL(WINAPI *call)(LPCWSTR)) {
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(path, wide)) {
        note_win32_error(unusable);
        return -1;
    }
    if (call(wide)) return 0;
    note_win32_failure();
    return -1;
}

int platform_remove(const char *path) {
    return call_on_path(path, ERROR_FILE_NOT_FOUND, DeleteFileW);
}

void platform_mark_cloexec(FILE *stream) {
    if (!stream) return;
    // Keeps served and uploaded files out of the browser command's process.
    intptr_t handle = _get_osfhandle(_fileno(stream));
    if (handle != -1) SetHandleInformation((HANDLE)handle, HANDLE_FLAG_INHERIT, 0);
}

int platform_seek(FILE *stream, int64_t offset) {
    return _fseeki64(stream, offset, SEEK_SET) == 0 ? 0 : -1;
}

// Here the handle is the stream itself; one thread at a time reads it.
static FILE *stream_of(qv_file *file) { return reinterpret_cast<FILE *>(file); }

qv_file *platform_open_file(const char *path) {
    return reinterpret_cast<qv_file *>(platform_fopen(path, "rb"));
}

long platform_read_file(qv_file *file, int64_t offset, char *into, long room) {
    FILE *stream = stream_of(file);
    if (platform_seek(stream, offset) != 0) return -1;
    size_t got = fread(into, 1, (size_t)room, stream);
    if (got == 0 && ferror(stream)) return -1;
    return (long)got;
}

void platform_close_file(qv_file *file) {
    if (file) fclose(stream_of(file));
}

// The C library's tmpfile() writes into the root of the system drive, which
// a user may not: answers are not spooled here, and a slow reader is held
// to the minimum rate instead.
qv_file *platform_open_spool_file(void) { return nullptr; }

int platform_append_file(qv_file *file, const char *bytes, long length) {
    FILE *stream = stream_of(file);
    if (fseek(stream, 0, SEEK_END) != 0) return -1;
    return fwrite(bytes, 1, (size_t)length, stream) == (size_t)length ? 0 : -1;
}

int platform_replace_file(const char *from, const char *to) {
    wchar_t wide_from[QV_PATH_MAX], wide_to[QV_PATH_MAX];
    if (!MultiByteToWideChar(CP_UTF8, 0, from, -1, wide_from, QV_PATH_MAX) ||
        !MultiByteToWideChar(CP_UTF8, 0, to, -1, wide_to, QV_PATH_MAX)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = EACCES;
    return -1;
}

int platform_move(const char *from, const char *to, int replace) {
    wchar_t wide_from[WIN_PATH_UNITS], wide_to[WIN_PATH_UNITS];
    if (!convert_path_utf16(from, wide_from) || !convert_path_utf16(to, wide_to)) {
        note_win32_error(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead
    // of turning into a copy that could stop half way.
    DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (MoveFileExW(wide_from, wide_to, flags)) return 0;
    note_win32_failure();
    return -1;
}

int platform_remove_folder(const char *path) {
    return call_on_path(path, ERROR_PATH_NOT_FOUND, RemoveDirectoryW);
}

// Links are not followed on Windows: an upload replaces what the name is.
void platform_resolve_link(const char *path, char target[QV_PATH_MAX]) {
    snprintf(target, QV_PATH_MAX, "%s", path);
}

// Windows files carry no POSIX permission bits worth keeping.
void platform_copy_mode(FILE *, const char *) {}

int platform_set_modified(const char *path, int64_t seconds) {
    wchar_t wide[WIN_PATH_UNITS];
    if (!convert_path_utf16(path, wide)) {
        note_win32_error(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    HANDLE file = CreateFileW(wide, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        note_win32_error(GetLastError());
        return -1;
    }
    // 100-nanosecond steps since 1601.
    uint64_t ticks = ((uint64_t)seconds + 11644473600ULL) * 10000000ULL;
    FILETIME when;
    when.dwLowDateTime = (DWORD)ticks;
    when.dwHighDateTime = (DWORD)(ticks >> 32);
    BOOL done = SetFileTime(file, nullptr, nullptr, &when);
    if (!done) note_win32_error(GetLastError());
    CloseHandle(file);
    return done ? 0 : -1;
}

// The hidden attribute decides instead (file_info.is_hidden).
int platform_name_is_hidden(const char *) { return 0; }

namespace {
std::mutex log_lock;
}

// One lock for all log streams.
void platform_lock_stream(FILE *) { log_lock.lock(); }
void platform_unlock_stream(FILE *) { log_lock.unlock(); }

// ---------------------------------------------------------------- folder scans

struct dir_scan {
    HANDLE handle;
    WIN32_FIND_DATAW data;
    char name[WIN_PATH_UNITS];
};

dir_scan *open_dir_scan(const char *path) {
    if (!path) {
        note_win32_error(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    dir_scan *scan = static_cast<dir_scan *>(calloc(1, sizeof(dir_scan)));
    if (!scan) {
        note_win32_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    wchar_t pattern[WIN_PATH_UNITS];
    DWORD attributes =
        convert_path_utf16(path, pattern) ? GetFileAttributesW(pattern) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (attributes == INVALID_FILE_ATTRIBUTES)
            note_win32_error(pattern[0] ? GetLastError() : ERROR_PATH_NOT_FOUND);
        else
            note_win32_error(ERROR_DIRECTORY);
        free(scan);
        return nullptr;
    }
    size_t len = wcslen(pattern);
    // A folder given with its trailing separator gets no second one.
    int has_separator = len > 0 && pattern[len - 1] == L'\\';
    if (len + (has_separator ? 1 : 2) >= WIN_PATH_UNITS) {
        note_win32_error(ERROR_FILENAME_EXCED_RANGE);
        free(scan);
        return nullptr;
    }
    if (!has_separator) pattern[len++] = L'\\';
    pattern[len++] = L'*';
    pattern[len] = 0;
    scan->handle = FindFirstFileW(pattern, &scan->data);
    if (scan->handle == INVALID_HANDLE_VALUE) note_win32_failure();
    return scan;
}

const char *next_dir_entry(dir_scan *scan) {
    for (;;) {
        if (scan->handle == INVALID_HANDLE_VALUE) {
            note_win32_error(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        // A name whose UTF-8 form does not fit the 260-byte buffer cannot be
        // looked up again through the engine's paths; it is passed over.
        int converted = WideCharToMultiByte(CP_UTF8, 0, scan->data.cFileName, -1, scan->name,
                                            sizeof scan->name, nullptr, nullptr) > 0;
        if (!FindNextFileW(scan->handle, &scan->data)) {
            FindClose(scan->handle);
            scan->handle = INVALID_HANDLE_VALUE;
        }
        if (converted) return scan->name;
    }
}

void close_dir_scan(dir_scan *scan) {
    if (!scan) return;
    if (scan->handle != INVALID_HANDLE_VALUE) FindClose(scan->handle);
    free(scan);
}

// Windows has no lookup relative to an open folder; the whole path it is.
int platform_entry_status(dir_scan *, const char *, const char *path, file_info *info) {
    return platform_file_status(path, info);
}

int platform_change_stamp(dir_scan *, const char *, const char *path, change_stamp *out) {
    wchar_t wide[WIN_PATH_UNITS];
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!convert_path_utf16(path, wide) ||
        !GetFileAttributesExW(wide, GetFileExInfoStandard, &data))
        return 0;
    uint64_t ticks =
        ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    // 100 ns ticks since 1601, made nanoseconds since 1970 (ticks since 1601
    // in nanoseconds would not fit 64 bits).
    out->modified_ns = ((int64_t)ticks - 116444736000000000LL) * 100;
    out->size = (int64_t)(((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow);
    out->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->is_hidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    return 1;
}
