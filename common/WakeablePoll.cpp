/*
 * Polls a socket together with an eventfd, so that a write from another thread ends the wait. Wait
 * leaves the eventfd unread, so a Wake keeps ending waits until Clear reads it.
 */
#include "common/WakeablePoll.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

WakeablePoll::~WakeablePoll() {
    if (const int e = event_.exchange(-1); e >= 0) close(e);
}

int WakeablePoll::Handle() {
    int e = event_.load();
    if (e >= 0) return e;
    const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) return -1;
    // On losing the race, e receives the winner's descriptor, which is returned below.
    if (event_.compare_exchange_strong(e, made)) return made;
    close(made);  // another thread made one first
    return e;
}

WakeablePoll::Result WakeablePoll::Wait(int fd, int ms) {
    const int e = Handle();
    pollfd p[2] = {{fd, POLLIN, 0}, {e, POLLIN, 0}};
    int rc;
    do {
        // Without an eventfd only the socket is polled.
        rc = poll(p, e >= 0 ? 2 : 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || (p[0].revents & POLLNVAL)) return Result::Error;
    // Tested first, so readable data wins over a simultaneous Wake, which stays pending.
    if (p[0].revents != 0) return Result::Readable;
    if (rc > 0) return Result::Woken;
    return Result::TimedOut;
}

void WakeablePoll::Wake() {
    if (const int e = Handle(); e >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto w = write(e, &one, sizeof one);  // fails only when one is pending
    }
}

void WakeablePoll::Clear() {
    if (const int e = Handle(); e >= 0) {
        uint64_t pending = 0;
        [[maybe_unused]] auto r = read(e, &pending, sizeof pending);
    }
}
