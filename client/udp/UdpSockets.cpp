/*
 * Gives the client's fourteen UDP sockets their ports, reads what reaches them and sends echoes
 * from them. BindSocket comes first: until then the ports are 0 and no sender counts as one of the
 * client's own. A datagram goes from ReceivingLoop to Handle, which turns echoes and relay
 * confirmations into calls on the owner and hands most other packets on. The table helpers take no
 * lock, so their callers hold the one guarding the user table.
 */
#include "client/udp/UdpSockets.h"

#include <algorithm>

#include "protocol/ServerEndpoints.h"

bool ApplyLearnedPort(std::map<uint32_t, OnlineUser>& onlineUsers, uint32_t client, int socketKind,
                      const std::string& fromAddress, uint16_t port) {
    if (!IsSocketKind(socketKind)) return false;
    auto it = onlineUsers.find(client);
    // Without the test for an empty sender, it would match a user whose own address is still
    // empty.
    if (it == onlineUsers.end() || fromAddress.empty() || it->second.address != fromAddress)
        return false;
    const int field = PartnerKind(socketKind);
    if (it->second.Port(field) == port) return false;
    it->second.SetPort(field, port);
    return true;
}

// With 5000 in `peer`, a recorded 0 leaves 5000 in place, while a recorded 6000 replaces it.
void TakeKnownPorts(OnlineUser& peer, const std::map<uint32_t, OnlineUser>& onlineUsers) {
    auto it = onlineUsers.find(peer.clientNumber);
    if (it == onlineUsers.end()) return;
    for (int kind = 1; kind <= kSocketKindCount; ++kind)
        if (const uint32_t port = it->second.Port(kind)) peer.SetPort(kind, port);
}

// ---------------------------------------------------------------- ClientUdpSocket

ClientUdpSocket::ClientUdpSocket(IUdpSocketOwner* owner, int kind, const char* loopName)
    : owner_(owner), kind_(kind), loopName_(loopName) {}

// The thread runs this class's ReceivingLoop and reads isOwn_, so it must end here; in the base
// destructor both would already be gone.
ClientUdpSocket::~ClientUdpSocket() { StopReceiving(); }

void ClientUdpSocket::OnEcho(uint32_t clientNumber, const sockaddr_in& from) {
    if (owner_) owner_->LearnPort(clientNumber, kind_, from);
}

void ClientUdpSocket::ReceivingLoop() {
    std::array<uint8_t, kMediaDatagramSize> buffer{};
    const size_t size = Form() == HeaderForm::Media ? kMediaDatagramSize : kTransferDatagramSize;
    PollLoop(std::span<uint8_t>(buffer.data(), size), loopName_,
             [&](std::span<const uint8_t> d, const sockaddr_in& from) { Handle(d, from); });
}

// The addressee tells which way an echo came. With 0 it came straight, so kind 0 is confirmed and
// its source port learned. Otherwise it came through a relay: only kind 2 is confirmed, because
// the source port is not the peer's.
void ClientUdpSocket::Handle(std::span<const uint8_t> datagram, const sockaddr_in& from) {
    const auto f = ReadPacketFields(datagram, Form());
    if (!f) return;  // shorter than the header form: dropped unread
    switch (f->code) {
        case kPacketEcho:
            if (!owner_) return;
            if (f->addressee == 0) {
                owner_->ZeroUserConnectTime(f->sender, 0);
                OnEcho(f->sender, from);
            } else {
                owner_->ZeroUserConnectTime(f->sender, 2);
            }
            return;
        case kPacketRelayConfirm:
            if (owner_) owner_->OnRelayConfirmation(DottedAddress(from));
            return;
        case kPacketStop:
            // Only the transfer form obeys a stop, and only from an own socket. On a media socket
            // the same code leaves the switch and reaches the owner as an ordinary packet.
            if (Form() == HeaderForm::Transfer) {
                if (isOwn_ && isOwn_(from)) EndLoop();
                return;
            }
            break;
    }
    if (owner_) owner_->OnPeerPacket(kind_, *f, datagram, from);
}

// ---------------------------------------------------------------- port search

bool IsRelayFixedPort(uint32_t port) {
    return std::find(kRegistrationPorts.begin(), kRegistrationPorts.end(), port) !=
           kRegistrationPorts.end();
}

// Added in 32 bits: after 65535 the start is 65536, for which SearchPort returns 0, where 16 bits
// would wrap and search again from the bottom.
uint32_t PortSearchStart(int kind, uint16_t previousPort) {
    if (kind == 13) return kClientTransferPortStart;
    if (kind == 1) return kClientMediaPortStart;
    return static_cast<uint32_t>(previousPort) + 1;
}

// Start 0 becomes 1, because binding port 0 lets the system choose. From 9849, with 9849 and 9850
// kept for the relay, the first port tried is 9851. The 32-bit counter lets the loop end after
// 65535.
uint16_t SearchPort(uint32_t start, const std::function<bool(uint16_t)>& tryBind) {
    for (uint32_t port = std::max<uint32_t>(start, 1); port <= 65535; ++port) {
        if (IsRelayFixedPort(port)) continue;
        if (tryBind(static_cast<uint16_t>(port))) return static_cast<uint16_t>(port);
    }
    return 0;
}

