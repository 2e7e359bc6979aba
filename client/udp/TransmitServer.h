#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/Event.h"
#include "protocol/ServerMsg.h"
#include "client/udp/RelayRegistry.h"
#include "client/udp/UdpBaseSocket.h"

class CTransmitServer;

// A relay socket: serves one pair of socket kinds at a fixed port. Echoes register their
// sender's socket in the relay's table (and are confirmed with 1505 once all fourteen sockets
// of that client were heard); every other datagram goes on, unchanged, to its addressee's in
// socket of the pair. Sends do not pause; the loop keeps the pause's pace over its forwards.
class CUdpBaseTransmitSocket : public UdpSocketCore {
public:
    // `keyKind` 0 makes a socket whose loop returns at once.
    CUdpBaseTransmitSocket(CTransmitServer* owner, int keyKind, const char* loopName);
    ~CUdpBaseTransmitSocket() override;

    int KeyKind() const { return keyKind_; }
    HeaderForm Form() const { return FormOfKind(keyKind_); }
    // One received datagram (the loop's body; public for the fuzz target).
    void Handle(std::span<const uint8_t> datagram, const sockaddr_in& from);

protected:
    void ReceivingLoop() override;

private:
    void Forward(uint32_t addressee, std::span<const uint8_t> datagram);

    CTransmitServer* owner_;
    int keyKind_;
    const char* loopName_;
    SendPacer pacer_;  // only the loop's thread forwards
};

#define TOLVANE_TRANSMIT_SOCKET(Class, Key)                                   \
    class Class : public CUdpBaseTransmitSocket {                             \
    public:                                                                   \
        explicit Class(CTransmitServer* owner)                                \
            : CUdpBaseTransmitSocket(owner, Key, #Class "::ReceivingLoop") {} \
    }
TOLVANE_TRANSMIT_SOCKET(CCinemaVideoTransmitSocket, 1);
TOLVANE_TRANSMIT_SOCKET(CCinemaAudioTransmitSocket, 3);
TOLVANE_TRANSMIT_SOCKET(CFriendMovieVideoTransmitSocket, 5);
TOLVANE_TRANSMIT_SOCKET(CFriendMovieAudioTransmitSocket, 7);
TOLVANE_TRANSMIT_SOCKET(CFriendVideoTransmitSocket, 9);
TOLVANE_TRANSMIT_SOCKET(CFriendAudioTransmitSocket, 11);
TOLVANE_TRANSMIT_SOCKET(CTransferTransmitSocket, 13);
#undef TOLVANE_TRANSMIT_SOCKET

// Relay role states.
inline constexpr int kRelayAsking = 0;
inline constexpr int kRelayAllowed = 1;
inline constexpr int kRelayFailed = 2;
inline constexpr int kRelayRunning = 3;

// What the relay role needs of the rest of the client.
struct TransmitServerLink {
    std::function<int(const ServerMsgHeader&)> sendServerMsg;  // to the central server
    std::function<uint32_t()> clientNumber;
    std::string localAddress;  // the address the relay sockets bind and the 1501 names
};

// The relay role of this client: the check thread offers the role to the server (1501) once a
// second until it is granted, then binds the fourteen relay sockets at their fixed ports and
// reports the role running (1502).
class CTransmitServer {
public:
    static constexpr int kCheckIntervalMs = 1000;
    static constexpr int kStopWaitMs = 1000;

    explicit CTransmitServer(TransmitServerLink link);
    CTransmitServer(const CTransmitServer&) = delete;
    CTransmitServer& operator=(const CTransmitServer&) = delete;
    ~CTransmitServer();

    // Starts CheckServerStatThrd (once per run).
    void StartCheck();
    // Binds and starts the fourteen relay sockets in port order; the first failing bind ends it
    // with false and closes the sockets bound before it.
    bool Start();
    // 1501 with a non-zero argument: asking becomes allowed.
    void OnRelayOffer();
    // Ends the check thread (the relay stop flag); waits at most 1000 ms.
    void StopCheck();
    // After the session reconnected: a running relay announces itself again (1502), since the
    // server it had announced itself to may have lost it. The check thread has ended by then.
    void Announce();

    int State() const { return state_.load(); }
    bool IsComplete(uint32_t client) const { return registry_.IsComplete(client); }
    RelayRegistry& Registry() { return registry_; }
    const RelayRegistry& Registry() const { return registry_; }
    const std::string& LocalAddress() const { return link_.localAddress; }
    // The text of the last failed bind ("端口绑定失败：" and the port), kept for the log only.
    std::string FailureText() const;

    // Check thread period; tests shorten it.
    void SetCheckInterval(int ms) { checkMs_ = ms; }

private:
    void CheckServerStatThrd();
    void SendRunning();
    bool SleepUnlessStopped(int ms);

    std::array<std::unique_ptr<CUdpBaseTransmitSocket>, kSocketKindCount> sockets_;
    std::atomic<int> state_{kRelayAsking};
    TransmitServerLink link_;
    mutable std::mutex lock_;  // the thread and the failure text
    Event exit_;
    std::atomic<bool> stop_{false};  // the relay stop flag
    std::thread check_;
    std::atomic<int> checkMs_{kCheckIntervalMs};
    std::string failure_;
    RelayRegistry registry_;
};
