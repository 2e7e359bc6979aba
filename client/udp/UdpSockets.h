#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "client/udp/UdpBaseSocket.h"
#include "protocol/WireRecords.h"

// What the main window's sockets need of their owner. Called on the sockets' receiving threads.
class IUdpSocketOwner {
public:
    virtual ~IUdpSocketOwner() = default;
    // An echo confirmed a route kind (0 straight from the peer, 2 through a relay).
    virtual void ZeroUserConnectTime(uint32_t client, int kind) = 0;
    // A relay confirmation 1505 came from `address`.
    virtual void OnRelayConfirmation(const std::string& address) = 0;
    // An echo without addressee from `client` reached the socket of `socketKind` from `from`.
    virtual void LearnPort(uint32_t client, int socketKind, const sockaddr_in& from) = 0;
    // Any other packet, header checked against the socket's form; for the traffic of the pair.
    virtual void OnPeerPacket(int socketKind, const PacketFields& fields,
                              std::span<const uint8_t> datagram, const sockaddr_in& from) {}
};

// The learned-port rule: an echo reaching the socket of `socketKind` was sent by the peer's
// socket of the partner kind, so its source port is written there. Only users in the table are
// touched, and only by an echo from the address the server gave for them (anyone else could
// redirect the peer's route). True when the field changed.
bool ApplyLearnedPort(std::map<uint32_t, OnlineUser>& onlineUsers, uint32_t client, int socketKind,
                      const std::string& fromAddress, uint16_t port);
// A peer record copied from elsewhere (a room's member table) takes the ports of its online-user
// record where those are known: learned ports are written there only, and a peer whose UDP the
// server never heard has nothing but them.
void TakeKnownPorts(OnlineUser& peer, const std::map<uint32_t, OnlineUser>& onlineUsers);

// One of the main window's fourteen sockets: handles the packets common to all of them (echo,
// relay confirmation, stop on the transfer pair) and hands every other packet to its owner.
class ClientUdpSocket : public CUdpBaseSocket {
public:
    ClientUdpSocket(IUdpSocketOwner* owner, int kind, const char* loopName);
    ~ClientUdpSocket() override;

    int Kind() const { return kind_; }
    // Whether a datagram from `from` came from one of this client's own sockets; a stop packet
    // from anywhere else is ignored. Unset: nothing is own.
    void SetOwnSource(std::function<bool(const sockaddr_in&)> isOwn) { isOwn_ = std::move(isOwn); }
    HeaderForm Form() const { return FormOfKind(kind_); }
    void OnEcho(uint32_t clientNumber, const sockaddr_in& from) override;
    // One received datagram (the loop's body; public for the fuzz target).
    void Handle(std::span<const uint8_t> datagram, const sockaddr_in& from);

protected:
    void ReceivingLoop() override;

private:
    IUdpSocketOwner* owner_;
    std::function<bool(const sockaddr_in&)> isOwn_;
    int kind_;
    const char* loopName_;
};

#define TOLVANE_CLIENT_SOCKET(Class)                                     \
    class Class : public ClientUdpSocket {                              \
    public:                                                              \
        Class(IUdpSocketOwner* owner, int kind)                          \
            : ClientUdpSocket(owner, kind, #Class "::ReceivingLoop") {} \
    }
TOLVANE_CLIENT_SOCKET(CCinemaVideoSocket);
TOLVANE_CLIENT_SOCKET(CCinemaAudioSocket);
TOLVANE_CLIENT_SOCKET(CFriendMovieVideoSocket);
TOLVANE_CLIENT_SOCKET(FriendMovieAudioSocket);
TOLVANE_CLIENT_SOCKET(CFriendVideoSocket);
TOLVANE_CLIENT_SOCKET(CFriendAudioSocket);
TOLVANE_CLIENT_SOCKET(CTransferSocket);
#undef TOLVANE_CLIENT_SOCKET

// ---- port search

// The relay's fixed ports (8849..8862 without 8853/8854, 9849, 9850). The client's own sockets
// never take them, so that this client can still take the relay role on the same address.
bool IsRelayFixedPort(uint32_t port);
// Where the search of `kind`'s socket starts: 9849 for the transfer out socket, 8950 for the
// room video out socket, else the port of the socket bound just before it + 1.
uint32_t PortSearchStart(int kind, uint16_t previousPort);
// The first port from `start` up to 65535, relay ports passed over, that `tryBind` takes; 0 when
// none.
uint16_t SearchPort(uint32_t start, const std::function<bool(uint16_t)>& tryBind);
// The kinds in bind order: 13, 14, 1, 2, ..., 12.
std::array<int, kSocketKindCount> KindsInBindOrder();

// The fourteen sockets of the main window.
class UdpSockets {
public:
    explicit UdpSockets(IUdpSocketOwner* owner);
    ~UdpSockets();
    UdpSockets(const UdpSockets&) = delete;
    UdpSockets& operator=(const UdpSockets&) = delete;

    // Binds the sockets on `address` in bind order, each searching its port upwards, and starts
    // each one's thread after its bind. False when a socket finds no free port.
    bool BindSocket(const std::string& address);
    // Stops every receiving thread.
    void StopAll();

    ClientUdpSocket& Socket(int kind) { return *sockets_[static_cast<size_t>(kind - 1)]; }
    const ClientUdpSocket& Socket(int kind) const {
        return *sockets_[static_cast<size_t>(kind - 1)];
    }
    // The bound port of a kind; 0 before BindSocket.
    uint16_t Port(int kind) const;
    const std::string& Address() const { return address_; }
    // `from` is the bound address and the port of one of the fourteen sockets.
    bool IsOwnSource(const sockaddr_in& from) const;

    // One echo from each socket of `kinds` to `host` at `portOf(kind)`, with `self` as sender
    // and `addressee`. A port of 0 is skipped.
    void SendEchoes(const std::string& host, std::span<const int> kinds, uint32_t self,
                    uint32_t addressee, const std::function<uint32_t(int kind)>& portOf);
    // The echo set: every socket to its central server (or relay) port, addressee 0.
    void SendEchoSet(const std::string& host, uint32_t self);

private:
    std::array<std::unique_ptr<ClientUdpSocket>, kSocketKindCount> sockets_;
    // Read by the sockets' threads while later sockets are still being bound.
    std::array<std::atomic<uint16_t>, kSocketKindCount> ports_{};
    std::atomic<uint32_t> boundAddress_{0};  // network order; 0 before BindSocket
    std::string address_;
};
