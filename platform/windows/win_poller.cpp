// Waiting for many sockets at once on Windows, with select. Winsock's sets
// are a count and an array that select reads only as far as the count, so
// they are allocated as large as the watched sockets need instead of the
// 64 that the header's fd_set holds. A loopback datagram socket that sends
// to itself lets another thread end a wait.
#include <stdlib.h>
#include <string.h>

#include "win_layer.h"

namespace {

// One entry per registration. An entry stays in the table while disarmed, so arming the socket
// again needs no new slot; poller_forget takes it out.
struct watched_socket {
    SOCKET sock;
    void *tag;
    int want;  // 0: disarmed, else POLLER_READABLE or POLLER_WRITABLE
    int listener;
};

// The layout select reads: a count, then that many sockets.
struct socket_set {
    u_int count;
    SOCKET sockets[1];
};

// The struct already has one slot, so the block holds at least one socket more than capacity.
// calloc leaves the count at zero, an empty set.
socket_set *new_set(int capacity) {
    size_t size = sizeof(socket_set) + sizeof(SOCKET) * (size_t)(capacity > 1 ? capacity : 1);
    return static_cast<socket_set *>(calloc(1, size));
}

}  // namespace

// The lock guards items, count and capacity. The two sets are filled under it but handed to select
// after it is released, so only one thread may wait on a poller at a time.
struct qv_poller {
    CRITICAL_SECTION lock;
    watched_socket *items;
    int count;
    int capacity;
    socket_set *readable;
    socket_set *writable;
    int set_capacity;
    SOCKET wake_socket;
};

