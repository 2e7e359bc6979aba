#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

// The process-wide exit flag: set once by the UI thread at shutdown, polled by every worker loop.
inline std::atomic<bool> g_exitFlag{false};

inline bool ExitRequested() { return g_exitFlag.load(std::memory_order_acquire); }
inline void RequestExit() { g_exitFlag.store(true, std::memory_order_release); }

// A worker's pause: sleeps `ms`, waking every `stepMs` to look at its stop flag and the exit flag.
// True when the whole pause passed, false when it was cut short.
inline bool SleepUnlessStopped(const std::atomic<bool>& stop, int ms, int stepMs = 10) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load() && !ExitRequested()) {
        const auto now = Clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(end - now, std::chrono::milliseconds(stepMs)));
    }
    return false;
}
