#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/Event.h"
#include "client/session/SessionTables.h"
#include "client/udp/PeerRoutes.h"
#include "client/udp/RelayDirectory.h"
#include "client/udp/TransmitServer.h"
#include "client/udp/UdpSockets.h"

// The server session as the UDP side uses it.
struct UdpServerLink {
    std::function<int(const ServerMsgHeader&)> sendServerMsg;
    std::function<std::string()> serverHost;  // the configured server address
};

// The peers of the route prober's three passes and the TCP side of the routes, filled in by the
// windows and subsystems that own them. Every member is optional; an empty one means nobody.
// They are called on the prober's thread without the main lock held.
struct UdpPeerSources {
    // Friend pass: user ids of the friends whose chat window is open.
    std::function<std::vector<int>()> openChatUserIds;
    // Room pass: a copy of the visible room window's members.
    std::function<std::vector<OnlineUser>()> roomMembers;
    // Transfer pass: client numbers of the transfer partners.
    std::function<std::vector<uint32_t>()> transferPartners;
    // This client runs the TCP listener.
    std::function<bool()> listening;
    // 1501 granted: start the TCP listener.
    std::function<void()> startListener;
    // A probe of route kind 1 or 3 (TCP). Without it such probes only count.
    std::function<void(const OnlineUser& peer, int routeKind, bool friendPass)> tcpProbe;
};

// Where a sender puts a datagram for a peer.
struct PeerDestination {
    std::string host;
    uint16_t port = 0;
};

// Handler of one pair's own packets (video, sound, transfer), called on the socket's thread.
using UdpPacketHandler =
    std::function<void(int socketKind, const PacketFields& fields,
                       std::span<const uint8_t> datagram, const sockaddr_in& from)>;

// The main window's UDP side: the fourteen sockets, the relay role, the relay lists, the route
// table and the two workers (ConnectUserThrd, ConnectTransmitServerThrd). The main window owns
// one; its lock is the main lock of `tables`.
class UdpTransport : public IUdpSocketOwner {
public:
    static constexpr int kConnectUserIntervalMs = 2000;
    static constexpr int kConnectRelayIntervalMs = 500;
    static constexpr int kStopWaitMs = 1000;

    UdpTransport(SessionTables& tables, UdpServerLink link, std::string bindAddress);
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    // ---- start-up and shutdown
    // Binds and starts the fourteen sockets on the bind address.
    bool BindSocket();
    // The echo set to the central server (the session's LoginAddr).
    void LoginAddr();
    // After the login: ask for the relay list, start the relay check and both workers.
    void StartAfterLogin();
    void StartConnectUserThrd();
    void StartConnectTransmitServerThrd();
    // Ends the workers and the relay role, then the sockets' threads. Idempotent.
    void Shutdown();
    // The main window's shutdown ends the workers one by one, in its order, before Shutdown.
    // Each waits at most `waitMs` for the exit event (then for a send in progress).
    void StopConnectUserThrd(int waitMs = kStopWaitMs);
    void StopConnectTransmitServerThrd(int waitMs = kStopWaitMs);

    void SetPeerSources(UdpPeerSources sources);
    // The own packets of a pair of sockets go to `handler`.
    void SetPacketHandler(SocketClass pair, UdpPacketHandler handler);

    // ---- server messages (the session's receiving thread)
    void GetTransmitServerList();                                      // sends 1504
    void ProcessRelayOffer(int32_t arg1);                              // 1501
    void AddTransmitServer(const std::string& address);                // 1502
    void RemoveTransmitServer(const std::string& address);             // 1503
    void ProcessTransmitServerList(std::span<const uint8_t> payload);  // 1504
    bool IsTransmitServer(const std::string& address) const;
    std::string GetRandTransmitServer(uint32_t client, bool allowCandidates);
    // The session is registered again after a lost connection.
    void OnReconnected();

    // ---- routes
    void ZeroUserConnectTime(uint32_t client, int kind) override;
    // The route kind senders use for a peer.
    int RouteKind(uint32_t client) const { return routes_.Kind(client); }
    // Where a datagram for `peer`'s socket of `receivingKind` goes by the peer's route: straight
    // to the peer, or to its relay (or the server) at the relay port of the stream. nullopt for
    // the TCP kinds and for a peer whose port is not known.
    std::optional<PeerDestination> RouteDestination(const OnlineUser& peer, int receivingKind,
                                                    bool allowCandidates = false);
    // One run of the prober's three passes (what ConnectUserThrd does every 2000 ms).
    void RunProbePasses();

    // ---- parts
    UdpSockets& Sockets() { return sockets_; }
    CTransmitServer& TransmitServer() { return transmit_; }
    RelayDirectory& Relays() { return relays_; }
    RouteTable& Routes() { return routes_; }
    const std::string& BindAddress() const { return bindAddress_; }

    // The automation "state" fields of the UDP side.
    void DescribeState(nlohmann::json& out) const;

    // Worker periods; tests shorten them.
    void SetIntervals(int connectUserMs, int connectRelayMs);

    // IUdpSocketOwner
    void OnRelayConfirmation(const std::string& address) override;
    void LearnPort(uint32_t client, int socketKind, const sockaddr_in& from) override;
    void OnPeerPacket(int socketKind, const PacketFields& fields, std::span<const uint8_t> datagram,
                      const sockaddr_in& from) override;

private:
    void ConnectUserThrd();
    void ConnectTransmitServerThrd();
    void ProbePass(const std::vector<OnlineUser>& peers, std::span<const int> kinds,
                   bool friendPass, bool listening);
    void Probe(const OnlineUser& peer, int routeKind, std::span<const int> kinds, bool friendPass);
    bool Nap(int ms);
    uint32_t Self() const { return tables_.clientNumber.load(); }
    std::string ServerHost() const;
    UdpPeerSources Sources() const;
    void StopWorker(std::thread& t, Event& exit, int waitMs);

    SessionTables& tables_;
    UdpServerLink link_;
    std::string bindAddress_;
    RelayDirectory relays_;
    RouteTable routes_;

    mutable std::mutex hooksLock_;
    UdpPeerSources sources_;
    std::array<UdpPacketHandler, 7> handlers_;

    std::atomic<bool> stop_{false};
    std::atomic<int> connectUserMs_{kConnectUserIntervalMs};
    std::atomic<int> connectRelayMs_{kConnectRelayIntervalMs};
    std::mutex workersLock_;
    std::thread connectUser_, connectRelay_;
    Event connectUserExit_, connectRelayExit_;
    bool shutDown_ = false;

    std::shared_ptr<const UdpTransport*> stateHook_;
    // Declared last: their threads call back into everything above.
    CTransmitServer transmit_;
    UdpSockets sockets_;
};