qv_poller *poller_create(void) {
    qv_poller *poller = static_cast<qv_poller *>(calloc(1, sizeof(qv_poller)));
    if (!poller) return nullptr;
    // This comes before the first step that can fail, because poller_destroy deletes the lock on
    // the failure path too.
    InitializeCriticalSection(&poller->lock);
    poller->wake_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // Binding to port 0 lets the system pick a free port, getsockname reads it back, and
    // connecting to that address lets poller_wake use send without naming a destination.
    if (poller->wake_socket == INVALID_SOCKET ||
        bind(poller->wake_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(poller->wake_socket, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        connect(poller->wake_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        poller_destroy(poller);
        return nullptr;
    }
    // poller_wait drains this socket until recv fails; on a blocking socket that loop would hang
    // once the queue was empty.
    platform_set_nonblocking(poller->wake_socket);
    platform_set_cloexec(poller->wake_socket);
    return poller;
}

// No other thread may still be waiting on the poller or waking it, since the lock and the sets go
// away here. It also accepts a partly built poller from poller_create.
void poller_destroy(qv_poller *poller) {
    if (!poller) return;
    if (poller->wake_socket != INVALID_SOCKET && poller->wake_socket != 0)
        closesocket(poller->wake_socket);
    DeleteCriticalSection(&poller->lock);
    free(poller->items);
    free(poller->readable);
    free(poller->writable);
    free(poller);
}

// Call with the lock held. The pointer is good only until the table changes: add_socket may move
// the array and poller_forget refills slots.
static watched_socket *find_socket(qv_poller *poller, SOCKET s) {
    for (int i = 0; i < poller->count; i++) {
        if (poller->items[i].sock == s) return &poller->items[i];
    }
    return nullptr;
}

static watched_socket *add_socket(qv_poller *poller, SOCKET s) {
    if (poller->count == poller->capacity) {
        // Capacity runs 64, 128, 256 and so on. If realloc fails, the old array and its entries
        // stay in use.
        int capacity = poller->capacity ? poller->capacity * 2 : 64;
        watched_socket *grown = static_cast<watched_socket *>(
            realloc(poller->items, sizeof(watched_socket) * (size_t)capacity));
        if (!grown) return nullptr;
        poller->items = grown;
        poller->capacity = capacity;
    }
    watched_socket *item = &poller->items[poller->count++];
    memset(item, 0, sizeof *item);
    item->sock = s;
    return item;
}

int poller_add_listener(qv_poller *poller, qv_socket s, void *tag) {
    EnterCriticalSection(&poller->lock);
    watched_socket *item = add_socket(poller, s);
    if (item) {
        item->tag = tag;
        item->want = POLLER_READABLE;
        item->listener = 1;
    }
    LeaveCriticalSection(&poller->lock);
    return item ? 0 : -1;
}

// A socket waits for one direction at a time: arming it again replaces both tag and direction. The
// last argument is ignored.
int poller_arm(qv_poller *poller, qv_socket s, void *tag, int want_write, int) {
    EnterCriticalSection(&poller->lock);
    watched_socket *item = find_socket(poller, s);
    if (!item) item = add_socket(poller, s);
    if (item) {
        item->tag = tag;
        item->want = want_write ? POLLER_WRITABLE : POLLER_READABLE;
    }
    LeaveCriticalSection(&poller->lock);
    return item ? 0 : -1;
}

void poller_forget(qv_poller *poller, qv_socket s) {
    EnterCriticalSection(&poller->lock);
    watched_socket *item = find_socket(poller, s);
    // The last entry fills the gap, so order is not kept: removing the first of three moves the
    // third into slot 0 and leaves a count of 2.
    if (item) *item = poller->items[--poller->count];
    LeaveCriticalSection(&poller->lock);
}

void poller_remove_listener(qv_poller *poller, qv_socket s) { poller_forget(poller, s); }

static int grow_sets(qv_poller *poller, int needed) {
    if (needed <= poller->set_capacity) return 1;
    int capacity = needed * 2;
    socket_set *readable = new_set(capacity);
    socket_set *writable = new_set(capacity);
    // Both new sets must exist before the old ones are freed, so a failure leaves the poller with
    // a matching pair.
    if (!readable || !writable) {
        free(readable);
        free(writable);
        return 0;
    }
    free(poller->readable);
    free(poller->writable);
    poller->readable = readable;
    poller->writable = writable;
    poller->set_capacity = capacity;
    return 1;
}

// Only the waiting thread arms and forgets, so the sets built here still
// name watched sockets when select returns.
int poller_wait(qv_poller *poller, poller_event *events, int room, int milliseconds) {
    EnterCriticalSection(&poller->lock);
    // The extra slot is for the wake socket. With 64 sockets watched, 65 are needed and the sets
    // grow to 130.
    if (!grow_sets(poller, poller->count + 1)) {
        LeaveCriticalSection(&poller->lock);
        // Sleeping out the timeout keeps a caller that retries at once from spinning while memory
        // is short.
        Sleep(milliseconds > 0 ? (DWORD)milliseconds : 0);
        return -1;
    }
    socket_set *readable = poller->readable;
    socket_set *writable = poller->writable;
    readable->count = 0;
    writable->count = 0;
    readable->sockets[readable->count++] = poller->wake_socket;
    for (int i = 0; i < poller->count; i++) {
        watched_socket *item = &poller->items[i];
        if (item->want == POLLER_READABLE) readable->sockets[readable->count++] = item->sock;
        if (item->want == POLLER_WRITABLE) writable->sockets[writable->count++] = item->sock;
    }
    LeaveCriticalSection(&poller->lock);

    // 1500 ms becomes 1 s and 500000 µs. A negative value passes no limit, so select waits until a
    // socket is ready or it fails.
    timeval timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    timeval *limit = milliseconds < 0 ? nullptr : &timeout;
    fd_set *write_set = writable->count ? reinterpret_cast<fd_set *>(writable) : nullptr;
    int n = select(0, reinterpret_cast<fd_set *>(readable), write_set, nullptr, limit);
    // The sets are left unread here; after a timeout the result is 0, as it is when only a wake
    // ended the wait.
    if (n <= 0) return n < 0 ? -1 : 0;

    int count = 0;
    EnterCriticalSection(&poller->lock);
    socket_set *sets[2] = {readable, write_set ? writable : nullptr};
    for (int k = 0; k < 2; k++) {
        if (!sets[k]) continue;
        // select has cut each set down to its ready sockets. Those that don't fit in room stay
        // armed, so the next wait reports them again.
        for (u_int j = 0; j < sets[k]->count && count < room; j++) {
            SOCKET s = sets[k]->sockets[j];
            if (s == poller->wake_socket) {
                char scratch[64];
                while (recv(s, scratch, sizeof scratch, 0) > 0) {}
                continue;
            }
            watched_socket *item = find_socket(poller, s);
            int kind = k == 0 ? POLLER_READABLE : POLLER_WRITABLE;
            // The entry is looked up afresh because the lock was released during select; one that
            // is gone or now wants the other direction yields no event.
            if (!item || item->want != kind) continue;
            // An ordinary socket gives one event per poller_arm, so it stays quiet until armed
            // again; a listener stays armed.
            if (!item->listener) item->want = 0;
            events[count].tag = item->tag;
            events[count].events = kind;
            count++;
        }
    }
    LeaveCriticalSection(&poller->lock);
    return count;
}

// The datagram stays queued until a wait drains it, so a wake sent just before select starts still
// ends that wait. Several wakes may be drained as one.
void poller_wake(qv_poller *poller) {
    char byte = 1;
    send(poller->wake_socket, &byte, 1, 0);
}
