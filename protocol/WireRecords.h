#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/WireCodec.h"

// The fixed records carried in server messages. Each is a plain struct packed and unpacked
// field by field, little-endian, at its wire offsets; texts hold GBK bytes. Bytes that a record
// does not name are written as zero and ignored on reading.
//
// Every record gets, from WireRecord:
//   static constexpr size_t kSize;
//   bool Pack(std::span<uint8_t> out) const;   // false (nothing written) when out is short
//   std::array<uint8_t, kSize> Packed() const;
//   static std::optional<T> Unpack(std::span<const uint8_t> in);  // nullopt when in is short
template <class T, size_t N>
struct WireRecord {
    static constexpr size_t kSize = N;

    bool Pack(std::span<uint8_t> out) const {
        if (out.size() < N) return false;
        WireWriter w(out.first(N));
        w.Zero(0, N);
        static_cast<const T*>(this)->Write(w);
        return true;
    }
    std::array<uint8_t, N> Packed() const {
        std::array<uint8_t, N> out{};
        Pack(out);
        return out;
    }

    bool operator==(const WireRecord&) const = default;

    static std::optional<T> Unpack(std::span<const uint8_t> in) {
        if (in.size() < N) return std::nullopt;
        WireReader r(in.first(N));
        T t;
        t.Read(r);
        return t;
    }
};

// The UDP socket kinds 1..14 whose ports an OnlineUser carries.
inline constexpr int kSocketKindCount = 14;

// Profile of a registered user (112 bytes).
struct UserInfo : WireRecord<UserInfo, 112> {
    int16_t userId = 0;        // 0: guest; bytes 2-3 stay zero
    std::string nickname;      // 20 bytes at 4
    std::string password;      // 20 bytes at 24
    uint8_t sex = 0;           // 0 male, 1 female
    int16_t age = 0;           // 48
    int16_t province = 0;      // 50: 0 none, 1..35
    int16_t city = 0;          // 52: 0 none, 1-based in the province
    std::string introduction;  // 52 bytes at 56
    int16_t adminRoom = 0;     // 108: -1 every room, 0 none, else the room id

    static constexpr size_t kNicknameSize = 20, kPasswordSize = 20, kIntroductionSize = 52;

    bool operator==(const UserInfo&) const = default;
    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// A connected user as the server describes it to others (112 bytes).
struct OnlineUser : WireRecord<OnlineUser, 112> {
    uint32_t clientNumber = 0;  // 0: not connected
    int16_t userId = 0;         // 0 or less: guest
    std::string nickname;       // 20 bytes at 8
    uint8_t sex = 0;            // 28
    int16_t adminRoom = 0;      // 32: -1 administers every room
    std::string address;        // 16 bytes at 36, dotted IPv4
    uint8_t udpBlocked = 0;     // 52: non-zero when the server did not confirm the UDP sockets
    std::array<uint32_t, kSocketKindCount> ports{};  // port of kind k at 52 + 4k (host order)

    static constexpr size_t kNicknameSize = 20, kAddressSize = 16;
    static constexpr size_t PortOffset(int kind) { return 52 + 4 * static_cast<size_t>(kind); }

    // Port of socket kind 1..14; 0 for a kind outside that range.
    uint32_t Port(int kind) const;
    void SetPort(int kind, uint32_t port);

    bool operator==(const OnlineUser&) const = default;
    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// Chat text and the notice record handed to windows (216 bytes).
struct FriendMessage : WireRecord<FriendMessage, 216> {
    uint16_t code = 0;   // the message code it stands for
    int32_t value1 = 0;  // 4: sender (user id or client number)
    int32_t value2 = 0;  // 8: receiver or argument
    uint8_t flag = 0;    // 12: room chat: 1 = private
    std::string text;    // 203 bytes at 13

    static constexpr size_t kTextSize = 203;

    bool operator==(const FriendMessage&) const = default;
    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// One room of the room list (48 bytes, 20 per message 1041).
struct CinemaListEntry : WireRecord<CinemaListEntry, 48> {
    int16_t roomId = 0;       // 0: empty slot
    std::string name;         // 32 bytes at 4
    int32_t kind = 0;         // 36: low 4 bits as a signed value: 0 narrow, 1 broad, 2 full-screen
    uint8_t hasPassword = 0;  // 40
    uint8_t listed = 0;       // 41: shown in the rooms folder
    int16_t groupId = 0;      // 44: catalogue group

    static constexpr size_t kNameSize = 32;
    // The kind as a signed 4-bit value of the low bits of a 32-bit field.
    static int32_t KindFromField(uint32_t field);

    bool operator==(const CinemaListEntry&) const = default;
    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// One catalogue group (20 bytes, 50 per message 1053).
struct CatalogEntry : WireRecord<CatalogEntry, 20> {
    int16_t groupId = 0;   // 0: empty slot
    std::string name;      // 12 bytes at 4
    int16_t parentId = 0;  // 16: 0 top level

    static constexpr size_t kNameSize = 12;

    bool operator==(const CatalogEntry&) const = default;
    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// One place of a room's play order (20 bytes, 10 per message 1047). Bytes 4-19 are kept as they
// came until the token list reads them by name.
struct TokenEntry : WireRecord<TokenEntry, 20> {
    uint32_t clientNumber = 0;  // 0: empty place
    std::array<uint8_t, 16> rest{};

    bool operator==(const TokenEntry&) const = default;
    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// File record of offers, room films, transfer set-up and today's films (144 bytes).
struct FriendOffer : WireRecord<FriendOffer, 144> {
    uint32_t fileId = 0;
    std::string fileName;       // 128 bytes at 4, always terminated: cut to 127 bytes
    uint32_t fileSize = 0;      // 132: low 32 bits
    uint32_t clientNumber = 0;  // 136: own client number in 1122, else 0
    uint32_t tail = 0;          // 140: a u16 zero in 1122; cleared by the full-screen room

    static constexpr size_t kNameSize = 128;

    bool operator==(const FriendOffer&) const = default;
    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};
