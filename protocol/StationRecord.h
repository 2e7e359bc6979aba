#pragma once

#include <cstdint>
#include <string>

#include "protocol/WireRecords.h"

// A TV or radio station of the programme guide (296 bytes, payload of 1130 and 1131).
struct StationRecord : WireRecord<StationRecord, 296> {
    int32_t stationId = 0;  // 0 in a new station; the server's id otherwise
    std::string name;       // 32 bytes at 4, zero-terminated
    std::string address;    // 260 bytes at 36, zero-terminated

    static constexpr size_t kNameSize = 32, kAddressSize = 260;

    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};
