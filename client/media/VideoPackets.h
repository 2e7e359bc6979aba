#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/PacketHeaders.h"
#include "client/udp/PeerRoutes.h"

// Video packets between clients: a 24-byte MediaHeader and one piece of a compressed frame.
//   0 u16 code (1081 room video)   2 u16 piece length 1..1024   4 u32 frame id
//   8 u8  piece byte: high 4 bits piece count mod 16, low 4 bits piece index (from 1) mod 16
//  16 u32 sender's client number  20 u32 addressee's client number   24 the piece
// The holder always sends 1048 bytes; what lies after the piece is left from earlier pieces.

inline constexpr uint16_t kCinemaVideoCode = 1081;
// A friend's camera and film video: the same packet, with the two users at offsets 9 and 12.
inline constexpr uint16_t kFriendVideoCode = 1088;
inline constexpr size_t kVideoPieceSize = 1024;
inline constexpr size_t kVideoPacketSize = kMediaDatagramSize;  // 1048
// The 4-bit fields describe at most 15 pieces; a longer frame cannot be put together again.
inline constexpr int kMaxPiecesPerFrame = 15;
// The holder sends to this many members; each member forwards to a block of this many.
inline constexpr size_t kFanOutBlock = 100;

using VideoPacket = std::array<uint8_t, kVideoPacketSize>;

// Pieces of a frame of `length` bytes: length / 1024 rounded up.
int PieceCount(size_t length);
// The byte at offset 8.
constexpr uint8_t PieceByte(int count, int index) {
    return static_cast<uint8_t>(((count % 16) << 4) | (index % 16));
}
// A frame the receivers can put together again: 1 to 15 pieces.
bool IsSendableFrame(size_t length);
// Piece `index` (from 1) of a frame: 1024 bytes, the last one the rest. Empty when out of range.
std::span<const uint8_t> FramePiece(std::span<const uint8_t> frame, int index);

// Writes code, piece length, frame id, piece byte and the piece into `packet`; leaves the sender,
// the addressee and the bytes after the piece as they are. `piece` is 1..1024 bytes.
void FillVideoPiece(VideoPacket& packet, uint16_t code, uint32_t frameId, int count, int index,
                    std::span<const uint8_t> piece);
// Offsets 16 and 20 of any media packet of at least 24 bytes.
void SetPacketPeers(std::span<uint8_t> packet, uint32_t sender, uint32_t addressee);

// Offsets 9 (i16, the sender's user id) and 12 (i32, the receiver's) of a friend media packet
// of at least 24 bytes; the room packets leave them as they are.
void SetPacketUsers(std::span<uint8_t> packet, int16_t sender, int32_t receiver);
// The sender's user id of a friend media packet (offset 9); 0 for a datagram shorter than 24.
int PacketSenderUser(std::span<const uint8_t> datagram);

// A received video packet. `payload` points into the datagram.
struct VideoPiece {
    uint16_t code = 0;
    uint32_t frameId = 0;
    int index = 0;  // low 4 bits of offset 8
    int count = 0;  // high 4 bits of offset 8
    uint32_t sender = 0;
    uint32_t addressee = 0;
    std::span<const uint8_t> payload;
};
// nullopt when the datagram is shorter than its header and stated piece, or the piece length is
// 0 or above 1024. The code is returned, not checked.
std::optional<VideoPiece> ParseVideoPacket(std::span<const uint8_t> datagram);

// ---- Who gets each piece or block ---------------------------------------------------------

// `members` is the room's member table (any order; taken in client-number order), holder and
// self included. Every stream fans out as a tree of `fanOut` children a sender over the members
// other than the holder, counted from 1 in client-number order: the holder serves 1..f and the
// member at j serves f*j+1 .. f*j+f, so every member is reached exactly once, wherever the
// holder sits. Video fans out by 100.

// A sound block goes to this many addressees a sender. Every member has to draw the same tree
// and no packet field can carry its width, so it is fixed room-wide: one 60 ms block is what a
// sender's sound thread has between two blocks, and at the default UDP pause of 5 ms that is
// twelve datagrams; two are kept as a margin for the pacer's slack and a busy machine.
inline constexpr size_t kSoundFanOut = 10;

// The holder's addressees: the first `fanOut` members other than `self`. Members that cannot be
// reached by UDP are among them (they count against the bound and receive nothing).
std::vector<uint32_t> HolderTargets(std::span<const uint32_t> members, uint32_t self,
                                    size_t fanOut = kFanOutBlock);

// The members a receiving member passes every piece or block on to. Empty for the holder, for a
// member not in the table and when its children lie past the end.
std::vector<uint32_t> FanOutTargets(std::span<const uint32_t> members, uint32_t self,
                                    uint32_t holder, size_t fanOut = kFanOutBlock);

// The one sender `self` takes the stream from: the holder for the first `fanOut` members, else
// the member whose children `self` is among. 0 for the holder itself, a member not in the table
// and a room without a holder.
uint32_t FanOutParent(std::span<const uint32_t> members, uint32_t self, uint32_t holder,
                      size_t fanOut = kFanOutBlock);

// Route kinds of the peer route table (client/udp/PeerRoutes.h): media goes only directly or
// through a relay.
inline constexpr int kRouteTcpConnectBack = kRouteConnectBack;

struct MediaDestination {
    std::string address;
    uint16_t port = 0;
    bool operator==(const MediaDestination&) const = default;
};
// Where a media packet for a member goes: kind 0 the member's address and port of the stream;
// kind 2 the member's relay (or, none known, the central server) at the stream's relay port;
// kinds 1 and 3 nowhere.
std::optional<MediaDestination> RouteMediaPacket(int routeKind, const std::string& memberAddress,
                                                 uint16_t memberPort, const std::string& relay,
                                                 const std::string& serverAddress,
                                                 uint16_t relayPort);

// A received video packet made ready for one forward: copied into `out` with this client as
// sender and `addressee`. Returns the length to send: the arrived length directly, 1048 through a
// relay (the tail zeroed when the packet arrived shorter), 0 for kinds 1 and 3.
size_t PrepareForward(std::span<const uint8_t> received, uint32_t self, uint32_t addressee,
                      int routeKind, VideoPacket& out);
