#pragma once

#include <atomic>

// The process-wide exit flag: set once by the UI thread at shutdown, polled by every worker loop.
inline std::atomic<bool> g_exitFlag{false};

inline bool ExitRequested() { return g_exitFlag.load(std::memory_order_acquire); }
inline void RequestExit() { g_exitFlag.store(true, std::memory_order_release); }
