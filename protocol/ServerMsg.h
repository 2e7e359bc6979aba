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

// ---- The catalogue of message codes. One name per code; where a code means different things
// by direction, the comment gives C->S first.

// Session and accounts.
inline constexpr uint16_t MSG_REGISTER = 1001;          // register / accepted (arg1: new user id)
inline constexpr uint16_t MSG_REGISTER_REFUSED = 1002;  // registration refused
inline constexpr uint16_t MSG_LOGIN = 1003;             // log in, keep-alive / accepted + UserInfo
inline constexpr uint16_t MSG_LOGIN_REFUSED = 1004;     // login refused, text: reason
inline constexpr uint16_t MSG_UDP_CONFIRMED = 1005;     // the client's UDP sockets are known
inline constexpr uint16_t MSG_ADVERTISEMENT = 1006;     // show an advertisement window
inline constexpr uint16_t MSG_VERSIONS = 1007;          // ask for / the versions
inline constexpr uint16_t MSG_UDP_BLOCKED = 1008;       // this client's UDP cannot be reached
inline constexpr uint16_t MSG_LEAVE = 1050;            // this client leaves / a friend went offline
inline constexpr uint16_t MSG_CHANGE_PASSWORD = 1161;  // change password / changed
inline constexpr uint16_t MSG_CHANGE_PROFILE = 1162;   // change profile / changed
inline constexpr uint16_t MSG_FRIEND_LIST = 1163;      // ask for / three friends per message
inline constexpr uint16_t MSG_ANNOUNCE_LOGIN = 1168;   // announce the logged-in user to friends
inline constexpr uint16_t MSG_USER_PROFILE = 1169;     // ask for / a user's UserInfo
inline constexpr uint16_t MSG_GREETING = 1909;         // greeting right after connecting

// Catalogue of rooms.
inline constexpr uint16_t MSG_ROOM_LIST = 1041;         // ask for / 20 CinemaListEntry
inline constexpr uint16_t MSG_ROOM_CATALOG = 1053;      // ask for / 50 CatalogEntry
inline constexpr uint16_t MSG_ROOM_USER_COUNTS = 1173;  // 100 x (i16 room id, i16 count)

// Rooms.
inline constexpr uint16_t MSG_ENTER_ROOM = 1042;         // enter / refused (no payload) or accepted
inline constexpr uint16_t MSG_ROOM_ENTERED = 1043;       // this client entered / a user entered
inline constexpr uint16_t MSG_ROOM_USERS = 1044;         // ask for / three members per message
inline constexpr uint16_t MSG_LEAVE_ROOM = 1045;         // leave / a user left
inline constexpr uint16_t MSG_APPLY_TOKEN = 1046;        // apply for the play turn
inline constexpr uint16_t MSG_TOKEN_LIST = 1047;         // play order of a room
inline constexpr uint16_t MSG_TOKEN_REFUSED = 1048;      // an application was refused
inline constexpr uint16_t MSG_GIVE_UP_TOKEN = 1049;      // give up the play turn or application
inline constexpr uint16_t MSG_KICK_USER = 1051;          // remove a user / a user was removed
inline constexpr uint16_t MSG_REORDER_TOKEN = 1052;      // MOVEPREV, MOVENEXT or KICKOUT
inline constexpr uint16_t MSG_SET_ROOM_PASSWORD = 1054;  // set the room password
inline constexpr uint16_t MSG_USER_DETAILS = 1055;       // details of a user (OnlineUser)
inline constexpr uint16_t MSG_ROOM_CHAT = 1083;          // room chat (FriendMessage)
inline constexpr uint16_t MSG_ROOM_FILM = 1084;          // film of the room (FriendOffer layout)
inline constexpr uint16_t MSG_ASK_ROOM_FILM = 1085;      // ask the player for the film record
inline constexpr uint16_t MSG_APPLY_ADMIN = 1170;        // apply to administer the room
inline constexpr uint16_t MSG_ADMIN_APPROVED = 1171;     // the application was approved

