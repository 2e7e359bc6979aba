/*
 * Converts the two packet header forms to and from bytes, builds the small control packets, and
 * looks up socket kinds and ports in kSocketKinds. The forms put sender and addressee at different
 * offsets, so the receiver has to know the form from its socket; ReadPacketFields then gives both
 * in one shape.
 */
#include "protocol/PacketHeaders.h"

void MediaHeader::Write(WireWriter& w) const {
    w.U16(0, code);
    w.U16(2, length);
    w.U32(4, value);
    w.Bytes(8, extra);
    w.U32(16, sender);
    w.U32(20, addressee);
}

void MediaHeader::Read(WireReader& r) {
    code = r.U16(0);
    length = r.U16(2);
    value = r.U32(4);
    // Asking for extra.size() bytes, 8 of them, keeps the copy within the array.
    auto bytes = r.Bytes(8, extra.size());
    std::copy(bytes.begin(), bytes.end(), extra.begin());
    sender = r.U32(16);
    addressee = r.U32(20);
}

void TransferHeader::Write(WireWriter& w) const {
    w.U16(0, code);
    w.U16(2, length);
    w.U32(4, fileId);
    w.U32(8, packNumber);
    w.U32(12, sender);
    w.U32(16, addressee);
}

void TransferHeader::Read(WireReader& r) {
    code = r.U16(0);
    length = r.U16(2);
    fileId = r.U32(4);
    packNumber = r.U32(8);
    sender = r.U32(12);
    addressee = r.U32(16);
}

// Nothing in the datagram is checked against `form`: read as Transfer, a media packet would yield
// its `extra` bytes at 12 as the sender. The second field is a socket kind only for the echo; for
// other codes it is whatever `value` or `packNumber` carries.
std::optional<PacketFields> ReadPacketFields(std::span<const uint8_t> datagram, HeaderForm form) {
    if (form == HeaderForm::Media) {
        auto h = MediaHeader::Unpack(datagram);
        if (!h) return std::nullopt;
        return PacketFields{h->code, h->value, h->sender, h->addressee};
    }
    auto h = TransferHeader::Unpack(datagram);
    if (!h) return std::nullopt;
    return PacketFields{h->code, h->packNumber, h->sender, h->addressee};
}

std::array<uint8_t, MediaHeader::kSize> MakeMediaEcho(uint32_t sender, int kind,
                                                      uint32_t addressee) {
    MediaHeader h;
    h.code = kPacketEcho;
    h.value = static_cast<uint32_t>(kind);
    h.sender = sender;
    h.addressee = addressee;
    return h.Packed();
}

std::array<uint8_t, TransferHeader::kSize> MakeTransferEcho(uint32_t sender, int kind,
                                                            uint32_t addressee) {
    TransferHeader h;
    h.code = kPacketEcho;
    // The transfer form carries the kind at offset 8, not 4, so fileId stays zero.
    h.packNumber = static_cast<uint32_t>(kind);
    h.sender = sender;
    h.addressee = addressee;
    return h.Packed();
}

std::array<uint8_t, MediaHeader::kSize> MakeMediaRelayConfirm() {
    MediaHeader h;
    h.code = kPacketRelayConfirm;
    return h.Packed();
}

std::array<uint8_t, TransferHeader::kSize> MakeTransferRelayConfirm() {
    TransferHeader h;
    h.code = kPacketRelayConfirm;
    return h.Packed();
}

std::array<uint8_t, TransferHeader::kSize> MakeStopPacket() {
    TransferHeader h;
    h.code = kPacketStop;
    return h.Packed();
}

const SocketKindInfo* FindSocketKind(int kind) {
    // Relies on kSocketKinds being in kind order without gaps: kind 14 is at index 13.
    return IsSocketKind(kind) ? &kSocketKinds[static_cast<size_t>(kind - 1)] : nullptr;
}

int RelayKeyKindOfPort(uint16_t port) {
    for (const auto& k : kSocketKinds)
        if (k.serverPort == port) return PairKeyKind(k.kind);
    return 0;
}
