#pragma once

// What the fuzz targets and the seed maker agree on: the client numbers, users and room a
// target sets up, and how an input is cut into messages or datagrams.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/ServerMsg.h"

namespace fuzz {

// The session the input speaks for, and a second member that is always in the room.
inline constexpr uint32_t kClient = 200001;
inline constexpr uint32_t kPeer = 200002;
inline constexpr int32_t kRoom = 7;
inline constexpr const char* kPassword = "pw";

// A message stream: a 40-byte header, then as many payload bytes as its length says (fewer at
// the end of the input). Returns the next message and moves `rest` past it.
struct StreamMsg {
    ServerMsgHeader header;
    std::span<const uint8_t> headerBytes;
    std::span<const uint8_t> payload;
};
inline std::optional<StreamMsg> NextMsg(std::span<const uint8_t>& rest) {
    auto h = ServerMsgHeader::Unpack(rest);
    if (!h) return std::nullopt;
    StreamMsg m{*h, rest.first(kServerMsgHeaderSize), {}};
    rest = rest.subspan(kServerMsgHeaderSize);
    const size_t n = std::min<size_t>(h->length, rest.size());
    m.payload = rest.first(n);
    rest = rest.subspan(n);
    return m;
}

// Datagrams: a selector byte, a two-byte little-endian length, then the bytes.
struct Record {
    uint8_t selector = 0;
    std::span<const uint8_t> bytes;
};
inline std::optional<Record> NextRecord(std::span<const uint8_t>& rest) {
    if (rest.size() < 3) return std::nullopt;
    Record r{rest[0], {}};
    const size_t n = std::min<size_t>(rest[1] | rest[2] << 8, rest.size() - 3);
    r.bytes = rest.subspan(3, n);
    rest = rest.subspan(3 + n);
    return r;
}
inline void AppendRecord(std::vector<uint8_t>& out, uint8_t selector,
                         std::span<const uint8_t> bytes) {
    out.push_back(selector);
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace fuzz
