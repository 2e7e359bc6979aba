#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/ServerEndpoints.h"
#include "protocol/WireRecords.h"

// Headers, common packets, socket kinds and fixed ports of the traffic between clients (and
// between clients and relays or the central server's UDP side). Shared by the client's UDP
// sockets, the relay role and tolvane-server.

// ---- Packet codes -------------------------------------------------------------------------

inline constexpr uint16_t kPacketEcho = 1909;          // registration / route probe
inline constexpr uint16_t kPacketRelayConfirm = 1505;  // a relay has heard all 14 sockets
inline constexpr uint16_t kPacketStop = 1907;          // ends a transfer socket's loop
// Peer packets over TCP (20-byte TransferHeader, then a body).
inline constexpr uint16_t kPacketPackRequest = 1124;  // body: PackRequest, header length bytes
inline constexpr uint16_t kPacketPackData = 1125;     // body: always kPackDataSize bytes
inline constexpr uint16_t kPacketForbidden = 1126;
inline constexpr uint16_t kPacketJoin = 1301;     // 12 the joining client, 16 the asker
inline constexpr uint16_t kPacketLeaving = 1302;  // 12 the leaving client

inline constexpr size_t kPackDataSize = 1024;
inline constexpr size_t kPackRequestSize = 412;

// Receive buffers: a header plus one 1024-byte piece or pack.
inline constexpr size_t kMediaDatagramSize = 1048;
inline constexpr size_t kTransferDatagramSize = 1044;

// ---- Header forms -------------------------------------------------------------------------

enum class HeaderForm { Media, Transfer };

// Room and friend video and sound, and the echo of the media sockets (24 bytes).
struct MediaHeader : WireRecord<MediaHeader, 24> {
    uint16_t code = 0;
    uint16_t length = 0;             // 2: data bytes after the header (0 for the echo)
    uint32_t value = 0;              // 4: frame id or sequence number; socket kind for the echo
    std::array<uint8_t, 8> extra{};  // 8: per code (zero for the echo)
    uint32_t sender = 0;             // 16: client number of the sender
    uint32_t addressee = 0;          // 20: client number of the addressee, 0 none

    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

// File transfer, peer packets over TCP, and the echo of the transfer sockets (20 bytes).
struct TransferHeader : WireRecord<TransferHeader, 20> {
    uint16_t code = 0;
    uint16_t length = 0;      // 2: data bytes after the header
    uint32_t fileId = 0;      // 4: per code (file id; zero for the echo)
    uint32_t packNumber = 0;  // 8: per code (pack number; socket kind for the echo)
    uint32_t sender = 0;      // 12
    uint32_t addressee = 0;   // 16: 0 none

