#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "client/transfer/AcceptedConnections.h"
#include "client/transfer/PeerLinks.h"
#include "client/transfer/TcpTransfer.h"

struct SessionTables;
class UdpTransport;
struct UdpPeerSources;

// The TCP routes of the transfers (kinds 1 and 3): the listening side of a relay and the peer
// connection manager, as the transfer senders, the route prober and the session use them.
class TcpPeerLinks : public ITcpPeerLinks {
public:
    // `managerLink.listening` and `managerLink.acceptedHolds` are filled in here.
    TcpPeerLinks(TcpTransferLink managerLink, AcceptedConnectionsLink acceptLink);
    ~TcpPeerLinks() override;
    TcpPeerLinks(const TcpPeerLinks&) = delete;
    TcpPeerLinks& operator=(const TcpPeerLinks&) = delete;

    // ITcpPeerLinks
    bool SendTransferPacket(uint32_t peer, int routeKind,
                            std::span<const uint8_t> packet) override;

    // Both sides hand the transfer packets addressed to this client to `sink`.
    void SetPacketSink(ITransferPacketSink* sink);
    // The relay role was granted: the listener starts.
    void StartTransmitServer();
    bool Listening() const { return accepted_.Listening(); }
    // The route prober's probe of a TCP kind.
    void TcpProbe(const OnlineUser& peer, int routeKind, bool friendPass);
    // 1301 from the server.
    void ConnectBack(uint32_t asker, const PeerConnectRequest& request);
    // The same from the session's payload; a payload shorter than the list is dropped.
    void ProcessTcpConnectUser(uint32_t asker, std::span<const uint8_t> payload);
    // The TCP stop flag, ConnectThrd (1000 ms), the outgoing connections (each says 1302), then
    // the listener (2000 ms) and the accepted connections. Idempotent.
    void Shutdown();

    CTcpTransfer& Manager() { return manager_; }
    AcceptedConnections& Accepted() { return accepted_; }

    // The automation "state" fields of the TCP side.
    void DescribeState(nlohmann::json& out) const;

private:
    AcceptedConnections accepted_;
    CTcpTransfer manager_;
    std::shared_ptr<const TcpPeerLinks*> stateHook_;
};

// The links of a client: the session's tables, its server messages and the UDP side's relays
// and routes. `tcpSendPauseMs` gives the current TCP send pause.
std::unique_ptr<TcpPeerLinks> MakeTcpPeerLinks(
    SessionTables& tables, UdpTransport& udp,
    std::function<int(const ServerMsgHeader&, std::span<const uint8_t>)> sendServerMsg,
    std::function<std::string()> serverHost, std::function<int()> tcpSendPauseMs);

// The route prober's TCP hooks (listening, the listener's start, the TCP probes) on `links`.
void ConnectTcpProbes(UdpPeerSources& sources, TcpPeerLinks& links);
