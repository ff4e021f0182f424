// The fronts' ordered lists: connections kept in order of their state's
// start whatever order they arrive in, deadlines read off the lists' first
// entries, and the oldest connection of several fronts picked without
// sending a tie elsewhere.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "net/front_lists.h"

namespace {

// Runs the list, queue, deadline and pick functions on slots held in plain arrays, with no server
// or socket. Tables give the stamps and the expected outcome. stamps_of walks a list from its
// first entry and checks the back links, the owner pointers and the last pointer on the way, so
// the insert and remove tests also fail on a broken link that the order of stamps alone would
// hide. The deadline test links its lists by hand, and the pick test needs only stamps.
std::vector<int64_t> stamps_of(const slot_list &list) {
    std::vector<int64_t> out;
    const front_slot *previous = nullptr;
    for (const front_slot *s = list.first; s; s = s->next) {
        EXPECT_EQ(s->prev, previous);
        EXPECT_EQ(s->list, &list);
        out.push_back(s->since);
        previous = s;
    }
    EXPECT_EQ(list.last, previous);
    return out;
}

struct insert_case {
    const char *what;
    // The stamp, not the arrival, decides the place: 15 arriving after 10, 20, 30 must land
    // between 10 and 20.
    std::vector<int64_t> inserted;  // in this order
    std::vector<int64_t> listed;    // first to last
};

TEST(FrontLists, InsertKeepsTheOldestFirst) {
    const insert_case cases[] = {
        {"a front's own changes, in clock order", {10, 20, 30}, {10, 20, 30}},
        {"a hand-back older than the last two", {10, 20, 30, 15}, {10, 15, 20, 30}},
        {"a hand-back older than all", {10, 20, 5}, {5, 10, 20}},
        {"equal stamps keep their arrival order", {10, 10, 10}, {10, 10, 10}},
        {"one", {7}, {7}},
    };
    for (const insert_case &c : cases) {
        // Sized once and never grown, because the list holds pointers to these slots.
        std::vector<front_slot> slots(c.inserted.size());
        slot_list list = {};
        for (size_t i = 0; i < slots.size(); i++) {
            slots[i] = front_slot{};
            // The stamp has to be set before the insertion, which reads it to find the slot's
            // place.
            slots[i].since = c.inserted[i];
            list_insert(&list, &slots[i]);
        }
        EXPECT_EQ(stamps_of(list), c.listed) << c.what;
        // Equal stamps: the one inserted first stays first.
        if (c.inserted.size() == 3 && c.inserted[0] == c.inserted[2]) {
            // Equal stamps look alike in the listed values, so the slot's address is compared.
            // Only the case 10, 10, 10 gets here.
            EXPECT_EQ(list.first, &slots[0]) << c.what;
        }
    }
}

struct remove_case {
    const char *what;
    // Index 2 takes out 30 and leaves 10, 20, 40. Indexes 0 and 3 also make the list's own first
    // or last pointer move.
    int removed;  // index into 10, 20, 30, 40
    std::vector<int64_t> left;
};

TEST(FrontLists, RemoveFromAnyPlace) {
    const remove_case cases[] = {
        {"the first (the oldest, closed to make room)", 0, {20, 30, 40}},
        {"one in the middle", 2, {10, 20, 40}},
        {"the last", 3, {10, 20, 30}},
    };
    for (const remove_case &c : cases) {
        front_slot slots[4] = {};
        slot_list list = {};
        for (int i = 0; i < 4; i++) {
            slots[i].since = 10 * (i + 1);
            list_insert(&list, &slots[i]);
        }
        // The call names no list, so the slot's own list pointer has to lead to it.
        list_remove(&slots[c.removed]);
        EXPECT_EQ(stamps_of(list), c.left) << c.what;
        // A null list marks a slot as being in no list, the state in which the second removal
        // below must change nothing.
        EXPECT_EQ(slots[c.removed].list, nullptr) << c.what;
        EXPECT_EQ(slots[c.removed].next, nullptr) << c.what;
        // A slot in no list (queued, with a worker) is left alone.
        list_remove(&slots[c.removed]);
        EXPECT_EQ(stamps_of(list), c.left) << c.what;
    }
}

TEST(FrontLists, QueueAppendKeepsArrivalOrder) {
    front_slot slots[3] = {};
    // Both ends start null: the first append has to set both, the later ones move only the last.
    front_slot *first = nullptr, *last = nullptr;
    for (front_slot &s : slots) queue_append(&first, &last, &s);
    EXPECT_EQ(first, &slots[0]);
    // The queue runs through queue_next, a link apart from the next and prev of the ordered lists.
    EXPECT_EQ(slots[0].queue_next, &slots[1]);
    EXPECT_EQ(slots[1].queue_next, &slots[2]);
    EXPECT_EQ(slots[2].queue_next, nullptr);
    EXPECT_EQ(last, &slots[2]);
}

struct due_case {
    const char *what;
    std::vector<std::vector<int64_t>> lists;  // each list's stamps
    int64_t limit;
    // The smallest first stamp plus the limit, as in 20 + 1000 = 1020, or INT64_MAX when all the
    // lists are empty.
    int64_t due;
};

TEST(FrontLists, EarliestDeadlineIsTheOldestFirstEntryPlusTheLimit) {
    const due_case cases[] = {
        {"nothing held", {{}, {}, {}}, 1000, INT64_MAX},
        {"one list", {{}, {50, 70}, {}}, 1000, 1050},
        {"the oldest first entry of all", {{300}, {50, 70}, {20, 900}}, 1000, 1020},
        {"a later entry never counts", {{400}, {500, 10}}, 100, 500},
    };
    for (const due_case &c : cases) {
        std::vector<std::vector<front_slot>> storage;
        std::vector<slot_list> lists(c.lists.size());
        for (size_t i = 0; i < c.lists.size(); i++) {
            // Growing the outer vector moves the inner ones, but a moved vector keeps its buffer,
            // so the slot pointers stored for earlier lists stay valid.
            storage.emplace_back(c.lists[i].size());
            lists[i] = slot_list{};
            // Linked by hand, in the order given: the deadline reads only
            // the first entry, which insertion would keep the oldest.
            front_slot *previous = nullptr;
            for (size_t j = 0; j < c.lists[i].size(); j++) {
                front_slot *s = &storage[i][j];
                *s = front_slot{};
                s->since = c.lists[i][j];
                s->prev = previous;
                if (previous)
                    previous->next = s;
                else
                    lists[i].first = s;
                lists[i].last = s;
                previous = s;
            }
        }
        std::vector<const slot_list *> pointers;
        for (const slot_list &l : lists) pointers.push_back(&l);
        // In the last case the answer is 400 + 100 = 500. If the 10 behind the 500 counted, it
        // would be 110.
        EXPECT_EQ(earliest_due(pointers.data(), (int)pointers.size(), c.limit), c.due) << c.what;
    }
}

struct pick_case {
    const char *what;
    int own;
    // INT64_MAX stands for a front that holds no connection, so it can never be older than a real
    // stamp.
    std::vector<int64_t> stamps;  // per front, the asker's own included
    int picked;
};

TEST(FrontLists, OldestPickPrefersTheAskerOnTies) {
    const pick_case cases[] = {
        {"another front holds an older one", 0, {50, 20, 30}, 1},
        {"the asker holds the oldest", 2, {50, 40, 30}, 2},
        {"a tie stays with the asker", 1, {20, 20, 20}, 1},
        {"a tie between two others goes to the first seen", 0, {90, 20, 20}, 1},
        {"nobody holds one", 1, {INT64_MAX, INT64_MAX}, 1},
        {"only another holds one", 0, {INT64_MAX, INT64_MAX, 5}, 2},
    };
    for (const pick_case &c : cases) {
        // The asker's own stamp is the starting pick, and only a strictly older one replaces it.
        // With 20, 20, 20 the asker stays. With 90, 20, 20 front 1 replaces front 0, and front 2
        // then only ties.
        oldest_pick pick = start_pick(c.own, c.stamps[(size_t)c.own]);
        for (size_t i = 0; i < c.stamps.size(); i++)
            if ((int)i != c.own) consider_for_pick(&pick, (int)i, c.stamps[i]);
        EXPECT_EQ(pick.index, c.picked) << c.what;
        // When nobody holds a connection the index is still the asker's, and only the stamp
        // INT64_MAX tells the difference.
        EXPECT_EQ(pick.stamp, c.stamps[(size_t)c.picked]) << c.what;
    }
}

}  // namespace
