/*
 * Maps each server record to its wire offsets, with a Write and a Read that must agree on every
 * offset and width. Neither tests the buffer's length: Pack and Unpack of WireRecord hand over
 * exactly kSize bytes, and Pack clears them first, which keeps the gaps between fields zero. Texts
 * use their whole field, so a full one has no terminator, except for the file name of FriendOffer.
 */
#include "protocol/WireRecords.h"

void UserInfo::Write(WireWriter& w) const {
    w.I16(0, userId);
    // A nickname of 20 bytes fills bytes 4-23 without a zero; Read copes because it stops at the
    // field's end.
    w.Text(4, kNicknameSize, nickname);
    w.Text(24, kPasswordSize, password);
    w.U8(44, sex);
    w.I16(48, age);
    w.I16(50, province);
    w.I16(52, city);
    w.Text(56, kIntroductionSize, introduction);
    w.I16(108, adminRoom);
}

void UserInfo::Read(WireReader& r) {
    userId = r.I16(0);
    nickname = r.Text(4, kNicknameSize);
    password = r.Text(24, kPasswordSize);
    sex = r.U8(44);
    age = r.I16(48);
    province = r.I16(50);
    city = r.I16(52);
    introduction = r.Text(56, kIntroductionSize);
    adminRoom = r.I16(108);
}

uint32_t OnlineUser::Port(int kind) const {
    // Kinds count from 1 and the array from 0, so kind 14 is ports[13]; 0 and 15 never reach the
    // array.
    return kind >= 1 && kind <= kSocketKindCount ? ports[kind - 1] : 0;
}

void OnlineUser::SetPort(int kind, uint32_t port) {
    if (kind >= 1 && kind <= kSocketKindCount) ports[kind - 1] = port;
}

void OnlineUser::Write(WireWriter& w) const {
    w.U32(0, clientNumber);
    w.I16(4, userId);
    w.Text(8, kNicknameSize, nickname);
    w.U8(28, sex);
    w.I16(32, adminRoom);
    w.Text(36, kAddressSize, address);
    w.U8(52, udpBlocked);
    // Kind 1 lands at 56 and kind 14 at 108, whose four bytes end the 112-byte record.
    for (int k = 1; k <= kSocketKindCount; ++k) w.U32(PortOffset(k), Port(k));
}

void OnlineUser::Read(WireReader& r) {
    clientNumber = r.U32(0);
    userId = r.I16(4);
    nickname = r.Text(8, kNicknameSize);
    sex = r.U8(28);
    adminRoom = r.I16(32);
    address = r.Text(36, kAddressSize);
    udpBlocked = r.U8(52);
    for (int k = 1; k <= kSocketKindCount; ++k) SetPort(k, r.U32(PortOffset(k)));
}

void FriendMessage::Write(WireWriter& w) const {
    w.U16(0, code);
    w.I32(4, value1);
    w.I32(8, value2);
    w.U8(12, flag);
    // The text starts unaligned, right behind the flag, and runs to the record's last byte, 215.
    w.Text(13, kTextSize, text);
}

void FriendMessage::Read(WireReader& r) {
    code = r.U16(0);
    value1 = r.I32(4);
    value2 = r.I32(8);
    flag = r.U8(12);
    text = r.Text(13, kTextSize);
}

int32_t CinemaListEntry::KindFromField(uint32_t field) {
    // Bit 3 is the sign: 0xF gives 15 - 16 = -1, while 0x12 gives 2 because the higher bits are
    // dropped.
    int32_t low = static_cast<int32_t>(field & 0xF);
    return low >= 8 ? low - 16 : low;
}

void CinemaListEntry::Write(WireWriter& w) const {
    w.I16(0, roomId);
    w.Text(4, kNameSize, name);
    w.I32(36, kind);
    w.U8(40, hasPassword);
    w.U8(41, listed);
    w.I16(44, groupId);
}

void CinemaListEntry::Read(WireReader& r) {
    roomId = r.I16(0);
    name = r.Text(4, kNameSize);
    kind = KindFromField(r.U32(36));
    hasPassword = r.U8(40);
    listed = r.U8(41);
    groupId = r.I16(44);
}

void CatalogEntry::Write(WireWriter& w) const {
    w.I16(0, groupId);
    w.Text(4, kNameSize, name);
    w.I16(16, parentId);
}

void CatalogEntry::Read(WireReader& r) {
    groupId = r.I16(0);
    name = r.Text(4, kNameSize);
    parentId = r.I16(16);
}

void TokenEntry::Write(WireWriter& w) const {
    w.U32(0, clientNumber);
    w.Bytes(4, rest);
}

void TokenEntry::Read(WireReader& r) {
    clientNumber = r.U32(0);
    auto b = r.Bytes(4, rest.size());
    // Copies by the length of b, so rest stays as it was when Bytes returns nothing.
    std::copy(b.begin(), b.end(), rest.begin());
}

void FriendOffer::Write(WireWriter& w) const {
    // The name keeps its terminator: readers of this field expect one.
    w.Text(4, kNameSize, CutText(fileName, kNameSize - 1));
    w.U32(0, fileId);
    w.U32(132, fileSize);
    w.U32(136, clientNumber);
    w.U32(140, tail);
}

void FriendOffer::Read(WireReader& r) {
    fileId = r.U32(0);
    fileName = r.Text(4, kNameSize);
    fileSize = r.U32(132);
    clientNumber = r.U32(136);
    tail = r.U32(140);
}
