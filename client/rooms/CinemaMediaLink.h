#pragma once

#include <functional>

#include "client/rooms/CinemaBroadcast.h"

class CUdpTransport;

// The room broadcast over the main window's UDP side: sends by the peer route table from the
// room's out sockets (video kind 1, sound kind 3) to the member's in socket or its relay.
class CUdpMediaSender : public IMediaSender {
public:
    explicit CUdpMediaSender(CUdpTransport& transport) : transport_(transport) {}
    int RouteKind(uint32_t clientNumber) override;
    bool SendTo(const OnlineUser& member, int receivingKind,
                std::span<const uint8_t> bytes) override;

private:
    CUdpTransport& transport_;
};

// Hands the packets of the room-video and room-sound sockets to the broadcast `current()`
// returns (the room window's; nullptr drops them). Call once after the sockets exist.
void ConnectBroadcastPackets(CUdpTransport& transport, std::function<CCinemaBroadcast*()> current);
