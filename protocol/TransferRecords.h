#pragma once

#include <array>
#include <cstdint>
#include <string>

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
