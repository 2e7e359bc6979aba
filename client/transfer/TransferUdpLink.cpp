/*
 * Connects the transfer host to the UDP side in both directions: link callbacks let the host look
 * up peers, find a destination and send to it, and a packet handler passes arriving transfer
 * datagrams back to the host. The lambdas capture references, so the tables, the transport and the
 * host must outlive them.
 */
#include "client/transfer/TransferUdpLink.h"

#include <mutex>

#include "client/session/SessionTables.h"
#include "client/udp/UdpTransport.h"

namespace {

constexpr int kTransferOutKind = 13;
constexpr int kTransferInKind = 14;

}  // namespace

void FillUdpTransferLinks(TransferHostLinks& links, SessionTables& tables, UdpTransport& udp) {
    links.selfClient = [&tables] { return tables.clientNumber.load(); };
    links.findOnline = [&tables](uint32_t client) -> std::optional<OnlineUser> {
        // The user is copied out under the lock, so the caller can keep using the result after the
        // lock is released.
        std::lock_guard guard(tables.lock);
        auto it = tables.onlineUsers.find(client);
        if (it == tables.onlineUsers.end()) return std::nullopt;
        return it->second;
    };
    links.routeKind = [&udp](uint32_t client) { return udp.RouteKind(client); };
    links.udpDestination = [&udp](const OnlineUser& peer) -> std::optional<TransferUdpDestination> {
        // The peer's transfer in socket, or its relay at the transfer relay port.
        auto d = udp.RouteDestination(peer, kTransferInKind);
        if (!d) return std::nullopt;
        return TransferUdpDestination{d->host, d->port};
    };
    // Datagrams leave through the out socket (13), although the destination was resolved for the
    // peer's in socket (14).
    links.sendUdp = [&udp](std::span<const uint8_t> datagram, const TransferUdpDestination& to) {
        return udp.Sockets().Socket(kTransferOutKind).SendTo(datagram.data(), datagram.size(),
                                                            to.host, to.port);
    };
}

void ConnectTransferPackets(UdpTransport& udp, TransferHost& host) {
    udp.SetPacketHandler(SocketClass::Transfer,
                         [&host](int, const PacketFields&, std::span<const uint8_t> datagram,
                                 const sockaddr_in&) { host.OnTransferDatagram(datagram); });
}