    void Write(WireWriter& w) const;
    void Read(WireReader& r);
};

constexpr size_t HeaderSize(HeaderForm form) {
    return form == HeaderForm::Media ? MediaHeader::kSize : TransferHeader::kSize;
}

// What relays and registration read of any packet: the fields at the offsets of the form the
// receiving socket uses. `kind` is the echo's socket kind (offset 4 or 8).
struct PacketFields {
    uint16_t code = 0;
    uint32_t kind = 0;
    uint32_t sender = 0;
    uint32_t addressee = 0;
};

// nullopt when the datagram is shorter than the header of that form.
std::optional<PacketFields> ReadPacketFields(std::span<const uint8_t> datagram, HeaderForm form);

// ---- Common packets -----------------------------------------------------------------------

// The echo 1909 of a media socket: exactly 24 bytes.
std::array<uint8_t, MediaHeader::kSize> MakeMediaEcho(uint32_t sender, int kind,
                                                      uint32_t addressee = 0);
// The echo 1909 of a transfer socket: exactly 20 bytes.
std::array<uint8_t, TransferHeader::kSize> MakeTransferEcho(uint32_t sender, int kind,
                                                            uint32_t addressee = 0);
// A relay confirmation 1505 of the form's size; only its source address carries meaning.
std::array<uint8_t, MediaHeader::kSize> MakeMediaRelayConfirm();
std::array<uint8_t, TransferHeader::kSize> MakeTransferRelayConfirm();
// The stop packet 1907 (transfer form).
std::array<uint8_t, TransferHeader::kSize> MakeStopPacket();

// ---- Socket kinds and ports ---------------------------------------------------------------

// Server and relay ports (kServerTcpPort, kRegistrationPortByKind, kRegistrationPorts,
// kRelayTcpPort) are in protocol/ServerEndpoints.h.
inline constexpr uint16_t kClientTransferPortStart = 9849;  // client transfer pair searches up
inline constexpr uint16_t kClientMediaPortStart = 8950;     // client media sockets search up

// The seven pairs of sockets; each pair's "out" kind is odd, its "in" kind even.
enum class SocketClass {
    CinemaVideo,
    CinemaAudio,
    FriendMovieVideo,
    FriendMovieAudio,
    FriendVideo,
    FriendAudio,
    Transfer
};

struct SocketKindInfo {
    int kind;                         // 1..14
    std::string_view name;            // "room video out"
    SocketClass socketClass;          // the pair it belongs to
    std::string_view receivingClass;  // client socket class
    std::string_view relayClass;      // relay socket class of the pair
    HeaderForm form;                  // echo and header form
    uint16_t serverPort;              // central server and relay port this kind's echo goes to
    int bindOrder;                    // order in which the client binds its sockets, 1..14
};

inline constexpr std::array<SocketKindInfo, kSocketKindCount> kSocketKinds = {{
    {1, "room video out", SocketClass::CinemaVideo, "CCinemaVideoSocket",
     "CCinemaVideoTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[1], 3},
    {2, "room video in", SocketClass::CinemaVideo, "CCinemaVideoSocket",
     "CCinemaVideoTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[2], 4},
    {3, "room sound out", SocketClass::CinemaAudio, "CCinemaAudioSocket",
     "CCinemaAudioTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[3], 5},
    {4, "room sound in", SocketClass::CinemaAudio, "CCinemaAudioSocket",
     "CCinemaAudioTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[4], 6},
    {5, "film video out", SocketClass::FriendMovieVideo, "CFriendMovieVideoSocket",
     "CFriendMovieVideoTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[5], 7},
    {6, "film video in", SocketClass::FriendMovieVideo, "CFriendMovieVideoSocket",
     "CFriendMovieVideoTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[6], 8},
    {7, "film sound out", SocketClass::FriendMovieAudio, "FriendMovieAudioSocket",
     "CFriendMovieAudioTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[7], 9},
    {8, "film sound in", SocketClass::FriendMovieAudio, "FriendMovieAudioSocket",
     "CFriendMovieAudioTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[8], 10},
    {9, "camera video out", SocketClass::FriendVideo, "CFriendVideoSocket",
     "CFriendVideoTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[9], 11},
    {10, "camera video in", SocketClass::FriendVideo, "CFriendVideoSocket",
     "CFriendVideoTransmitSocket", HeaderForm::Media, kRegistrationPortByKind[10], 12},
    {11, "voice out", SocketClass::FriendAudio, "CFriendAudioSocket", "CFriendAudioTransmitSocket",
     HeaderForm::Media, kRegistrationPortByKind[11], 13},
    {12, "voice in", SocketClass::FriendAudio, "CFriendAudioSocket", "CFriendAudioTransmitSocket",
     HeaderForm::Media, kRegistrationPortByKind[12], 14},
    {13, "transfer out", SocketClass::Transfer, "CTransferSocket", "CTransferTransmitSocket",
     HeaderForm::Transfer, kRegistrationPortByKind[13], 1},
    {14, "transfer in", SocketClass::Transfer, "CTransferSocket", "CTransferTransmitSocket",
     HeaderForm::Transfer, kRegistrationPortByKind[14], 2},
}};

// nullptr for a kind outside 1..14.
const SocketKindInfo* FindSocketKind(int kind);

constexpr bool IsSocketKind(int kind) { return kind >= 1 && kind <= kSocketKindCount; }
constexpr bool IsOutKind(int kind) { return IsSocketKind(kind) && kind % 2 == 1; }
// The other socket of the pair: k + 1 for an odd k, k - 1 for an even k.
constexpr int PartnerKind(int kind) { return kind % 2 == 1 ? kind + 1 : kind - 1; }
// The odd ("out") kind of the pair, which keys the relay socket classes.
constexpr int PairKeyKind(int kind) { return kind % 2 == 1 ? kind : kind - 1; }
constexpr HeaderForm FormOfKind(int kind) {
    return kind >= 13 ? HeaderForm::Transfer : HeaderForm::Media;
}

// The sixteen UDP ports the central server binds for registration: 8849..8862, 9849, 9850.
// 8853 and 8854 belong to no socket kind.
inline constexpr std::array<uint16_t, 16> kServerUdpPorts = {
    8849, 8850, 8851, 8852, 8853, 8854, 8855, 8856, 8857, 8858, 8859, 8860, 8861, 8862, 9849, 9850};

// The fourteen fixed relay ports, in the order a relay binds them, are kRegistrationPorts.

// The port field an echo of `echoKind` writes at the relay socket of the pair keyed by
// `keyKind`: the key kind's echo is the out socket's, every other kind counts as the in socket.
constexpr int RelayEchoTargetKind(int keyKind, uint32_t echoKind) {
    return static_cast<uint32_t>(keyKind) == echoKind ? keyKind : keyKind + 1;
}

// The relay socket on `port` serves the pair whose out kind is the result; 0 when `port` is no
// relay port.
int RelayKeyKindOfPort(uint16_t port);
