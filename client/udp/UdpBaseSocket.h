#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "common/Event.h"
#include "common/WakeablePoll.h"
#include "client/session/SockResult.h"
#include "protocol/PacketHeaders.h"

// The pause after every datagram a client socket sends and after every datagram a relay
// forwards, in ms (the option "UDP upload speed"). It is the whole UDP rate limit of the program.
void SetUdpSendPause(int ms);
int UdpSendPause();

// Keeps a sender at one datagram per pause: each wait ends at the next slot of a schedule that
// began with a send (start + n x pause), so the time a send takes and a late wake-up do not add
// up to a slower pace. A sender that falls more than two slots behind (it was idle, or busy
// elsewhere) starts a new schedule rather than catching up in a burst. One sender thread each.
class SendPacer {
public:
    // Call after each datagram; returns at the next slot (at once when `pauseMs` is 0).
    void Wait(int pauseMs);

private:
    std::chrono::steady_clock::time_point next_{};
};

// A dotted IPv4 address, else the first IPv4 address of the host name. False when neither.
bool ResolveIPv4(const std::string& host, in_addr& out);
sockaddr_in MakeSockAddr(in_addr address, uint16_t port);
std::string DottedAddress(const sockaddr_in& address);
inline uint16_t HostPort(const sockaddr_in& address) { return ntohs(address.sin_port); }

// The datagram socket shared by the client's sockets and the relay's: one IPv4 UDP socket bound
// to a local address, polled by one receiving thread that runs the derived class's loop.
// Classes that override ReceivingLoop must call StopReceiving in their own destructor, before
// their members go.
class UdpSocketCore {
public:
    static constexpr int kStopWaitMs = 2000;
    static constexpr int kPollSleepMs = 15;
    // How long an idle receiving thread waits in poll; a stop wakes it at once.
    static constexpr int kIdleWaitMs = 1000;
    static constexpr int kSendWaitMs = 1000;

    UdpSocketCore() = default;
    UdpSocketCore(const UdpSocketCore&) = delete;
    UdpSocketCore& operator=(const UdpSocketCore&) = delete;
    virtual ~UdpSocketCore();

    // A new socket bound to `address` (dotted or a host name) and `port`. The thread is not
    // started. False, and no socket, on any failure.
    bool Bind(const std::string& address, uint16_t port);
    // Starts the receiving thread. `priority` is accepted for the callers' sake; the thread
    // runs at the normal priority (ordinary users get no higher one).
    bool StartReceiving(int priority);
    // Asks the thread to end and waits at most 2000 ms. False when there is no socket.
    virtual bool StopReceiving();

    // One datagram to one address: SOCK_OK, SOCK_ERROR (no socket, null buffer, send failed),
    // SOCK_TIMEOUT (not writable within 1 s).
    virtual int SendData(const void* buffer, size_t length, const sockaddr_in& to);
    // Resolves `host` and sends. An unresolvable host gives SOCK_ERROR; the socket stays.
    int SendTo(const void* buffer, size_t length, const std::string& host, uint16_t port);
    // At most one datagram, waiting up to `waitMs` for it: SOCK_TIMEOUT when none came.
    int ReceiveData(void* buffer, size_t capacity, sockaddr_in& from, size_t& count,
                    int waitMs = 0);

    bool HasSocket() const { return fd_.load() >= 0; }
    bool Running() const { return running_.load(); }
    uint16_t LocalPort() const;
    // Closes the socket (after the thread, if any, was stopped).
    void Close();

protected:
    // The body of the receiving thread; the base returns at once.
    virtual void ReceivingLoop() {}
    // Ends the loop from inside it (the socket stays bound).
    void EndLoop() { running_.store(false); }
    // Sends without any pause.
    int SendDatagram(const void* buffer, size_t length, const sockaddr_in& to);

    // The loop every socket runs: polls while running; a received datagram goes to `handle`
    // (span of the bytes, source) inside the catch guard named `where`.
    template <class Handle>
    void PollLoop(std::span<uint8_t> buffer, const char* where, Handle&& handle);

private:
    void JoinThread();

    std::atomic<int> fd_{-1};
    std::atomic<bool> running_{false};
    WakeablePoll wake_;  // StopReceiving ends the thread's wait at once
    Event exit_;
    std::mutex threadLock_;
    std::thread thread_;
};

// Base of the main window's sockets: every send is followed by the UDP send pause, and the
// socket can send echoes.
class CUdpBaseSocket : public UdpSocketCore {
public:
    int SendData(const void* buffer, size_t length, const sockaddr_in& to) override;
    // The echo 1909 of `form` (24 or 20 bytes) with the sender's client number, the socket kind
    // and the addressee (0 when none).
    virtual int SendEcho(const sockaddr_in& to, uint32_t clientNumber, int kind, HeaderForm form,
                         uint32_t destination);
    virtual int SendEcho(const std::string& host, uint16_t port, uint32_t clientNumber, int kind,
                         HeaderForm form, uint32_t destination);
    // An echo without addressee arrived from `from`; the base does nothing.
    virtual void OnEcho(uint32_t clientNumber, const sockaddr_in& from) {}
};

// ---- template

#include <chrono>

#include "common/ErrorLog.h"

template <class Handle>
void UdpSocketCore::PollLoop(std::span<uint8_t> buffer, const char* where, Handle&& handle) {
    const auto nap = std::chrono::milliseconds(kPollSleepMs);
    while (running_.load()) {
        sockaddr_in from{};
        size_t count = 0;
        // Waiting in poll instead of napping: an idle socket does not wake its thread, and a
        // stop ends the wait at once.
        const int rc = ReceiveData(buffer.data(), buffer.size(), from, count, kIdleWaitMs);
        if (rc == SOCK_TIMEOUT) continue;
        if (rc != SOCK_OK) {
            std::this_thread::sleep_for(nap);
            continue;
        }
        Guarded(where, [&] { handle(std::span<const uint8_t>(buffer.data(), count), from); });
    }
}
