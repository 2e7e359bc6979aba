#include "client/media/VideoPackets.h"

#include <algorithm>
#include <cstring>

int PieceCount(size_t length) {
    return static_cast<int>((length + kVideoPieceSize - 1) / kVideoPieceSize);
}

bool IsSendableFrame(size_t length) {
    return length > 0 && PieceCount(length) <= kMaxPiecesPerFrame;
}

std::span<const uint8_t> FramePiece(std::span<const uint8_t> frame, int index) {
    if (index < 1 || index > PieceCount(frame.size())) return {};
    size_t offset = static_cast<size_t>(index - 1) * kVideoPieceSize;
    return frame.subspan(offset, std::min(kVideoPieceSize, frame.size() - offset));
}

void FillVideoPiece(VideoPacket& packet, uint16_t code, uint32_t frameId, int count, int index,
                    std::span<const uint8_t> piece) {
    size_t n = std::min(piece.size(), kVideoPieceSize);
    WireWriter w(std::span<uint8_t>(packet).first(MediaHeader::kSize));
    w.U16(0, code);
    w.U16(2, static_cast<uint16_t>(n));
    w.U32(4, frameId);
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
    return static_cast<int16_t>(datagram[9] | (datagram[10] << 8));
}

std::optional<VideoPiece> ParseVideoPacket(std::span<const uint8_t> datagram) {
    auto h = MediaHeader::Unpack(datagram);
    if (!h) return std::nullopt;
    if (h->length == 0 || h->length > kVideoPieceSize) return std::nullopt;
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

std::vector<uint32_t> Sorted(std::span<const uint32_t> members) {
    std::vector<uint32_t> v(members.begin(), members.end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

std::vector<uint32_t> HolderTargets(std::span<const uint32_t> members, uint32_t self) {
    std::vector<uint32_t> out;
    for (uint32_t m : Sorted(members)) {
        if (m == self) continue;
        out.push_back(m);
        if (out.size() == kFanOutBlock) break;
    }
    return out;
}

std::vector<uint32_t> FanOutTargets(std::span<const uint32_t> members, uint32_t self,
                                    uint32_t holder) {
    if (self == holder) return {};
    std::vector<uint32_t> others;
    for (uint32_t m : Sorted(members))
        if (m != holder) others.push_back(m);
    auto it = std::find(others.begin(), others.end(), self);
    if (it == others.end()) return {};
    size_t j = static_cast<size_t>(it - others.begin()) + 1;  // from 1
    size_t first = kFanOutBlock * j;                          // 0-based index of 100j+1
    if (first >= others.size()) return {};
    size_t last = std::min(others.size(), first + kFanOutBlock);
    return std::vector<uint32_t>(others.begin() + first, others.begin() + last);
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
    size_t n = std::min(received.size(), out.size());
    if (n < MediaHeader::kSize) return 0;
    std::memcpy(out.data(), received.data(), n);
    SetPacketPeers(out, self, addressee);
    if (routeKind == kRouteDirect) return n;
    std::memset(out.data() + n, 0, out.size() - n);
    return out.size();
}
