// Parts of one request's work on helper threads. A helper lives for one
// part only: the work is a big folder's, where starting a thread costs
// little beside asking the system about thousands of entries. A part that
// gets no helper runs on the thread that asked, before its own part.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "core/parallel_parts.h"

// Helpers running in the whole process, for all requests together: eight
// big listings at once share the cores rather than start eight sets of
// threads, each of which would keep a stack and an allocator arena of its
// own once it has ended.
static std::atomic<int> running_helpers{0};

static int take_helper(void) {
    int allowed = platform_cpu_count() - 1;
    if (allowed > MAX_PARTS - 1) allowed = MAX_PARTS - 1;
    if (running_helpers.fetch_add(1) < allowed) return 1;
    running_helpers.fetch_sub(1);
    return 0;
}

int parts_for(int items, int shared_from) {
    if (items < shared_from) return 1;
    int parts = platform_cpu_count();
    if (parts > MAX_PARTS) parts = MAX_PARTS;
    if (parts > items) parts = items;
    return parts < 1 ? 1 : parts;
}

int part_start(int items, int part, int parts) { return (int)((int64_t)items * part / parts); }

static void mark_finished(parallel_parts *p, int part) {
    qv_mutex_lock(&p->lock);
    p->finished[part] = 1;
    qv_cond_broadcast(&p->done);
    qv_mutex_unlock(&p->lock);
}

static void run_part(void *arg) {
    part_ticket *ticket = static_cast<part_ticket *>(arg);
    parallel_parts *p = ticket->owner;
    p->work(p->arg, ticket->part);
    running_helpers.fetch_sub(1);
    mark_finished(p, ticket->part);
}

static int create_sync(parallel_parts *p) {
    if (qv_mutex_create(&p->lock) != 0) return 0;
    if (qv_cond_create(&p->done) == 0) return 1;
    qv_mutex_destroy(&p->lock);
    return 0;
}

void start_parts(parallel_parts *p, int count, void (*work)(void *arg, int part), void *arg) {
    memset(p, 0, sizeof *p);
    p->work = work;
    p->arg = arg;
    p->count = count < 1 ? 1 : (count > MAX_PARTS ? MAX_PARTS : count);
    p->synced = p->count > 1 && create_sync(p);
    for (int k = 1; k < p->count; k++) {
        p->tickets[k] = {p, k};
        if (p->synced && take_helper()) {
            if (qv_start_thread(run_part, &p->tickets[k]) == 0) continue;
            running_helpers.fetch_sub(1);
        }
        work(arg, k);
        if (p->synced)
            mark_finished(p, k);
        else
            p->finished[k] = 1;
    }
}

void wait_for_part(parallel_parts *p, int part) {
    if (!p->synced || part <= 0 || part >= p->count) return;
    qv_mutex_lock(&p->lock);
    while (!p->finished[part]) qv_cond_wait(&p->done, &p->lock);
    qv_mutex_unlock(&p->lock);
}

void finish_parts(parallel_parts *p) {
    if (!p->synced) return;
    for (int k = 1; k < p->count; k++) wait_for_part(p, k);
    qv_cond_destroy(&p->done);
    qv_mutex_destroy(&p->lock);
    p->synced = 0;
}
