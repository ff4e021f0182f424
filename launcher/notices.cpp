// The engine's notices and the request log, printed one line each after
// the start report.
#include "notices.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "launcher.h"
#include "platform.h"

namespace {

enum { HELD_NOTICES = 16, NOTICE_SIZE = 512 };

std::mutex notice_lock;
bool released = false;
int held_count = 0;
char held[HELD_NOTICES][NOTICE_SIZE];

// Through the terminal writer: a request log line may carry colours,
// which a console shows only when written that way.
void print_notice(const char *text) {
    platform_write_terminal_text(text, strlen(text));
    printf("\n");
    fflush(stdout);
}

}  // namespace

void launcher_notice(const char *text, void *settings) {
    const launcher_settings *s = static_cast<const launcher_settings *>(settings);
    if (!text || (s && s->quiet)) return;
    print_after_report(text);
}

void print_after_report(const char *line) {
    std::lock_guard<std::mutex> hold(notice_lock);
    if (released) {
        print_notice(line);
    } else if (held_count < HELD_NOTICES) {
        snprintf(held[held_count++], NOTICE_SIZE, "%s", line);
    }
}

void release_launcher_notices(void) {
    std::lock_guard<std::mutex> hold(notice_lock);
    for (int i = 0; i < held_count; i++) print_notice(held[i]);
    held_count = 0;
    released = true;
}
