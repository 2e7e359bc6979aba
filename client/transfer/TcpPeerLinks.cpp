/*
 * Puts the listener's accepted connections and the manager's outgoing ones behind one object, so
 * that callers name only a peer and a route kind. A listener-kind packet goes to the accepted side
 * when that side holds the peer; other packets go to the manager, which consults the accepted side
 * through two callbacks. MakeTcpPeerLinks builds the remaining callbacks over the session tables
 * and the UDP transport, which are captured by reference and must outlive the links.
 */
#include "client/transfer/TcpPeerLinks.h"

#include "client/platform/Automation.h"
#include "client/session/SessionTables.h"
#include "client/udp/PeerRoutes.h"
#include "client/udp/UdpTransport.h"

namespace {

// The callbacks keep a reference to `accepted`. In TcpPeerLinks it outlives the manager, because
// accepted_ is declared before manager_ and so is built first and destroyed last.
TcpTransferLink WithListener(TcpTransferLink link, AcceptedConnections& accepted) {
    link.listening = [&accepted] { return accepted.Listening(); };
    link.acceptedHolds = [&accepted](uint32_t peer) { return accepted.Holds(peer); };
    return link;
}

}  // namespace

TcpPeerLinks::TcpPeerLinks(TcpTransferLink managerLink, AcceptedConnectionsLink acceptLink)
    : accepted_(std::move(acceptLink)),
      manager_(WithListener(std::move(managerLink), accepted_)),
      stateHook_(std::make_shared<const TcpPeerLinks*>(this)) {
    // The provider holds only a weak reference to the hook, so a call after destruction leaves
    // `out` untouched.
    Automation::AddStateProvider(
        [weak = std::weak_ptr<const TcpPeerLinks*>(stateHook_)](nlohmann::json& out) {
            if (auto p = weak.lock(); p && *p) (*p)->DescribeState(out);
        });
}

TcpPeerLinks::~TcpPeerLinks() {
    *stateHook_ = nullptr;
    // The hook is cleared first, so a state query that starts during the shutdown adds nothing.
    Shutdown();
}

bool TcpPeerLinks::SendTransferPacket(uint32_t peer, int routeKind,
                                      std::span<const uint8_t> packet) {
    if (routeKind == kRouteTcpListener && accepted_.Listening() && accepted_.Holds(peer))
        return accepted_.SendTo(peer, packet);
    // The manager gives a connection only once the peer has joined; before that the packet is not
    // sent and the result is false.
    auto c = manager_.GetUserSocket(peer);
    return c && c->SendData(packet.data(), packet.size()) == SOCK_OK;
}

void TcpPeerLinks::SetPacketSink(ITransferPacketSink* sink) {
    accepted_.SetPacketSink(sink);
    manager_.SetPacketSink(sink);
}

void TcpPeerLinks::StartTransmitServer() { accepted_.StartTransmitServer(); }

void TcpPeerLinks::TcpProbe(const OnlineUser& peer, int routeKind, bool friendPass) {
    const uint32_t c = peer.clientNumber;
    if (routeKind == kRouteTcpListener) {
        // An accepted connection has no echo of its own: nothing to probe.
        if (accepted_.Listening() && accepted_.Holds(c)) return;
        // Connect may only mark the peer as asked; ConnectThrd then sends the request, so it must
        // be running. Repeated starts do nothing.
        manager_.Start();
        manager_.Connect(c);
        return;
    }
    if (routeKind != kRouteConnectBack) return;
    manager_.Start();
    manager_.Connect(c);
    // Right after Connect the peer may still be merely asked, and then no echo goes out. The
    // second value is the peer's number for a friend pass, otherwise 0.
    if (auto s = manager_.GetUserSocket(c))
        s->SendEcho(static_cast<int32_t>(manager_.Self()),
                    friendPass ? static_cast<int32_t>(c) : 0);
}

