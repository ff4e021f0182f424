// The fronts' ordered lists and the choices made from them.
#include "net/front_lists.h"

// Walks back from the end, so a newest slot costs one comparison. Equal stamps stop the walk and
// keep their order of insertion: 15 put into 10, 15, 20 lands just before 20.
void insert_by_since(front_slot **first, front_slot **last, front_slot *slot) {
    front_slot *before = *last;
    while (before && before->since > slot->since) before = before->prev;
    slot->prev = before;
    // With no slot before it, the old first follows; in an empty list that is null, so the slot
    // becomes last too.
    slot->next = before ? before->next : *first;
    if (before)
        before->next = slot;
    else
        *first = slot;
    if (slot->next)
        slot->next->prev = slot;
    else
        *last = slot;
}

void list_insert(slot_list *list, front_slot *slot) {
    insert_by_since(&list->first, &list->last, slot);
    slot->list = list;
}

void list_remove(front_slot *slot) {
    slot_list *list = slot->list;
    // insert_by_since alone sets no list, so a slot queued that way stays linked.
    if (!list) return;
    if (slot->prev)
        slot->prev->next = slot->next;
    else
        list->first = slot->next;
    if (slot->next)
        slot->next->prev = slot->prev;
    else
        list->last = slot->prev;
    slot->prev = slot->next = nullptr;
    slot->list = nullptr;
}

void queue_append(front_slot **first, front_slot **last, front_slot *slot) {
    slot->queue_next = nullptr;
    if (*last)
        (*last)->queue_next = slot;
    else
        *first = slot;
    *last = slot;
}

int64_t list_due(const slot_list *list, int64_t limit) {
    // The order by since makes the first slot the earliest due: since 500 with limit 1000 gives
    // 1500.
    return list->first ? list->first->since + limit : INT64_MAX;
}

int64_t earliest_due(const slot_list *const *lists, int count, int64_t limit) {
    int64_t next = INT64_MAX;
    for (int i = 0; i < count; i++) {
        int64_t at = list_due(lists[i], limit);
        if (at < next) next = at;
    }
    return next;
}

oldest_pick start_pick(int own_index, int64_t own_stamp) {
    return oldest_pick{own_index, own_stamp};
}

void consider_for_pick(oldest_pick *pick, int index, int64_t stamp) {
    // INT64_MAX is below no stamp, so a front that holds none cannot win.
    if (stamp < pick->stamp) *pick = oldest_pick{index, stamp};
}
