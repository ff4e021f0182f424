// Mutexes, conditions and detached threads on Win32.
//
// A condition is two kernel objects and a few counters guarded by a critical
// section:
//
// - signal_event is a semaphore. A signal adds one count only for a waiter
//   that no earlier signal has released yet (waiters - signalled), so two
//   signals that come before either waiter reaches its wait still wake two
//   threads; an auto-reset event would fold them into one. A signal that
//   finds nobody leaves pending_signal set, and the next wait returns at
//   once, as a set auto-reset event would let it.
//
// - broadcast_event is a manual-reset event. A waiter registers (waiters++,
//   taking the current generation) under the guard BEFORE it releases the
//   caller's mutex. A broadcast bumps the generation, records how many
//   registered waiters it must let go (unreleased = waiters) and opens the
//   event. So a thread that has released the mutex but not yet begun to wait
//   is already counted: when it reaches WaitForMultipleObjects the event is
//   still open, because the event closes only when the last of the counted
//   waiters has left. Every waiter of an older generation counts itself out
//   exactly once, whichever object woke it. A waiter that registered after
//   the broadcast sees its own generation, so it does not take the open
//   event for itself: it gives way (Sleep(1), which also lets lower-priority
//   threads run) until the drain is over.
//
// - The broadcast takes the mutex of the latest wait before it looks at the
//   counters. Win32 mutexes are recursive, so a broadcaster that holds it
//   already is not hindered, and one that does not (the engine's master
//   broadcasts at stop without the queue lock) waits for a thread that has
//   tested its predicate but not yet registered: no waiter can slip in
//   between the test and the wait unseen.
#include <errno.h>
#include <process.h>

#include "win_layer.h"

int qv_mutex_create(qv_mutex *m) {
    m->handle = CreateMutexW(nullptr, FALSE, nullptr);
    return m->handle ? 0 : -1;
}

void qv_mutex_lock(qv_mutex *m) { WaitForSingleObject(m->handle, INFINITE); }
void qv_mutex_unlock(qv_mutex *m) { ReleaseMutex(m->handle); }

void qv_mutex_destroy(qv_mutex *m) {
    if (m->handle) CloseHandle(m->handle);
    m->handle = nullptr;
}

int qv_cond_create(qv_cond *c) {
    c->signal_event = CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr);
    c->broadcast_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&c->guard);
    c->last_mutex = nullptr;
    c->waiters = 0;
    c->signalled = 0;
    c->unreleased = 0;
    c->pending_signal = 0;
    c->generation = 0;
    if (c->signal_event && c->broadcast_event) return 0;
    if (c->signal_event) CloseHandle(c->signal_event);
    if (c->broadcast_event) CloseHandle(c->broadcast_event);
    c->signal_event = c->broadcast_event = nullptr;
    DeleteCriticalSection(&c->guard);
    return -1;
}

namespace {

// Under the guard: a waiter of an older generation leaves the broadcast.
void leave_broadcast(qv_cond *c) {
    if (c->unreleased > 0 && --c->unreleased == 0) ResetEvent(c->broadcast_event);
}

void wait_for_wakeup(qv_cond *c, unsigned generation) {
    HANDLE objects[2] = {c->signal_event, c->broadcast_event};
    for (;;) {
        DWORD woke = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
        EnterCriticalSection(&c->guard);
        int broadcast_since = c->generation != generation;
        if (woke == WAIT_OBJECT_0 || broadcast_since || woke == WAIT_FAILED) {
            c->waiters--;
            if (woke == WAIT_OBJECT_0) c->signalled--;
            if (broadcast_since) leave_broadcast(c);
            LeaveCriticalSection(&c->guard);
            return;
        }
        LeaveCriticalSection(&c->guard);
        Sleep(1);  // an older broadcast is still draining
    }
}

}  // namespace

void qv_cond_wait(qv_cond *c, qv_mutex *m) {
    EnterCriticalSection(&c->guard);
    c->last_mutex = m->handle;
    if (c->pending_signal) {
        c->pending_signal = 0;
        LeaveCriticalSection(&c->guard);
        return;  // the caller re-tests its predicate; it still holds m
    }
    c->waiters++;
    unsigned generation = c->generation;
    LeaveCriticalSection(&c->guard);
    ReleaseMutex(m->handle);
    wait_for_wakeup(c, generation);
    WaitForSingleObject(m->handle, INFINITE);
}

void qv_cond_signal(qv_cond *c) {
    EnterCriticalSection(&c->guard);
    // Waiters that an open broadcast already lets go need no count.
    if (c->waiters - c->signalled - c->unreleased > 0) {
        c->signalled++;
        ReleaseSemaphore(c->signal_event, 1, nullptr);
    } else if (c->waiters == 0) {
        c->pending_signal = 1;
    }
    LeaveCriticalSection(&c->guard);
}

void qv_cond_broadcast(qv_cond *c) {
    EnterCriticalSection(&c->guard);
    HANDLE mutex = c->last_mutex;
    LeaveCriticalSection(&c->guard);
    if (mutex) WaitForSingleObject(mutex, INFINITE);
    EnterCriticalSection(&c->guard);
    c->pending_signal = 0;
    if (c->waiters > 0) {
        c->generation++;
        c->unreleased = c->waiters;
        SetEvent(c->broadcast_event);
    }
    LeaveCriticalSection(&c->guard);
    if (mutex) ReleaseMutex(mutex);
}

void qv_cond_destroy(qv_cond *c) {
    // Only a created condition has handles (a failed create cleans up after
    // itself), so a second destroy does nothing.
    if (!c->signal_event) return;
    CloseHandle(c->signal_event);
    CloseHandle(c->broadcast_event);
    c->signal_event = c->broadcast_event = nullptr;
    DeleteCriticalSection(&c->guard);
}

long qv_start_thread(void (*body)(void *), void *arg) {
    // The default stack size; _beginthread closes the thread's handle itself
    // when the thread ends, so none is kept.
    uintptr_t handle = _beginthread(body, 0, arg);
    if (handle == (uintptr_t)-1L) return errno ? errno : -1;
    return 0;
}
