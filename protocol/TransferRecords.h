#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/PacketHeaders.h"
#include "protocol/WireRecords.h"

// A partner of a file transfer (40 bytes): payload of server messages 1122 and 1123, and the
// entry of the partner table.
struct TransferRecord : WireRecord<TransferRecord, 40> {
    uint32_t fileId = 0;
    uint32_t clientNumber = 0;  // 4: the partner
    int16_t userId = 0;         // 8: the partner's user id
    std::string displayName;    // 24 bytes at 12, zero-terminated
    float percentage = 0;       // 36

    static constexpr size_t kDisplayNameSize = 24;

    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// A request for up to 100 packs (412 bytes): the body of peer packet 1124.
struct PackRequest : WireRecord<PackRequest, 412> {
    static constexpr size_t kSlots = 100;
    std::array<uint32_t, kSlots> packs{};  // pack numbers from 1; 0 marks an empty slot
    uint32_t fileId = 0;                   // 400
    uint32_t requester = 0;                // 404: the requester's client number
    uint8_t ordered = 0;                   // 408: 1 for a request of ordered mode

    // The first pack number, which tells duplicate requests apart.
    uint32_t FirstPack() const { return packs[0]; }
    bool operator==(const PackRequest&) const = default;
    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// The film search text (36 bytes, payload of 1121 to the server): a keyword of at most 31 bytes.
struct FilmSearchRecord : WireRecord<FilmSearchRecord, 36> {
    std::string keyword;  // 32 bytes at 0, always terminated

    static constexpr size_t kKeywordSize = 32;

    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// The listener list of a connect-back request (320 bytes, payload of 1301): 20 dotted addresses
// of 16 bytes each; empty places are all zero.
struct PeerConnectRequest : WireRecord<PeerConnectRequest, 320> {
    static constexpr size_t kSlots = 20, kAddressSize = 16;
    std::array<std::string, kSlots> listeners{};

    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// Peer packets of the transfers, the same bytes over UDP and TCP (TransferHeader, then a body).
inline constexpr size_t kPackRequestPacketSize = 20 + 412;  // 1124
inline constexpr size_t kPackDataPacketSize = 20 + 1024;    // 1125, always whole

// 1124: length 412, offsets 4 and 8 zero, 12 the requester, 16 the asked client.
std::array<uint8_t, kPackRequestPacketSize> MakePackRequestPacket(const PackRequest& request,
                                                                  uint32_t sender,
                                                                  uint32_t addressee);
// Writes the 1125 header into the first 20 bytes of `packet`, whose data the caller has already
// put at offset 20 (the pack is read straight into the packet).
void WritePackDataHeader(std::span<uint8_t, kPackDataPacketSize> packet, uint32_t fileId,
                         uint32_t packNumber, uint16_t length, uint32_t sender,
                         uint32_t requester);
