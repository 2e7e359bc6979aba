#pragma once

#include <algorithm>

#include "common/WakeablePoll.h"

// Results of SendData and ReceiveData, shared by the TCP and UDP sockets. The numbers are fixed:
// callers compare against them.
inline constexpr int SOCK_OK = 1901;       // the whole buffer was sent or received
inline constexpr int SOCK_CLOSED = 1902;   // the peer closed the connection (a receive gave 0)
inline constexpr int SOCK_ERROR = 1903;    // no socket, no buffer, or a socket error
inline constexpr int SOCK_TIMEOUT = 1904;  // not ready within the wait (1 s send, none receive)

// Waits up to `waitMs` for `fd` to be readable: SOCK_OK when it is, SOCK_TIMEOUT when nothing
// came or a stop woke the wait, SOCK_ERROR for a bad descriptor.
inline int WaitReadable(WakeablePoll& wake, int fd, int waitMs) {
    switch (wake.Wait(fd, std::max(waitMs, 0))) {
        case WakeablePoll::Result::Readable:
            return SOCK_OK;
        case WakeablePoll::Result::Error:
            return SOCK_ERROR;
        default:
            return SOCK_TIMEOUT;
    }
}
