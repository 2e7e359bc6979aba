#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Wakes a worker waiting for its queue: a push rings it, and a waiter that read the count
// before looking at its queue cannot miss a push that came after it looked.
class Doorbell {
public:
    uint64_t Count() const;
    void Ring();
    // Until the count differs from `seen`, `stop` or the exit flag is set, or `ms` pass.
    void Wait(uint64_t seen, const std::atomic<bool>& stop, int ms);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    uint64_t count_ = 0;
};
