// Waiting for many sockets at once on POSIX systems: epoll on Linux, kqueue
// on macOS and the BSDs. Sockets other than listeners are armed for one
// event at a time, so that a socket whose event is being handled (or whose
// connection a worker serves) is never reported twice.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || \
    defined(__DragonFly__)
#include <sys/event.h>
#include <sys/time.h>
#define QV_KQUEUE 1
#else
#error "no poller for this system: epoll or kqueue is needed"
#endif

#if defined(__linux__)

struct qv_poller {
    int fd;
    int wake_fd;
};

// The wake-up descriptor is told apart from every socket by this tag.
static char wake_tag;

qv_poller *poller_create(void) {
    qv_poller *poller = static_cast<qv_poller *>(calloc(1, sizeof(qv_poller)));
    if (!poller) return nullptr;
    poller->fd = epoll_create1(EPOLL_CLOEXEC);
    poller->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_tag;
    if (poller->fd < 0 || poller->wake_fd < 0 ||
        epoll_ctl(poller->fd, EPOLL_CTL_ADD, poller->wake_fd, &ev) != 0) {
        poller_destroy(poller);
        return nullptr;
    }
    return poller;
}

void poller_destroy(qv_poller *poller) {
    if (!poller) return;
    if (poller->fd >= 0) close(poller->fd);
    if (poller->wake_fd >= 0) close(poller->wake_fd);
    free(poller);
}

int poller_add_listener(qv_poller *poller, qv_socket s, void *tag) {
    struct epoll_event ev = {};
    // Several pollers may watch one listener; exclusive wake-ups keep one
    // connection from waking every one of them.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = tag;
    if (epoll_ctl(poller->fd, EPOLL_CTL_ADD, s, &ev) == 0) return 0;
    ev.events = EPOLLIN;  // kernels before 4.5
    return epoll_ctl(poller->fd, EPOLL_CTL_ADD, s, &ev) == 0 ? 0 : -1;
}

int poller_arm(qv_poller *poller, qv_socket s, void *tag, int want_write, int known) {
    struct epoll_event ev = {};
    ev.events = (want_write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    ev.data.ptr = tag;
    if (epoll_ctl(poller->fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) == 0) return 0;
    // A socket handed between pollers may be known to this one or not.
    if (errno == ENOENT) return epoll_ctl(poller->fd, EPOLL_CTL_ADD, s, &ev) == 0 ? 0 : -1;
    if (errno == EEXIST) return epoll_ctl(poller->fd, EPOLL_CTL_MOD, s, &ev) == 0 ? 0 : -1;
    return -1;
}

void poller_remove_listener(qv_poller *poller, qv_socket s) {
    struct epoll_event ev = {};
    epoll_ctl(poller->fd, EPOLL_CTL_DEL, s, &ev);
}

// Closing the socket removes it; until then a disarmed socket reports
// nothing, and the next arming modifies what is registered.
void poller_forget(qv_poller *, qv_socket) {}

int poller_wait(qv_poller *poller, poller_event *events, int room, int milliseconds) {
    enum { BATCH = 256 };
    struct epoll_event ready[BATCH];
    if (room > BATCH) room = BATCH;
    int n = epoll_wait(poller->fd, ready, room, milliseconds < 0 ? -1 : milliseconds);
    if (n < 0) return errno == EINTR ? 0 : -1;
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (ready[i].data.ptr == &wake_tag) {
            uint64_t value;
            while (read(poller->wake_fd, &value, sizeof value) > 0) {}
            continue;
        }
        int e = 0;
        if (ready[i].events & (EPOLLIN | EPOLLRDHUP)) e |= POLLER_READABLE;
        if (ready[i].events & EPOLLOUT) e |= POLLER_WRITABLE;
        if (ready[i].events & (EPOLLERR | EPOLLHUP)) e |= POLLER_READABLE | POLLER_WRITABLE;
        events[count].tag = ready[i].data.ptr;
        events[count].events = e;
        count++;
    }
    return count;
}

void poller_wake(qv_poller *poller) {
    uint64_t one = 1;
    ssize_t written = write(poller->wake_fd, &one, sizeof one);
    (void)written;  // a full counter already wakes the poller
}

#else  // kqueue

struct qv_poller {
    int fd;
};

static char wake_tag;
enum { WAKE_IDENT = 1 };

qv_poller *poller_create(void) {
    qv_poller *poller = static_cast<qv_poller *>(calloc(1, sizeof(qv_poller)));
    if (!poller) return nullptr;
    poller->fd = kqueue();
    if (poller->fd < 0) {
        free(poller);
        return nullptr;
    }
    fcntl(poller->fd, F_SETFD, FD_CLOEXEC);
    struct kevent ev;
    EV_SET(&ev, WAKE_IDENT, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, &wake_tag);
    if (kevent(poller->fd, &ev, 1, nullptr, 0, nullptr) != 0) {
        poller_destroy(poller);
        return nullptr;
    }
    return poller;
}

void poller_destroy(qv_poller *poller) {
    if (!poller) return;
    if (poller->fd >= 0) close(poller->fd);
    free(poller);
}

int poller_add_listener(qv_poller *poller, qv_socket s, void *tag) {
    struct kevent ev;
    EV_SET(&ev, s, EVFILT_READ, EV_ADD, 0, 0, tag);
    return kevent(poller->fd, &ev, 1, nullptr, 0, nullptr) == 0 ? 0 : -1;
}

int poller_arm(qv_poller *poller, qv_socket s, void *tag, int want_write, int) {
    struct kevent ev;
    EV_SET(&ev, s, want_write ? EVFILT_WRITE : EVFILT_READ, EV_ADD | EV_ONESHOT, 0, 0, tag);
    return kevent(poller->fd, &ev, 1, nullptr, 0, nullptr) == 0 ? 0 : -1;
}

void poller_remove_listener(qv_poller *poller, qv_socket s) {
    struct kevent ev;
    EV_SET(&ev, s, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
    kevent(poller->fd, &ev, 1, nullptr, 0, nullptr);
}

// A one-shot filter is gone once it fired, and closing the socket removes
// one that has not.
void poller_forget(qv_poller *, qv_socket) {}

int poller_wait(qv_poller *poller, poller_event *events, int room, int milliseconds) {
    enum { BATCH = 256 };
    struct kevent ready[BATCH];
    if (room > BATCH) room = BATCH;
    struct timespec timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    int n = kevent(poller->fd, nullptr, 0, ready, room, milliseconds < 0 ? nullptr : &timeout);
    if (n < 0) return errno == EINTR ? 0 : -1;
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (ready[i].filter == EVFILT_USER) continue;
        int e = ready[i].filter == EVFILT_WRITE ? POLLER_WRITABLE : POLLER_READABLE;
        if (ready[i].flags & (EV_EOF | EV_ERROR)) e |= POLLER_READABLE | POLLER_WRITABLE;
        events[count].tag = ready[i].udata;
        events[count].events = e;
        count++;
    }
    return count;
}

void poller_wake(qv_poller *poller) {
    struct kevent ev;
    EV_SET(&ev, WAKE_IDENT, EVFILT_USER, 0, NOTE_TRIGGER, 0, &wake_tag);
    kevent(poller->fd, &ev, 1, nullptr, 0, nullptr);
}

#endif
