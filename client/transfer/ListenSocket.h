#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Event.h"

// The TCP listener of a client in the relay role. Its accept thread hands each accepted socket
// to the owner and waits until the owner has taken it; the list counts the live accepted
// sockets against the maximum. The connections made on them own and close the sockets.
class CListenSocket {
public:
    static constexpr int kStopWaitMs = 2000;
    static constexpr size_t kDefaultMaximum = 1000;

    // Called on the accept thread with the new socket and the peer's dotted address.
    using AcceptHandler = std::function<void(int fd, const std::string& remote)>;

    explicit CListenSocket(AcceptHandler onAccepted);
    ~CListenSocket();
    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    // Binds `port` on `bindAddress` (any local address when empty) and listens. True at once
    // when a socket is already held.
    bool Listen(uint16_t port, const std::string& bindAddress = {});
    void SetMaximum(size_t maximum) { maximum_.store(maximum); }
    // Starts the accept thread.
    void StartAccepting();
    // Takes one connection; false when the listener is gone (the thread ends).
    bool Accept();

    // A released connection's socket leaves the list.
    void Remove(int fd);
    size_t Count() const;
    uint16_t Port() const { return port_; }

private:
    void AcceptThrd();

    AcceptHandler onAccepted_;
    std::atomic<int> fd_{0};
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<size_t> maximum_{kDefaultMaximum};
    Event exit_;
    std::thread thread_;
    mutable std::mutex listLock_;
    std::vector<int> accepted_;  // oldest first
};
