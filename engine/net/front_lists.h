// The ordered lists a front keeps its connections in, and the choices made
// from them: which deadline comes next, which connection is the oldest.
// Pure code: no thread, no lock, no clock of its own.
#ifndef QV_FRONT_LISTS_H
#define QV_FRONT_LISTS_H

#include "net/front.h"

// Links the slot behind every slot whose `since` is no later; usually at
// the end. A front's own changes come in the order of its clock, but a
// connection a worker hands back began to wait when the worker let go of
// it, which may be before slots the front has moved since.
void insert_by_since(front_slot **first, front_slot **last, front_slot *slot);
// The same into one of a front's lists, which the slot then names.
void list_insert(slot_list *list, front_slot *slot);
// Out of the list the slot is in; nothing when it is in none.
void list_remove(front_slot *slot);
// Puts the slot at the end of a queue linked through queue_next.
void queue_append(front_slot **first, front_slot **last, front_slot *slot);

// When the list's first runs out of `limit` ms after its state began;
// INT64_MAX when the list is empty.
int64_t list_due(const slot_list *list, int64_t limit);
// The earliest of the lists' deadlines, INT64_MAX when all are empty.
int64_t earliest_due(const slot_list *const *lists, int count, int64_t limit);

// Finding the oldest of several fronts' connections: the asker starts as
// the pick, and another front wins only with a strictly older stamp, so
// that a tie never sends a request elsewhere. INT64_MAX: it holds none.
struct oldest_pick {
    int index;
    int64_t stamp;
};
oldest_pick start_pick(int own_index, int64_t own_stamp);
void consider_for_pick(oldest_pick *pick, int index, int64_t stamp);

#endif
