#pragma once

// The addresses the UDP fuzz targets speak from: the server, the peer's own address, a relay the
// client knows, and a stranger. A record's selector picks the socket kind (low four bits, taken
// modulo 14) and the source (the next two bits).

#include <array>
#include <cstdint>

#include "client/udp/UdpBaseSocket.h"
#include "protocol/PacketHeaders.h"
#include "tests/fuzz/FuzzScenario.h"

namespace fuzz {

inline constexpr const char* kServerAddress = "127.0.7.9";
inline constexpr const char* kPeerAddress = "127.0.7.2";
inline constexpr const char* kRelayAddress = "127.0.7.3";
inline constexpr const char* kStrangerAddress = "127.0.7.4";
inline constexpr const char* kOwnAddress = "127.0.7.1";

inline int KindOf(uint8_t selector) { return (selector & 0x0f) % kSocketKindCount + 1; }

inline sockaddr_in SourceOf(uint8_t selector) {
    static const std::array<const char*, 4> hosts = {kServerAddress, kPeerAddress, kRelayAddress,
                                                     kStrangerAddress};
    in_addr a{};
    ResolveIPv4(hosts[(selector >> 4) & 3], a);
    return MakeSockAddr(a, static_cast<uint16_t>(20000 + (selector >> 6)));
}

// Hands each datagram record of `input` to the socket `socketOf(kind)` returns, from the source
// its selector names.
template <class SocketOf>
void HandleRecords(std::span<const uint8_t> input, SocketOf socketOf) {
    while (auto r = NextRecord(input))
        socketOf(KindOf(r->selector)).Handle(r->bytes, SourceOf(r->selector));
}

}  // namespace fuzz
