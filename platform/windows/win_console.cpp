// The launcher's side of Win32: the program's own path, console text, the
// browser command for cmd.exe and the host's addresses.
#include <stdlib.h>
#include <string.h>

#include "win_layer.h"
#include <string>

void platform_executable_path(char *out, size_t size) {
    out[0] = 0;
    wchar_t wide[4096];
    DWORD n = GetModuleFileNameW(nullptr, wide, 4096);
    if (n == 0 || n >= 4096) return;
    wide[n] = 0;
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)size, nullptr, nullptr);
}

// The console shows its own code page, not UTF-8.
const char *platform_console_text(const char *text, char *buffer, size_t size) {
    wchar_t wide[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 4096) > 0 &&
        WideCharToMultiByte(GetConsoleOutputCP(), 0, wide, -1, buffer, (int)size, nullptr,
                            nullptr) > 0)
        return buffer;
    return text;
}

const char *platform_default_open_command(void) { return "start"; }

namespace {
// Inside double quotes & | < > lose their meaning to cmd.exe; a double quote
// cannot occur in a path or in our address, and is dropped from the suffix.
std::string cmd_quoted(const char *text) {
    std::string quoted = "\"";
    for (const char *p = text; *p; p++) {
        if (*p != '"') quoted += *p;
    }
    return quoted + "\"";
}
}  // namespace

int platform_shell_command(const char *program, int program_is_path, const char *argument,
                           char *out, size_t size) {
    std::string command;
    if (program_is_path) {
        command = cmd_quoted(program);
    } else {
        command = program;
        command += " \"\"";  // start takes its first quoted argument as a title
    }
    command += ' ';
    command += cmd_quoted(argument);
    // cmd /c drops the first and the last quote of a command that begins
    // with one, so such a command gets one more pair around it.
    if (command[0] == '"') command = '"' + command + '"';
    return copy_whole_text(command.c_str(), command.size(), out, size);
}

// "start" shows a dialog of its own when nothing opens the address, and
// writes nothing to the console.
open_result platform_run_opener(const char *command) {
    return system(command) == 0 ? OPENED : OPENER_FAILED;
}

// No interface list is asked for: the host name's addresses serve.
int platform_interface_addresses(interface_address *, int) { return -1; }
