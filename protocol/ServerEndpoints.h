#pragma once

#include <array>
#include <cstdint>

#include "protocol/ServerMsg.h"

// What the client and the central server agree on, in one place.

// TCP message connection, one per client.
inline constexpr uint16_t kServerTcpPort = 8848;

// UDP registration: each of the fourteen sockets echoes to the server at the port of its kind
// (index = socket kind 1..14; index 0 unused). The server learns public addresses from these.
inline constexpr std::array<uint16_t, 15> kRegistrationPortByKind = {
    0, 8850, 8849, 8852, 8851, 8856, 8855, 8858, 8857, 8860, 8859, 8862, 8861, 9850, 9849};
// The registration ports in ascending order (8849..8862, 9849, 9850; 8853/8854 are not used).
inline constexpr std::array<uint16_t, 14> kRegistrationPorts = {
    8849, 8850, 8851, 8852, 8855, 8856, 8857, 8858, 8859, 8860, 8861, 8862, 9849, 9850};

// Relay ports of the streams: where relayed UDP goes, at a relay or (none known) the server.
inline constexpr uint16_t kRelayPortRoomVideo = 8850;
inline constexpr uint16_t kRelayPortRoomSound = 8852;
inline constexpr uint16_t kRelayPortFilmVideo = 8856;
inline constexpr uint16_t kRelayPortCameraVideo = 8860;
inline constexpr uint16_t kRelayPortVoice = 8862;
inline constexpr uint16_t kRelayPortTransfer = 9850;
// Relayed TCP connections (relay listener, and the server as relay of last resort).
inline constexpr uint16_t kRelayTcpPort = 9851;

// Keep-alive: the login (1003) is repeated this often while logged in.
inline constexpr int kKeepAliveSeconds = 30;
// WaitServerReply gives up after this long.
inline constexpr int kReplyTimeoutSeconds = 60;
// The client waits this long for the first connection at start-up.
inline constexpr int kConnectWaitSeconds = 60;
// UDP registration not confirmed (1005) within this long: the client is UDP blocked.
inline constexpr int kUdpRegistrationSeconds = 20;

// Requests the client waits on through WaitServerReply, with the code(s) that end the wait.
// The server must answer each of them.
struct AwaitedReply {
    uint16_t request;  // 0: not a server message
    uint16_t reply;
    uint16_t altReply;  // 0: none
};
inline constexpr std::array<AwaitedReply, 8> kAwaitedReplies = {{
    {MSG_REGISTER, MSG_REGISTER, MSG_REGISTER_REFUSED},
    {MSG_LOGIN, MSG_LOGIN, MSG_LOGIN_REFUSED},
    {0, MSG_UDP_CONFIRMED, 0},  // request 0: the UDP registration echoes, no server message
    {MSG_ROOM_LIST, MSG_ROOM_LIST, 0},
    {MSG_ENTER_ROOM, MSG_ENTER_ROOM, 0},  // refusal: no payload; acceptance: 808 bytes
    {MSG_ROOM_USERS, MSG_ROOM_USERS, 0},
    {MSG_ROOM_CATALOG, MSG_ROOM_CATALOG, 0},
    {MSG_FRIEND_LIST, MSG_FRIEND_LIST, 0},
}};