// Friends.
inline constexpr uint16_t MSG_FRIEND_CHAT = 1086;     // friend chat text (FriendMessage)
inline constexpr uint16_t MSG_FILE_OFFER = 1087;      // file offer (FriendOffer)
inline constexpr uint16_t MSG_SEARCH_USERS = 1164;    // SearchRequest / 20 SearchResult
inline constexpr uint16_t MSG_FRIEND_REQUEST = 1165;  // friend request
inline constexpr uint16_t MSG_REMOVE_FRIEND = 1166;   // remove a friend
inline constexpr uint16_t MSG_FRIEND_ANSWER = 1167;   // answer a request / a friend request
inline constexpr uint16_t MSG_FILM_OFFER = 1201;      // offer to play a film
inline constexpr uint16_t MSG_FILM_ACCEPTED = 1203;   // the friend accepted the film
inline constexpr uint16_t MSG_FILM_REJECTED = 1204;   // rejected or left the film
inline constexpr uint16_t MSG_VIDEO_REQUEST = 1207;   // asks to open the camera
inline constexpr uint16_t MSG_VIDEO_ACCEPTED = 1208;  // camera request accepted
inline constexpr uint16_t MSG_VIDEO_REJECTED = 1209;  // camera request rejected
inline constexpr uint16_t MSG_AUDIO_REQUEST = 1210;   // asks to open the voice
inline constexpr uint16_t MSG_AUDIO_ACCEPTED = 1211;  // voice request accepted
inline constexpr uint16_t MSG_AUDIO_REJECTED = 1212;  // voice request rejected
inline constexpr uint16_t MSG_FILM_STOPPED = 1213;    // the player stopped the film
inline constexpr uint16_t MSG_FILE_ACCEPTED = 1216;   // file accepted (FriendOffer)
inline constexpr uint16_t MSG_FILE_REFUSED = 1217;    // file refused (FriendOffer)
inline constexpr uint16_t MSG_FILE_FINISHED = 1218;   // file finished (FriendOffer)

// Transfers, relays and guide.
inline constexpr uint16_t MSG_SEARCH_FILMS = 1121;        // 36-byte search / one film record each
inline constexpr uint16_t MSG_START_TRANSFER = 1122;      // FriendOffer / transfer record (40)
inline constexpr uint16_t MSG_STOP_TRANSFER = 1123;       // transfer record (40)
inline constexpr uint16_t MSG_TRANSFER_FORBIDDEN = 1126;  // arg1: file id
inline constexpr uint16_t MSG_TRANSFER_PROGRESS = 1127;   // arg1 file id, arg2 percentage
inline constexpr uint16_t MSG_SET_TODAY_FILM = 1128;      // arg1: film id
inline constexpr uint16_t MSG_TODAY_FILMS = 1129;         // ask for / list
inline constexpr uint16_t MSG_ADD_STATION = 1130;         // StationRecord (296)
inline constexpr uint16_t MSG_TV_STATIONS = 1131;         // ask for / list
inline constexpr uint16_t MSG_DELETE_STATION = 1132;      // arg1: station id
inline constexpr uint16_t MSG_DELETE_TODAY_FILM = 1133;   // arg1: film id
inline constexpr uint16_t MSG_CONNECT_BACK = 1301;        // peer connection request (320)
inline constexpr uint16_t MSG_RELAY_OFFER = 1501;         // can serve as relay / start relaying
inline constexpr uint16_t MSG_RELAY_STATUS = 1502;        // relay status / a relay appeared
inline constexpr uint16_t MSG_RELAY_GONE = 1503;          // a relay disappeared
inline constexpr uint16_t MSG_RELAY_LIST = 1504;          // ask for / 10 addresses of 16 bytes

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

// Every code of the catalogue, in ascending order.
std::span<const MsgInfo> MsgCatalogue();
// nullptr for a code outside the catalogue.
const MsgInfo* FindMsg(uint16_t code);
PayloadRule ExpectedPayload(uint16_t code, MsgDir dir);
// Whether a handler may read the record its code implies from `length` payload bytes: a longer
// payload is fine, a shorter one is refused; unknown codes and unused directions are refused.
bool PayloadAcceptable(uint16_t code, MsgDir dir, size_t length);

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
