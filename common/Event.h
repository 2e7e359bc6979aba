#pragma once

#include <condition_variable>
#include <mutex>

// A manual-reset event: once set it stays set, waking every waiter, until Reset.
class Event {
public:
    static constexpr int kInfinite = -1;

    explicit Event(bool initiallySet = false) : set_(initiallySet) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits until the event is set or `timeoutMs` pass (kInfinite: no bound).
    // Returns true when the event was set.
    bool Wait(int timeoutMs = kInfinite) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable cv_;
    bool set_;
};
