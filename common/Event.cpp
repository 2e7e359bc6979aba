/*
 * Blocks threads on a condition variable until a mutex-guarded flag is set, so that no Set slips
 * between a waiter's check and its sleep.
 */
#include "common/Event.h"

#include <chrono>

void Event::Set() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        set_ = true;
    }
    cv_.notify_all();
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> guard(lock_);
    return set_;
}

bool Event::Wait(int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock_);
    if (timeoutMs < 0) {
        cv_.wait(guard, [this] { return set_; });
        return true;
    }
    // Returns the flag's value as last checked at the deadline.
    return cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}
