#pragma once

// Results of SendData and ReceiveData, shared by the TCP and UDP sockets. The numbers are fixed:
// callers compare against them.
inline constexpr int SOCK_OK = 1901;       // the whole buffer was sent or received
inline constexpr int SOCK_CLOSED = 1902;   // the peer closed the connection (a receive gave 0)
inline constexpr int SOCK_ERROR = 1903;    // no socket, no buffer, or a socket error
inline constexpr int SOCK_TIMEOUT = 1904;  // not ready within the wait (1 s send, none receive)