// bindOrder counts from 1 and must differ for each kind; a repeated place would leave a 0
// elsewhere, which is no socket kind.
std::array<int, kSocketKindCount> KindsInBindOrder() {
    std::array<int, kSocketKindCount> kinds{};
    for (const SocketKindInfo& k : kSocketKinds)
        kinds[static_cast<size_t>(k.bindOrder - 1)] = k.kind;
    return kinds;
}

// ---------------------------------------------------------------- UdpSockets

namespace {

std::unique_ptr<ClientUdpSocket> MakeClientSocket(IUdpSocketOwner* owner, int kind) {
    switch (FindSocketKind(kind)->socketClass) {
        case SocketClass::CinemaVideo:
            return std::make_unique<CCinemaVideoSocket>(owner, kind);
        case SocketClass::CinemaAudio:
            return std::make_unique<CCinemaAudioSocket>(owner, kind);
        case SocketClass::FriendMovieVideo:
            return std::make_unique<CFriendMovieVideoSocket>(owner, kind);
        case SocketClass::FriendMovieAudio:
            return std::make_unique<FriendMovieAudioSocket>(owner, kind);
        case SocketClass::FriendVideo:
            return std::make_unique<CFriendVideoSocket>(owner, kind);
        case SocketClass::FriendAudio:
            return std::make_unique<CFriendAudioSocket>(owner, kind);
        case SocketClass::Transfer:
            return std::make_unique<CTransferSocket>(owner, kind);
    }
    return nullptr;
}

}  // namespace

UdpSockets::UdpSockets(IUdpSocketOwner* owner) {
    for (int k = 1; k <= kSocketKindCount; ++k) {
        sockets_[static_cast<size_t>(k - 1)] = MakeClientSocket(owner, k);
        sockets_[static_cast<size_t>(k - 1)]->SetOwnSource(
            [this](const sockaddr_in& from) { return IsOwnSource(from); });
    }
}

bool UdpSockets::IsOwnSource(const sockaddr_in& from) const {
    const uint32_t bound = boundAddress_.load();
    if (bound == 0 || from.sin_addr.s_addr != bound) return false;
    const uint16_t port = HostPort(from);
    for (const auto& p : ports_)
        if (port != 0 && p.load() == port) return true;
    return false;
}

// Members are destroyed in reverse order, ports_ before sockets_, so the threads that read ports_
// through IsOwnSource have to end first.
UdpSockets::~UdpSockets() { StopAll(); }

bool UdpSockets::BindSocket(const std::string& address) {
    address_ = address;
    // Resolved once: the search may try thousands of ports.
    in_addr a{};
    if (!ResolveIPv4(address, a)) return false;
    const std::string dotted = DottedAddress(MakeSockAddr(a, 0));
    boundAddress_ = a.s_addr;
    uint16_t previous = 0;
    for (int kind : KindsInBindOrder()) {
        ClientUdpSocket& s = Socket(kind);
        const uint16_t port = SearchPort(PortSearchStart(kind, previous),
                                         [&](uint16_t p) { return s.Bind(dotted, p); });
        // The sockets bound before this one keep receiving until StopAll.
        if (port == 0) return false;
        ports_[static_cast<size_t>(kind - 1)] = port;
        s.StartReceiving(1);
        previous = port;
    }
    return true;
}

void UdpSockets::StopAll() {
    for (auto& s : sockets_)
        if (s) s->StopReceiving();
}

uint16_t UdpSockets::Port(int kind) const {
    return IsSocketKind(kind) ? ports_[static_cast<size_t>(kind - 1)].load() : 0;
}

void UdpSockets::SendEchoes(const std::string& host, std::span<const int> kinds, uint32_t self,
                            uint32_t addressee, const std::function<uint32_t(int kind)>& portOf) {
    in_addr a{};
    if (!ResolveIPv4(host, a)) return;
    for (int kind : kinds) {
        if (!IsSocketKind(kind)) continue;
        const uint32_t port = portOf(kind);
        // Ports arrive as 32 bits; the cast below would turn 65537 into 1, so values that large
        // are skipped.
        if (port == 0 || port > 0xFFFF) continue;
        Socket(kind).SendEcho(MakeSockAddr(a, static_cast<uint16_t>(port)), self, kind,
                              FormOfKind(kind), addressee);
    }
}

void UdpSockets::SendEchoSet(const std::string& host, uint32_t self) {
    std::array<int, kSocketKindCount> kinds{};
    for (int k = 1; k <= kSocketKindCount; ++k) kinds[static_cast<size_t>(k - 1)] = k;
    SendEchoes(host, kinds, self, 0, [](int kind) { return kRegistrationPortByKind[kind]; });
}
