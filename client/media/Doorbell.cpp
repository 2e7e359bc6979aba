/*
 * A counted wake-up: rings are added up under a lock and compared by waiters.
 */
#include "client/media/Doorbell.h"

#include <chrono>

#include "common/ExitFlag.h"

uint64_t Doorbell::Count() const {
    std::lock_guard g(lock_);
    return count_;
}

void Doorbell::Ring() {
    {
        std::lock_guard g(lock_);
        ++count_;
    }
    changed_.notify_all();
}

void Doorbell::Wait(uint64_t seen, const std::atomic<bool>& stop, int ms) {
    std::unique_lock g(lock_);
    // Setting stop wakes nobody by itself; without a ring it is seen at the latest when ms run
    // out.
    changed_.wait_for(g, std::chrono::milliseconds(ms),
                      [&] { return count_ != seen || stop.load() || ExitRequested(); });
}
