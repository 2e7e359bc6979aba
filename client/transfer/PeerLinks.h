#pragma once

#include <cstdint>
#include <span>

// Where the transfer packets that arrive from peers go, whichever way they came (the UDP
// transfer sockets or a TCP peer connection). The transfer host answers it.
class ITransferPacketSink {
public:
    virtual ~ITransferPacketSink() = default;

    // 1124: a peer asks for packs; `body` is the 412-byte pack request. Called on the receiving
    // thread; the sink queues it on the UI thread.
    virtual void OnPackRequest(std::span<const uint8_t> body) = 0;
    // 1125: one pack arrived; `data` holds `length` valid bytes (1 to 1024).
    virtual void SaveDataToFile(uint32_t fileId, std::span<const uint8_t> data, uint32_t length,
                                uint32_t packNumber, uint32_t sender) = 0;
    // 1126 on an outgoing TCP peer connection: the transfer of `fileId` is forbidden.
    virtual void OnFirbidTransFile(uint32_t fileId) = 0;
};

// The TCP side of the transfer routes (route kinds 1 and 3), as the transfer senders use it.
class ITcpPeerLinks {
public:
    virtual ~ITcpPeerLinks() = default;

    // Sends a whole transfer packet (header and body) to `peer` over its TCP route: kind 1 over
    // the peer's accepted connection when this client listens and holds one, else over the
    // outgoing connection; any other kind over the outgoing connection. False when there is no
    // connection to send on.
    virtual bool SendTransferPacket(uint32_t peer, int routeKind,
                                    std::span<const uint8_t> packet) = 0;
};
