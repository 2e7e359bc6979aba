/*
 * Converts the transfer records to and from their wire layouts and builds the two peer packets
 * that ask for packs and carry them. Packing enters through WireRecord::Pack, which clears the
 * buffer before it calls Write, and unpacking calls Read with the same offsets. A request packet
 * is built whole, whereas for a data packet only the header is filled in.
 */
#include "protocol/TransferRecords.h"

void TransferRecord::Write(WireWriter& w) const {
    w.U32(0, fileId);
    w.U32(4, clientNumber);
    w.I16(8, userId);
    // Byte 35 is left out of the write, so a longer name is cut to 23 bytes and still ends in a
    // zero.
    w.Text(12, kDisplayNameSize - 1, displayName);
    w.F32(36, percentage);
}

void TransferRecord::Read(WireReader& r) {
    fileId = r.U32(0);
    clientNumber = r.U32(4);
    userId = r.I16(8);
    displayName = r.Text(12, kDisplayNameSize);
    percentage = r.F32(36);
}

void PackRequest::Write(WireWriter& w) const {
    // Slot i lies at 4 * i, so slot 99 takes bytes 396-399 and ends right before fileId.
    for (size_t i = 0; i < kSlots; ++i) w.U32(i * 4, packs[i]);
    w.U32(400, fileId);
    w.U32(404, requester);
    w.U8(408, ordered);
}

void PackRequest::Read(WireReader& r) {
    for (size_t i = 0; i < kSlots; ++i) packs[i] = r.U32(i * 4);
    fileId = r.U32(400);
    requester = r.U32(404);
    ordered = r.U8(408);
}

void FilmSearchRecord::Write(WireWriter& w) const { w.Text(0, kKeywordSize - 1, keyword); }

void FilmSearchRecord::Read(WireReader& r) { keyword = r.Text(0, kKeywordSize); }

void PeerConnectRequest::Write(WireWriter& w) const {
    for (size_t i = 0; i < kSlots; ++i) w.Text(i * kAddressSize, kAddressSize - 1, listeners[i]);
}

void PeerConnectRequest::Read(WireReader& r) {
    for (size_t i = 0; i < kSlots; ++i) listeners[i] = r.Text(i * kAddressSize, kAddressSize);
}

std::array<uint8_t, kPackRequestPacketSize> MakePackRequestPacket(const PackRequest& request,
                                                                  uint32_t sender,
                                                                  uint32_t addressee) {
    std::array<uint8_t, kPackRequestPacketSize> out{};
    TransferHeader h;
    h.code = kPacketPackRequest;
    // Counts the body alone, 412, not the header in front of it.
    h.length = static_cast<uint16_t>(PackRequest::kSize);
    h.sender = sender;
    h.addressee = addressee;
    h.Pack(std::span<uint8_t>(out).first(TransferHeader::kSize));
    request.Pack(std::span<uint8_t>(out).subspan(TransferHeader::kSize));
    return out;
}

void WritePackDataHeader(std::span<uint8_t, kPackDataPacketSize> packet, uint32_t fileId,
                         uint32_t packNumber, uint16_t length, uint32_t sender,
                         uint32_t requester) {
    TransferHeader h;
    h.code = kPacketPackData;
    h.length = length;
    h.fileId = fileId;
    h.packNumber = packNumber;
    h.sender = sender;
    h.addressee = requester;
    h.Pack(std::span<uint8_t>(packet).first(TransferHeader::kSize));
}
