#pragma once

#include <atomic>

// Lets a receiving thread wait in poll for its socket for long stretches while another thread
// can end the wait at once (an eventfd beside the socket). Made lazily; Wake before the first
// Wait is kept for it.
class WakeablePoll {
public:
    enum class Result { Readable, Woken, TimedOut, Error };

    WakeablePoll() = default;
    WakeablePoll(const WakeablePoll&) = delete;
    WakeablePoll& operator=(const WakeablePoll&) = delete;
    ~WakeablePoll();

    // Waits up to `ms` for `fd` to be readable (or to report an error or hang-up, which count as
    // readable so the caller's read sees them), or for a Wake.
    Result Wait(int fd, int ms);
    // Ends the current or the next Wait.
    void Wake();
    // Forgets a Wake that nobody waited for (before a new thread starts waiting).
    void Clear();

private:
    int Handle();

    std::atomic<int> event_{-1};
};
