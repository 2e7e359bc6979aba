#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/WireRecords.h"

// Every server message: a 40-byte header, then `length` payload bytes. No other framing.
inline constexpr size_t kServerMsgHeaderSize = 40;

struct ServerMsgHeader {
    uint16_t code = 0;
    uint16_t length = 0;    // payload bytes that follow
    int32_t arg1 = 0;       // 4
    int32_t arg2 = 0;       // 8
    std::string text{};     // 12: 20 bytes, cut to 20; no terminator when full
    uint32_t sender = 0;    // 32: most often the sender's client number
    uint32_t receiver = 0;  // 36: most often the client the server forwards to

    static constexpr size_t kSize = kServerMsgHeaderSize;
    static constexpr size_t kTextSize = 20;

    bool Pack(std::span<uint8_t> out) const;  // false when out is shorter than 40
    std::array<uint8_t, kSize> Packed() const;
    static std::optional<ServerMsgHeader> Unpack(std::span<const uint8_t> in);
    bool operator==(const ServerMsgHeader&) const = default;
};

// A header of the fields most messages set (the length comes with BuildServerMsg); the text is
// cut to its 20 bytes.
ServerMsgHeader MakeServerMsgHeader(uint16_t code, int32_t arg1 = 0, int32_t arg2 = 0,
                                    std::string_view text = {}, uint32_t sender = 0,
                                    uint32_t receiver = 0);

// One whole message, header and payload, ready for a single send. The header's length is set
// from the payload. Empty when the payload does not fit the 16-bit length.
std::vector<uint8_t> BuildServerMsg(const ServerMsgHeader& header,
                                    std::span<const uint8_t> payload = {});

// ---- The message codes, one constant per row of ServerMessages.def.
#define SERVER_MSG(name, code, toServer, toClient) inline constexpr uint16_t name = code;
#include "protocol/ServerMessages.def"
#undef SERVER_MSG

// ---- Expected payloads by direction.
enum class MsgDir : uint8_t { ToServer, ToClient };

enum class PayloadKind : uint8_t {
    Unused,        // the code is not sent in this direction
    Fixed,         // exactly `size` bytes (0: header only)
    EmptyOrFixed,  // none, or `size` bytes (1042: refusal or acceptance)
    Variable,      // a list or text whose length the message gives
};

struct PayloadRule {
    PayloadKind kind = PayloadKind::Unused;
    uint16_t size = 0;
};

struct MsgInfo {
    uint16_t code;
    const char* name;  // the constant's name, for logs and tests
    PayloadRule toServer;
    PayloadRule toClient;
};

// Every row of ServerMessages.def, in ascending code order.
std::span<const MsgInfo> MsgCatalogue();
// nullptr for a code outside the catalogue.
const MsgInfo* FindMsg(uint16_t code);
PayloadRule ExpectedPayload(uint16_t code, MsgDir dir);
// Whether a handler may read the record its code implies from `length` payload bytes: a longer
// payload is fine, a shorter one is refused; unknown codes and unused directions are refused.
bool PayloadAcceptable(uint16_t code, MsgDir dir, size_t length);
// The constant's name of a code, for log lines; empty for a code outside the catalogue.
std::string_view MsgName(uint16_t code);

// ---- List and multi-record payloads.

// 1041 S->C: 20 rooms.
inline constexpr size_t kRoomListCount = 20;
inline constexpr size_t kRoomListSize = kRoomListCount * CinemaListEntry::kSize;  // 960
std::vector<uint8_t> PackRoomList(std::span<const CinemaListEntry> rooms);  // padded/cut to 20
std::optional<std::array<CinemaListEntry, kRoomListCount>> UnpackRoomList(
    std::span<const uint8_t> in);

// 1053 S->C: 50 catalogue groups.
inline constexpr size_t kCatalogCount = 50;
inline constexpr size_t kCatalogSize = kCatalogCount * CatalogEntry::kSize;  // 1000
std::vector<uint8_t> PackCatalog(std::span<const CatalogEntry> groups);      // padded/cut to 50
std::optional<std::array<CatalogEntry, kCatalogCount>> UnpackCatalog(std::span<const uint8_t> in);

// 1163 and 1044 S->C: 4 leading bytes (1044: i16 room id; 1163: reserved), then 3 users.
// Empty places have client number 0 (1044) or user id 0 or less (1163).
struct UserTriple {
    int16_t roomId = 0;
    std::array<OnlineUser, 3> users{};

    static constexpr size_t kSize = 4 + 3 * OnlineUser::kSize;  // 340
    std::vector<uint8_t> Packed() const;
    static std::optional<UserTriple> Unpack(std::span<const uint8_t> in);
    bool operator==(const UserTriple&) const = default;
};

// 1047 S->C: i16 room id at 0, then 10 play-order places at 4.
struct TokenList {
    int16_t roomId = 0;
    std::array<TokenEntry, 10> entries{};

    static constexpr size_t kSize = 4 + 10 * TokenEntry::kSize;  // 204
    std::vector<uint8_t> Packed() const;
    static std::optional<TokenList> Unpack(std::span<const uint8_t> in);
    bool operator==(const TokenList&) const = default;
};

// 1504 S->C: 10 dotted addresses of 16 bytes each, empty places skipped by the reader.
inline constexpr size_t kRelayListCount = 10;
inline constexpr size_t kRelayAddressSize = 16;
inline constexpr size_t kRelayListSize = kRelayListCount * kRelayAddressSize;  // 160
std::vector<uint8_t> PackRelayList(std::span<const std::string> addresses);    // padded/cut to 10
std::optional<std::array<std::string, kRelayListCount>> UnpackRelayList(
    std::span<const uint8_t> in);

// 1042 S->C acceptance: i16 room id at 0, topic (800 bytes) at 4, float hours at 804.
struct RoomAcceptance {
    int16_t roomId = 0;
    std::string topic;
    float hours = 0;  // the hours this user has spent in the room

    static constexpr size_t kTopicSize = 800;
    static constexpr size_t kSize = 808;
    std::vector<uint8_t> Packed() const;
    static std::optional<RoomAcceptance> Unpack(std::span<const uint8_t> in);
    bool operator==(const RoomAcceptance&) const = default;
};

// 1173 S->C: 100 pairs of i16 room id and i16 user count (room id 0 or less: skipped).
struct RoomUserCount {
    int16_t roomId = 0;
    int16_t users = 0;
    bool operator==(const RoomUserCount&) const = default;
};
inline constexpr size_t kRoomUserCountCount = 100;
inline constexpr size_t kRoomUserCountsSize = kRoomUserCountCount * 4;  // 400
std::vector<uint8_t> PackRoomUserCounts(std::span<const RoomUserCount> counts);
std::optional<std::array<RoomUserCount, kRoomUserCountCount>> UnpackRoomUserCounts(
    std::span<const uint8_t> in);
