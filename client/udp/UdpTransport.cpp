/*
 * Finds a working route to the peers of open chats, the visible room and transfers, and turns it
 * into a destination for senders. After BindSocket, StartAfterLogin starts two workers: one sends
 * the echo set and repeats the probe passes, the other echoes to relay candidates while udpBlocked
 * is set. Answers return on the sockets' threads through the IUdpSocketOwner calls and update
 * routes, learned ports and confirmed relays. Stopping is final, since stop_ is never cleared.
 */
#include "client/udp/UdpTransport.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "client/platform/Automation.h"
#include "common/ExitFlag.h"
#include "protocol/ServerEndpoints.h"
#include "common/ErrorLog.h"

namespace {

// Together the three lists hold kinds 1 to 14 once each, so no two passes send echoes from the
// same socket.
constexpr std::array<int, 8> kFriendPassKinds = {5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::array<int, 4> kRoomPassKinds = {1, 2, 3, 4};
constexpr std::array<int, 2> kTransferPassKinds = {13, 14};

}  // namespace

UdpTransport::UdpTransport(SessionTables& tables, UdpServerLink link, std::string bindAddress)
    : tables_(tables),
      link_(std::move(link)),
      bindAddress_(std::move(bindAddress)),
      relays_(tables.lock),
      routes_(tables.lock),
      stateHook_(std::make_shared<const UdpTransport*>(this)),
      transmit_(TransmitServerLink{[this](const ServerMsgHeader& h) {
                                       return link_.sendServerMsg ? link_.sendServerMsg(h)
                                                                  : SOCK_ERROR;
                                   },
                                   [this] { return Self(); }, bindAddress_}),
      sockets_(this) {
    // Providers run on the UI thread, as does the owner's destruction.
    Automation::AddStateProvider(
        [weak = std::weak_ptr<const UdpTransport*>(stateHook_)](nlohmann::json& out) {
            // Nothing here unregisters the provider, so it may be called after this object is
            // gone. An expired pointer, or a hook already nulled by the destructor, makes it add
            // nothing.
            if (auto p = weak.lock(); p && *p) (*p)->DescribeState(out);
        });
}

// The hook is cleared first, so a state request finds no half-stopped object. Shutdown then joins
// the threads while the members they use still exist.
UdpTransport::~UdpTransport() {
    *stateHook_ = nullptr;
    Shutdown();
}

// ---------------------------------------------------------------- start-up and shutdown

bool UdpTransport::BindSocket() { return sockets_.BindSocket(bindAddress_); }

void UdpTransport::LoginAddr() { sockets_.SendEchoSet(ServerHost(), Self()); }

void UdpTransport::StartAfterLogin() {
    GetTransmitServerList();
    transmit_.StartCheck();
    StartConnectTransmitServerThrd();
    StartConnectUserThrd();
}

void UdpTransport::StartConnectUserThrd() {
    std::lock_guard guard(workersLock_);
    // A worker that has left its loop stays joinable until StopWorker joins it, so a second start
    // does nothing. After Shutdown none may start, as destroying a joinable std::thread ends the
    // program.
    if (connectUser_.joinable() || shutDown_) return;
    connectUserExit_.Reset();
    connectUser_ = std::thread([this] { ConnectUserThrd(); });
}

void UdpTransport::StartConnectTransmitServerThrd() {
    std::lock_guard guard(workersLock_);
    if (connectRelay_.joinable() || shutDown_) return;
    connectRelayExit_.Reset();
    connectRelay_ = std::thread([this] { ConnectTransmitServerThrd(); });
}

void UdpTransport::StopWorker(std::thread& t, Event& exit, int waitMs) {
    // Set before the wake-up, or a sleeper could find it still false and sleep on. Both workers
    // watch this one flag, so stopping either also sends the other out of its loop.
    stop_.store(true);
    WakeStoppedSleepers();
    // Held through the wait and the join, so code running on a worker, peer-source callbacks
    // included, must not start or stop workers: each would wait for the other.
    std::lock_guard guard(workersLock_);
    if (!t.joinable()) return;
    // The bounded wait of the shutdown; the join after it only waits for a send in progress.
    exit.Wait(waitMs);
    t.join();
}

void UdpTransport::StopConnectUserThrd(int waitMs) {
    StopWorker(connectUser_, connectUserExit_, waitMs);
}

void UdpTransport::StopConnectTransmitServerThrd(int waitMs) {
    StopWorker(connectRelay_, connectRelayExit_, waitMs);
}

// A second call returns at once, even while the first still waits. The flag has its own block
// because StopWorker takes the same non-recursive mutex. The workers end before the sockets they
// send through.
void UdpTransport::Shutdown() {
    {
        std::lock_guard guard(workersLock_);
        if (shutDown_) return;
        shutDown_ = true;
    }
    StopConnectUserThrd();
    StopConnectTransmitServerThrd();
    transmit_.StopCheck();
    sockets_.StopAll();
}

void UdpTransport::SetPeerSources(UdpPeerSources sources) {
    std::lock_guard guard(hooksLock_);
    sources_ = std::move(sources);
}

// Returns a copy so that callbacks run without hooksLock_; after SetPeerSources, a run in progress
// may still call the old ones.
UdpPeerSources UdpTransport::Sources() const {
    std::lock_guard guard(hooksLock_);
    return sources_;
}

void UdpTransport::SetPacketHandler(SocketClass pair, UdpPacketHandler handler) {
    std::lock_guard guard(hooksLock_);
    handlers_[static_cast<size_t>(pair)] = std::move(handler);
}

// Takes effect at the next Nap; a sleep under way keeps its old length.
void UdpTransport::SetIntervals(int connectUserMs, int connectRelayMs) {
    connectUserMs_ = connectUserMs;
    connectRelayMs_ = connectRelayMs;
}

std::string UdpTransport::ServerHost() const {
    return link_.serverHost ? link_.serverHost() : std::string("127.0.0.1");
}

bool UdpTransport::Nap(int ms) { return ::SleepUnlessStopped(stop_, ms); }

// ---------------------------------------------------------------- relays

void UdpTransport::GetTransmitServerList() {
    ServerMsgHeader h;
    h.code = MSG_RELAY_LIST;
    if (link_.sendServerMsg) link_.sendServerMsg(h);
}

void UdpTransport::ProcessRelayOffer(int32_t arg1) {
    if (arg1 == 0) return;
    transmit_.OnRelayOffer();
    if (auto start = Sources().startListener) start();
}

void UdpTransport::AddTransmitServer(const std::string& address) {
    relays_.AddTransmitServer(address);
}

void UdpTransport::RemoveTransmitServer(const std::string& address) {
    relays_.RemoveTransmitServer(address);
}

void UdpTransport::ProcessTransmitServerList(std::span<const uint8_t> payload) {
    relays_.ProcessTransmitServerList(payload);
}

bool UdpTransport::IsTransmitServer(const std::string& address) const {
    return relays_.IsTransmitServer(address);
}

std::string UdpTransport::GetRandTransmitServer(uint32_t client, bool allowCandidates) {
    return relays_.GetRandTransmitServer(client, allowCandidates);
}

void UdpTransport::OnReconnected() { transmit_.Announce(); }

void UdpTransport::OnRelayConfirmation(const std::string& address) {
    // The server confirms every echo; it stays the fallback and never joins the confirmed list.
    in_addr server{};
    // The configured host may be a name, so it is resolved and written in dotted form before the
    // comparison.
    if (ResolveIPv4(ServerHost(), server) && DottedAddress(MakeSockAddr(server, 0)) == address)
        return;
    relays_.Confirm(address);
}

void UdpTransport::ConnectTransmitServerThrd() {
    while (!stop_.load() && !ExitRequested()) {
        // The return below leaves only this run, not the thread, which naps and looks again; a
        // change of udpBlocked is noticed at the next round.
        Guarded("CTolvaneDlg::ConnectTransmitServerThrd", [&] {
            if (!tables_.udpBlocked.load()) return;
            // Copied under the lock, sent without it: fourteen paced sends per relay.
            for (const std::string& relay : relays_.Candidates())
                sockets_.SendEchoSet(relay, Self());
        });
        Nap(connectRelayMs_.load());
    }
    connectRelayExit_.Set();
}

// ---------------------------------------------------------------- routes

void UdpTransport::ZeroUserConnectTime(uint32_t client, int kind) {
    routes_.ZeroUserConnectTime(client, kind);
}

void UdpTransport::LearnPort(uint32_t client, int socketKind, const sockaddr_in& from) {
    const std::string address = DottedAddress(from);
    std::lock_guard guard(tables_.lock);
    ApplyLearnedPort(tables_.onlineUsers, client, socketKind, address, HostPort(from));
}

void UdpTransport::OnPeerPacket(int socketKind, const PacketFields& fields,
                                 std::span<const uint8_t> datagram, const sockaddr_in& from) {
    const SocketKindInfo* info = FindSocketKind(socketKind);
    if (!info) return;
    // Copied under the lock and called without it, so a handler can itself call SetPacketHandler
    // without a deadlock.
    UdpPacketHandler handler;
    {
        std::lock_guard guard(hooksLock_);
        handler = handlers_[static_cast<size_t>(info->socketClass)];
    }
    if (handler) handler(socketKind, fields, datagram, from);
}

// `receivingKind` names the peer's socket, so its port is read directly, while Probe starts from
// this client's sending kinds and has to go through PartnerKind.
std::optional<PeerDestination> UdpTransport::RouteDestination(const OnlineUser& peer,
                                                               int receivingKind,
                                                               bool allowCandidates) {
    if (!IsSocketKind(receivingKind)) return std::nullopt;
    switch (routes_.Kind(peer.clientNumber)) {
        case kRouteDirect: {
            const uint32_t port = peer.Port(receivingKind);
            if (port == 0 || port > 0xFFFF || peer.address.empty()) return std::nullopt;
            return PeerDestination{peer.address, static_cast<uint16_t>(port)};
        }
        case kRouteRelay: {
            std::string relay = relays_.GetRandTransmitServer(peer.clientNumber, allowCandidates);
            if (relay.empty()) relay = ServerHost();
            // The stream's relay port is the one its out socket registers at.
            return PeerDestination{relay, kRegistrationPortByKind[PairKeyKind(receivingKind)]};
        }
    }
    return std::nullopt;
}

// The addressee decides how the receiver's ClientUdpSocket::Handle reads the echo: 0 on the direct
// route confirms kind 0 there, the peer's number on the relay route confirms kind 2.
void UdpTransport::Probe(const OnlineUser& peer, int routeKind, std::span<const int> kinds,
                          bool friendPass) {
    switch (routeKind) {
        case kRouteDirect:
            // A port of the peer that is still unknown is 0, and SendEchoes skips it.
            sockets_.SendEchoes(peer.address, kinds, Self(), 0,
                                [&](int kind) { return peer.Port(PartnerKind(kind)); });
            return;
        case kRouteRelay: {
            std::string relay = relays_.GetRandTransmitServer(peer.clientNumber, false);
            if (relay.empty()) relay = ServerHost();
            sockets_.SendEchoes(relay, kinds, Self(), peer.clientNumber,
                                [](int kind) { return kRegistrationPortByKind[kind]; });
            return;
        }
        default:
            // TCP kinds: the peer connection manager probes them; without it they only count.
            if (auto probe = Sources().tcpProbe) probe(peer, routeKind, friendPass);
            return;
    }
}

// Steps each peer at most once per call, as a repeat would advance its route twice. With self 9
// and peers 7, 0, 7, 9, only the first 7 is probed. A friend who is also in the room is still
// stepped in both passes.
void UdpTransport::ProbePass(const std::vector<OnlineUser>& peers, std::span<const int> kinds,
                              bool friendPass, bool listening) {
    const uint32_t self = Self();
    std::set<uint32_t> seen;
    for (const OnlineUser& peer : peers) {
        if (peer.clientNumber == 0 || peer.clientNumber == self) continue;
        if (!seen.insert(peer.clientNumber).second) continue;
        RouteEntry entry;
        {
            // One hold of the lock covers context and step, so the route follows from one state of
            // the user table. The entry is copied out because Probe resolves names and sends,
            // which would hold up the main lock.
            std::lock_guard guard(tables_.lock);
            RouteContext ctx;
            auto it = tables_.onlineUsers.find(peer.clientNumber);
            ctx.peerUnreachable = it != tables_.onlineUsers.end() && it->second.udpBlocked != 0;
            ctx.selfBlocked = tables_.udpBlocked.load();
            ctx.selfListens = listening;
            ctx.peerIsRelay = relays_.IsTransmitServer(peer.address);
            entry = routes_.Step(peer.clientNumber, ctx);
        }
        Probe(peer, entry.kind, kinds, friendPass);
    }
}

void UdpTransport::RunProbePasses() {
    const UdpPeerSources src = Sources();
    // Asked once, so the three passes step their routes with the same answer.
    const bool listening = src.listening && src.listening();

    std::vector<OnlineUser> friends;
    if (src.openChatUserIds) {
        const std::vector<int> ids = src.openChatUserIds();
        std::lock_guard guard(tables_.lock);
        for (int id : ids)
            if (auto it = tables_.friends.find(id); it != tables_.friends.end())
                friends.push_back(it->second);
    }
    ProbePass(friends, kFriendPassKinds, true, listening);

    std::vector<OnlineUser> members;
    if (src.roomMembers) {
        members = src.roomMembers();
        std::lock_guard guard(tables_.lock);
        // The room's copy lacks ports learned from echoes; without this step, direct probes to
        // such members would be skipped or go to an old port.
        for (OnlineUser& m : members) TakeKnownPorts(m, tables_.onlineUsers);
    }
    ProbePass(members, kRoomPassKinds, false, listening);

    std::vector<OnlineUser> partners;
    if (src.transferPartners) {
        const std::vector<uint32_t> numbers = src.transferPartners();
        std::lock_guard guard(tables_.lock);
        for (uint32_t c : numbers)
            if (auto it = tables_.onlineUsers.find(c); it != tables_.onlineUsers.end())
                partners.push_back(it->second);
    }
    ProbePass(partners, kTransferPassKinds, false, listening);
}

void UdpTransport::ConnectUserThrd() {
    // Sent once per thread start, ahead of the first pass; only the probes repeat.
    Guarded("CTolvaneDlg::ConnectUserThrd", [&] { LoginAddr(); });
    while (!stop_.load() && !ExitRequested()) {
        Guarded("CTolvaneDlg::ConnectUserThrd", [&] { RunProbePasses(); });
        Nap(connectUserMs_.load());
    }
    connectUserExit_.Set();
}

// ---------------------------------------------------------------- automation

void UdpTransport::DescribeState(nlohmann::json& out) const {
    // No lock spans the whole description, so its fields can stem from slightly different moments.
    // A socket not yet bound shows port 0.
    nlohmann::json ports = nlohmann::json::array();
    for (int k = 1; k <= kSocketKindCount; ++k) ports.push_back(sockets_.Port(k));
    out["udp_address"] = bindAddress_;
    out["udp_ports"] = ports;
    out["relay_role"] = transmit_.State();
    out["relay_registrations"] = transmit_.Registry().Size();
    out["relay_candidates"] = relays_.Candidates();
    out["relay_confirmed"] = relays_.Confirmed();
    nlohmann::json peers = nlohmann::json::object();
    for (const auto& [client, relay] : relays_.PeerRelays()) peers[std::to_string(client)] = relay;
    out["peer_relays"] = peers;
    nlohmann::json routes = nlohmann::json::object();
    for (const auto& [client, e] : routes_.Snapshot())
        routes[std::to_string(client)] = {{"kind", e.kind}, {"attempts", e.attempts}};
    out["routes"] = routes;
}
