/*
 * Builds, reads and routes the media datagrams of the video stream. A frame is cut into numbered
 * pieces, each written behind a packed header, and the receiving end checks and unpacks them. The
 * fan-out functions derive a forwarding tree from the member table and the holder alone, so
 * clients that hold the same table agree on who sends to whom without exchanging anything.
 * PrepareForward then readdresses a received packet for one child.
 */
#include "client/media/VideoPackets.h"

#include <algorithm>
#include <cstring>

int PieceCount(size_t length) {
    // 1024 bytes give 1 piece, 1025 give 2, and 0 give 0, which makes every index out of range for
    // FramePiece.
    return static_cast<int>((length + kVideoPieceSize - 1) / kVideoPieceSize);
}

bool IsSendableFrame(size_t length) {
    return length > 0 && PieceCount(length) <= kMaxPiecesPerFrame;
}

std::span<const uint8_t> FramePiece(std::span<const uint8_t> frame, int index) {
    if (index < 1 || index > PieceCount(frame.size())) return {};
    size_t offset = static_cast<size_t>(index - 1) * kVideoPieceSize;
    // A 2500-byte frame has 3 pieces: index 3 starts at 2048 and takes the remaining 452 bytes.
    return frame.subspan(offset, std::min(kVideoPieceSize, frame.size() - offset));
}

void FillVideoPiece(VideoPacket& packet, uint16_t code, uint32_t frameId, int count, int index,
                    std::span<const uint8_t> piece) {
    size_t n = std::min(piece.size(), kVideoPieceSize);
    WireWriter w(std::span<uint8_t>(packet).first(MediaHeader::kSize));
    w.U16(0, code);
    w.U16(2, static_cast<uint16_t>(n));
    w.U32(4, frameId);
    // Piece 1 of 3 becomes 0x31.
    w.U8(8, PieceByte(count, index));
    std::memcpy(packet.data() + MediaHeader::kSize, piece.data(), n);
}

void SetPacketPeers(std::span<uint8_t> packet, uint32_t sender, uint32_t addressee) {
    if (packet.size() < MediaHeader::kSize) return;
    WireWriter w(packet.first(MediaHeader::kSize));
    w.U32(16, sender);
    w.U32(20, addressee);
}

void SetPacketUsers(std::span<uint8_t> packet, int16_t sender, int32_t receiver) {
    if (packet.size() < MediaHeader::kSize) return;
    WireWriter w(packet.first(MediaHeader::kSize));
    w.I16(9, sender);
    w.I32(12, receiver);
}

int PacketSenderUser(std::span<const uint8_t> datagram) {
    if (datagram.size() < MediaHeader::kSize) return 0;
    // The cast to 16 bits restores the sign: bytes FF FF read as -1, not 65535.
    return static_cast<int16_t>(datagram[9] | (datagram[10] << 8));
}

std::optional<VideoPiece> ParseVideoPacket(std::span<const uint8_t> datagram) {
    auto h = MediaHeader::Unpack(datagram);
    if (!h) return std::nullopt;
    if (h->length == 0 || h->length > kVideoPieceSize) return std::nullopt;
    // Checked before the subspan below, whose range must lie inside the datagram.
    if (datagram.size() < MediaHeader::kSize + h->length) return std::nullopt;
    VideoPiece p;
    p.code = h->code;
    p.frameId = h->value;
    p.count = h->extra[0] >> 4;
    p.index = h->extra[0] & 0x0F;
    p.sender = h->sender;
    p.addressee = h->addressee;
    p.payload = datagram.subspan(MediaHeader::kSize, h->length);
    return p;
}

namespace {

// The members other than the holder in client-number order: position j (from 1) is index j - 1.
std::vector<uint32_t> Others(std::span<const uint32_t> members, uint32_t holder) {
    std::vector<uint32_t> v;
    v.reserve(members.size());
    for (uint32_t m : members)
        if (m != holder) v.push_back(m);
    // Sorting and removing repeats give the same positions whatever the order of the table;
    // PositionOf's binary search also needs the sorted order.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Position (from 1) of `self` among `others`; 0 when absent.
size_t PositionOf(const std::vector<uint32_t>& others, uint32_t self) {
    auto it = std::lower_bound(others.begin(), others.end(), self);
    return it != others.end() && *it == self ? static_cast<size_t>(it - others.begin()) + 1 : 0;
}

}  // namespace

std::vector<uint32_t> HolderTargets(std::span<const uint32_t> members, uint32_t self,
                                    size_t fanOut) {
    std::vector<uint32_t> others = Others(members, self);
    if (others.size() > fanOut) others.resize(fanOut);
    return others;
}

std::vector<uint32_t> FanOutTargets(std::span<const uint32_t> members, uint32_t self,
                                    uint32_t holder, size_t fanOut) {
    if (self == holder || fanOut == 0) return {};
    const std::vector<uint32_t> others = Others(members, holder);
    const size_t j = PositionOf(others, self);
    // With a fanOut of 2 and 5 others, position 1 serves 3 and 4, position 2 serves 5, and
    // position 3 is above 5 / 2 = 2 and serves nobody. Dividing here keeps the product below from
    // overflowing for a huge fanOut.
    if (j == 0 || j > others.size() / fanOut) return {};  // fanOut * j + 1 lies past the end
    const size_t first = fanOut * j;  // 0-based index of fanOut * j + 1
    // When the block starts exactly at the end, as for j = 2 of 4 others with a fanOut of 2, both
    // bounds are 4 and the result is empty.
    const size_t last = std::min(others.size(), first + fanOut);
    return std::vector<uint32_t>(others.begin() + static_cast<long>(first),
                                 others.begin() + static_cast<long>(last));
}

uint32_t FanOutParent(std::span<const uint32_t> members, uint32_t self, uint32_t holder,
                      size_t fanOut) {
    if (holder == 0 || self == holder || fanOut == 0) return 0;
    const std::vector<uint32_t> others = Others(members, holder);
    const size_t j = PositionOf(others, self);
    if (j == 0) return 0;
    if (j <= fanOut) return holder;
    // Inverse of FanOutTargets: with a fanOut of 2, position 5 gives (5 - 1) / 2 = 2, so its
    // parent is position 2, at index 1.
    return others[(j - 1) / fanOut - 1];
}

std::optional<MediaDestination> RouteMediaPacket(int routeKind, const std::string& memberAddress,
                                                 uint16_t memberPort, const std::string& relay,
                                                 const std::string& serverAddress,
                                                 uint16_t relayPort) {
    switch (routeKind) {
        case kRouteDirect:
            return MediaDestination{memberAddress, memberPort};
        case kRouteRelay:
            return MediaDestination{relay.empty() ? serverAddress : relay, relayPort};
        default:
            return std::nullopt;
    }
}

size_t PrepareForward(std::span<const uint8_t> received, uint32_t self, uint32_t addressee,
                      int routeKind, VideoPacket& out) {
    if (routeKind != kRouteDirect && routeKind != kRouteRelay) return 0;
    // Anything past 1048 bytes is cut off.
    size_t n = std::min(received.size(), out.size());
    if (n < MediaHeader::kSize) return 0;
    std::memcpy(out.data(), received.data(), n);
    // Done on the copy, so the received bytes stay unchanged for the next addressee.
    SetPacketPeers(out, self, addressee);
    if (routeKind == kRouteDirect) return n;
    std::memset(out.data() + n, 0, out.size() - n);
    return out.size();
}
