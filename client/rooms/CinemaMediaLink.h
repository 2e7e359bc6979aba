#pragma once

#include <functional>

#include "client/rooms/CinemaBroadcast.h"

class UdpTransport;

// The room broadcast over the main window's UDP side: sends by the peer route table from the
// room's out sockets (video kind 1, sound kind 3) to the member's in socket or its relay.
class UdpMediaSender : public IMediaSender {
public:
    explicit UdpMediaSender(UdpTransport& transport) : transport_(transport) {}
    int RouteKind(uint32_t clientNumber) override;
    bool SendTo(const OnlineUser& member, int receivingKind,
                std::span<const uint8_t> bytes) override;

private:
    UdpTransport& transport_;
};

// Hands the packets of the room-video and room-sound sockets to the broadcast `current()`
// returns (the room window's; nullptr drops them). Call once after the sockets exist.
void ConnectBroadcastPackets(UdpTransport& transport, std::function<CinemaBroadcast*()> current);
