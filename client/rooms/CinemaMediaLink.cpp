/*
 * Joins the room broadcast to UDP both ways: outgoing bytes take a route looked up afresh on each
 * send, and arriving datagrams go to the broadcast that exists at that moment.
 */
#include "client/rooms/CinemaMediaLink.h"

#include "client/session/SockResult.h"
#include "client/udp/UdpTransport.h"

int UdpMediaSender::RouteKind(uint32_t clientNumber) { return transport_.RouteKind(clientNumber); }

bool UdpMediaSender::SendTo(const OnlineUser& member, int receivingKind,
                             std::span<const uint8_t> bytes) {
    if (!IsSocketKind(receivingKind)) return false;
    std::optional<PeerDestination> to = transport_.RouteDestination(member, receivingKind);
    // Without a route nothing is sent; true means only that the socket accepted the bytes, since
    // UDP confirms no arrival.
    if (!to) return false;
    // The route is chosen by the member's receiving kind, but the datagram leaves from the partner
    // kind's socket.
    ClientUdpSocket& socket = transport_.Sockets().Socket(PartnerKind(receivingKind));
    return socket.SendTo(bytes.data(), bytes.size(), to->host, to->port) == SOCK_OK;
}

void ConnectBroadcastPackets(UdpTransport& transport, std::function<CinemaBroadcast*()> current) {
    transport.SetPacketHandler(
        SocketClass::CinemaVideo,
        [current](int, const PacketFields&, std::span<const uint8_t> datagram, const sockaddr_in&) {
            // Asked per datagram, because a stored pointer would dangle once its broadcast is
            // destroyed.
            if (CinemaBroadcast* b = current()) b->OnVideoPacket(datagram);
        });
    transport.SetPacketHandler(
        SocketClass::CinemaAudio,
        [current](int, const PacketFields&, std::span<const uint8_t> datagram, const sockaddr_in&) {
            if (CinemaBroadcast* b = current()) b->OnAudioPacket(datagram);
        });
}
