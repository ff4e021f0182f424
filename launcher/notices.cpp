// The engine's notices, printed one line each after the start report.
#include "notices.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "launcher.h"

namespace {

enum { HELD_NOTICES = 4, NOTICE_SIZE = 512 };

std::mutex notice_lock;
bool released = false;
int held_count = 0;
char held[HELD_NOTICES][NOTICE_SIZE];

void print_notice(const char *text) {
    printf("%s\n", text);
    fflush(stdout);
}

}  // namespace

void launcher_notice(const char *text, void *settings) {
    const launcher_settings *s = static_cast<const launcher_settings *>(settings);
    if (!text || (s && s->quiet)) return;
    std::lock_guard<std::mutex> hold(notice_lock);
    if (released) {
        print_notice(text);
    } else if (held_count < HELD_NOTICES) {
        snprintf(held[held_count++], NOTICE_SIZE, "%s", text);
    }
}

void release_launcher_notices(void) {
    std::lock_guard<std::mutex> hold(notice_lock);
    for (int i = 0; i < held_count; i++) print_notice(held[i]);
    held_count = 0;
    released = true;
}
