#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/Event.h"
#include "common/WakeablePoll.h"
#include "client/session/SockResult.h"

// Base of every TCP connection of the client: owns the socket, connects, sends and receives
// whole buffers with short waits, and runs one receiving thread that calls ReceivingLoop.
// It knows nothing of message formats.
//
// Derived classes whose ReceivingLoop uses their own members must call EndReceiving in their
// own destructor; by the time the base destructor runs, the derived part is gone.
class TcpClientSocket {
public:
    static constexpr int kStopWaitMs = 2000;
    static constexpr int kSendWaitMs = 1000;
    // How long a receiving loop waits for bytes in one call; a stop ends the wait at once.
    static constexpr int kIdleWaitMs = 1000;
    // Below the 1000 ms stop bound of the threads that connect, so they end within it.
    static constexpr int kConnectWaitMs = 800;

    TcpClientSocket();
    TcpClientSocket(const TcpClientSocket&) = delete;
    TcpClientSocket& operator=(const TcpClientSocket&) = delete;
    virtual ~TcpClientSocket();

    // The receiving thread's body; the base's returns at once. Poll Running() between reads.
    virtual void ReceivingLoop() {}
    // The greeting a derived class sends right after connecting; the base's does nothing.
    virtual void SendEcho(int32_t id, int32_t value) {}

    // Opens a new blocking IPv4 connection to a dotted address or a host name (first address);
    // the connection must be made within kConnectWaitMs.
    // Any held socket is closed first. On failure the handle is 0 and the result false.
    bool Connect(const std::string& host, uint16_t port);
    // Adopts a connected socket; refused (nothing changes) while a socket is held.
    bool Attach(int handle);
    // Starts the receiving thread. A second call while it runs starts nothing and returns true.
    // Priorities follow the old scale (2 highest .. -2 lowest); raising needs privileges we do
    // not have, so only lower priorities take effect, as nice values of that thread.
    bool StartReceiving(int priority);
    // Clears the running flag and waits at most 2000 ms for the loop to return. Keeps the socket.
    bool StopReceiving();

    int SendData(const void* data, size_t length);
    // A whole block of `length` bytes, waiting up to `waitMs` for its first byte: SOCK_TIMEOUT
    // when none came, or when a stop ended the wait (also in the middle of a block, whose part
    // read is then lost: the loop is ending).
    int ReceiveData(void* buffer, size_t length, int waitMs = 0);

    // The socket descriptor, 0 while there is none.
    int Handle() const { return fd_.load(); }
    bool Running() const { return running_.load(); }

    // Local address to bind before every Connect (the --bind option); empty for none.
    static void SetBindAddress(const std::string& address);
    static std::string BindAddress();

protected:
    // Closes the held socket, after stopping the receiving thread (bounded wait).
    void CloseSocket();
    // CloseSocket, then a loop that missed the bound is waited for: the thread never runs on
    // a destroyed object.
    void EndReceiving();

private:
    void StopThread();
    void ThreadBody(int priority);

    std::atomic<int> fd_{0};
    std::atomic<bool> running_{false};
    Event exitEvent_;
    WakeablePoll wake_;  // StopReceiving ends the loop's wait for bytes
    std::thread thread_;
    std::recursive_mutex controlLock_;  // Connect, Attach, Start/StopReceiving, destruction
    std::mutex sendLock_;               // one whole message at a time on the stream
};
