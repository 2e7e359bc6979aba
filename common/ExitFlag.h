#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// The process-wide exit flag: set once by the UI thread at shutdown, seen by every worker loop.
inline std::atomic<bool> g_exitFlag{false};

namespace stop_wake {
// Sleeping workers wait here, so that setting a stop flag or the exit flag ends their pause at
// once instead of a poll every few milliseconds waking them.
inline std::mutex lock;
inline std::condition_variable changed;
}  // namespace stop_wake

// Wakes every SleepUnlessStopped; call it after setting a stop flag a worker sleeps on.
inline void WakeStoppedSleepers() {
    { std::lock_guard guard(stop_wake::lock); }
    stop_wake::changed.notify_all();
}

inline bool ExitRequested() { return g_exitFlag.load(std::memory_order_acquire); }
inline void RequestExit() {
    g_exitFlag.store(true, std::memory_order_release);
    WakeStoppedSleepers();
}

// A worker's pause: sleeps `ms` unless its stop flag or the exit flag is set, or is set meanwhile
// and announced with WakeStoppedSleepers. True when the whole pause passed, false when it was cut
// short. `stepMs` bounds how late a stop flag set without the announcement is seen.
inline bool SleepUnlessStopped(const std::atomic<bool>& stop, int ms, int stepMs = 1000) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock guard(stop_wake::lock);
    while (!stop.load() && !ExitRequested()) {
        const auto now = Clock::now();
        if (now >= end) return true;
        stop_wake::changed.wait_until(
            guard, std::min<Clock::time_point>(end, now + std::chrono::milliseconds(stepMs)));
    }
    return false;
}