void TcpPeerLinks::ConnectBack(uint32_t asker, const PeerConnectRequest& request) {
    manager_.ConnectBack(asker, request);
}

void TcpPeerLinks::ProcessTcpConnectUser(uint32_t asker, std::span<const uint8_t> payload) {
    if (auto request = PeerConnectRequest::Unpack(payload)) manager_.ConnectBack(asker, *request);
}

void TcpPeerLinks::Shutdown() {
    // ConnectThrd queries accepted_ through the link, so the manager ends before the listener
    // does.
    manager_.Shutdown();
    accepted_.Shutdown();
}

void TcpPeerLinks::DescribeState(nlohmann::json& out) const {
    out["tcp_listening"] = accepted_.Listening();
    nlohmann::json accepted = nlohmann::json::object();
    for (const auto& [client, address] : accepted_.AcceptedMap())
        accepted[std::to_string(client)] = address;
    out["tcp_accepted"] = accepted;
    nlohmann::json peers = nlohmann::json::object();
    for (const auto& [client, state] : manager_.States()) peers[std::to_string(client)] = state;
    out["tcp_peers"] = peers;
    out["tcp_hosts"] = manager_.Hosts();
    out["tcp_forwarded"] = accepted_.Forwarded();
}

std::unique_ptr<TcpPeerLinks> MakeTcpPeerLinks(
    SessionTables& tables, UdpTransport& udp,
    std::function<int(const ServerMsgHeader&, std::span<const uint8_t>)> sendServerMsg,
    std::function<std::string()> serverHost, std::function<int()> tcpSendPauseMs) {
    // Read once: both links keep this copy for their whole life.
    const std::string own = udp.BindAddress();
    TcpTransferLink m;
    m.self = [&tables] { return tables.clientNumber.load(); };
    m.ownAddress = [own] { return own; };
    m.onlineUser = [&tables](uint32_t peer) -> std::optional<OnlineUser> {
        // The record is copied out under the lock, so the caller can use it after the table
        // changes.
        std::lock_guard guard(tables.lock);
        auto it = tables.onlineUsers.find(peer);
        if (it == tables.onlineUsers.end()) return std::nullopt;
        return it->second;
    };
    m.isTransmitServer = [&udp](const std::string& a) { return udp.IsTransmitServer(a); };
    m.randTransmitServer = [&udp](uint32_t peer, bool candidates) {
        return udp.GetRandTransmitServer(peer, candidates);
    };
    // Copied, not moved, because acceptsListener below captures it too.
    m.serverHost = serverHost;
    m.sendServerMsg = std::move(sendServerMsg);
    m.zeroUserConnectTime = [&udp](uint32_t client, int kind) {
        udp.ZeroUserConnectTime(client, kind);
    };
    // A connect-back goes only to a listener this client knows: a relay, the server, or the
    // asker itself (a listening asker names its own address).
    m.acceptsListener = [&tables, &udp, serverHost](const std::string& a, uint32_t asker) {
        if (udp.IsTransmitServer(a) || (serverHost && serverHost() == a)) return true;
        std::lock_guard guard(tables.lock);
        auto it = tables.onlineUsers.find(asker);
        return it != tables.onlineUsers.end() && it->second.address == a;
    };
    AcceptedConnectionsLink a;
    // Must come before `m` is moved into the constructor.
    a.self = m.self;
    a.tcpSendPauseMs = std::move(tcpSendPauseMs);
    a.bindAddress = own;
    return std::make_unique<TcpPeerLinks>(std::move(m), std::move(a));
}

void ConnectTcpProbes(UdpPeerSources& sources, TcpPeerLinks& links) {
    // The hooks keep a reference, so `links` must outlive their use.
    sources.listening = [&links] { return links.Listening(); };
    sources.startListener = [&links] { links.StartTransmitServer(); };
    sources.tcpProbe = [&links](const OnlineUser& peer, int kind, bool friendPass) {
        links.TcpProbe(peer, kind, friendPass);
    };
}
