// A big folder's work split into parts that run on threads of their own.
#ifndef QV_PARALLEL_PARTS_H
#define QV_PARALLEL_PARTS_H

#include "platform.h"

enum { MAX_PARTS = 8 };

struct parallel_parts;

struct part_ticket {
    parallel_parts *owner;
    int part;
};

struct parallel_parts {
    void (*work)(void *arg, int part);
    void *arg;
    int count;
    int synced;  // lock and done exist; otherwise every part ran at once
    qv_mutex lock;
    qv_cond done;
    int finished[MAX_PARTS];
    part_ticket tickets[MAX_PARTS];
};

// How many parts `items` are split into: one below `shared_from` items or
// on one core, otherwise one per core up to MAX_PARTS.
int parts_for(int items, int shared_from);
// Starts parts 1 to count - 1 on helper threads (a part whose helper does
// not start, or finds every helper of the process busy, runs on this
// thread at once); part 0 is the caller's to run.
void start_parts(parallel_parts *p, int count, void (*work)(void *arg, int part), void *arg);
void wait_for_part(parallel_parts *p, int part);
// Waits for every part and releases what start_parts made.
void finish_parts(parallel_parts *p);

// The first item of `part` when `items` are split into `parts` parts.
int part_start(int items, int part, int parts);

#endif
