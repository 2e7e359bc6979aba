/*
 * Checks the two binary UDP packet headers byte by byte, then the packets built from them and the
 * table that ties socket kinds to ports. The first tests fix the field offsets, so the later ones
 * can compare whole packets or read single fields at those offsets. Echo packets are built by the
 * Make functions and read back through ReadPacketFields, which needs the header form because the
 * kind, sender and addressee sit at different offsets in each form. The last tests follow a kind
 * to its port, its pair and the port an echo goes to.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "protocol/PacketHeaders.h"

namespace {

// The top byte is widened to unsigned before the shift: a byte of 0x80 or more moved up by 24 does
// not fit a signed int, and 0xA1B2C3D4 below has such a byte.
uint32_t U32At(std::span<const uint8_t> b, size_t off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint16_t U16At(std::span<const uint8_t> b, size_t off) {
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

TEST(PacketHeaders, MediaHeaderFieldsSitAtTheirOffsetsLittleEndian) {
    MediaHeader h;
    h.code = 1081;
    h.length = 1024;
    // Four different bytes make a swapped order visible: offset 4 must hold 0x44 and offset 7 must
    // hold 0x11.
    h.value = 0x11223344;
    h.extra = {0x21, 2, 3, 4, 5, 6, 7, 8};
    h.sender = 0xA1B2C3D4;
    h.addressee = 0x01020304;
    auto b = h.Packed();
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(U16At(b, 0), 1081);
    EXPECT_EQ(U16At(b, 2), 1024);
    EXPECT_EQ(U32At(b, 4), 0x11223344u);
    EXPECT_EQ(b[8], 0x21);
    EXPECT_EQ(b[15], 8);
    EXPECT_EQ(U32At(b, 16), 0xA1B2C3D4u);
    EXPECT_EQ(U32At(b, 20), 0x01020304u);

    auto back = MediaHeader::Unpack(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, h.code);
    EXPECT_EQ(back->length, h.length);
    EXPECT_EQ(back->value, h.value);
    EXPECT_EQ(back->extra, h.extra);
    EXPECT_EQ(back->sender, h.sender);
    EXPECT_EQ(back->addressee, h.addressee);
}

// There is no eight-byte extra field in this form, so the sender follows the pack number at 12,
// where the media form has it at 16.
TEST(PacketHeaders, TransferHeaderFieldsSitAtTheirOffsetsLittleEndian) {
    TransferHeader h;
    h.code = 1125;
    h.length = 700;
    h.fileId = 0xDEADBEEF;
    h.packNumber = 77;
    h.sender = 5;
    h.addressee = 0x80000001;
    auto b = h.Packed();
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(U16At(b, 0), 1125);
    EXPECT_EQ(U16At(b, 2), 700);
    EXPECT_EQ(U32At(b, 4), 0xDEADBEEFu);
    EXPECT_EQ(U32At(b, 8), 77u);
    EXPECT_EQ(U32At(b, 12), 5u);
    EXPECT_EQ(U32At(b, 16), 0x80000001u);

    auto back = TransferHeader::Unpack(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fileId, h.fileId);
    EXPECT_EQ(back->packNumber, h.packNumber);
    EXPECT_EQ(back->sender, h.sender);
    EXPECT_EQ(back->addressee, h.addressee);
}

TEST(PacketHeaders, ShortInputIsRefusedBeforeAnyFieldIsRead) {
    // 23 bytes is one short of the media form but enough for the 20-byte form, so the refusal has
    // to depend on the form asked for.
    std::vector<uint8_t> bytes(23, 0xFF);
    EXPECT_FALSE(MediaHeader::Unpack(bytes));
    EXPECT_FALSE(ReadPacketFields(bytes, HeaderForm::Media));
    bytes.resize(19);
    EXPECT_FALSE(TransferHeader::Unpack(bytes));
    EXPECT_FALSE(ReadPacketFields(bytes, HeaderForm::Transfer));
    EXPECT_FALSE(ReadPacketFields({}, HeaderForm::Transfer));
    // Writing into a short buffer writes nothing.
    std::vector<uint8_t> out(23, 0xAA);
    EXPECT_FALSE(MediaHeader{}.Pack(out));
    EXPECT_EQ(out, std::vector<uint8_t>(23, 0xAA));
}

TEST(PacketHeaders, EchoesCarryKindSenderAndAddresseeAndNothingElse) {
    auto m = MakeMediaEcho(0x01020304, 3, 99);
    ASSERT_EQ(m.size(), 24u);
    // The array starts zeroed and the whole packet is compared with it, so a stray value in the
    // length, the extra bytes or the unused high bytes fails the test.
    std::array<uint8_t, 24> expectMedia{};
    expectMedia[0] = 1909 & 0xFF, expectMedia[1] = 1909 >> 8;
    expectMedia[4] = 3;
    expectMedia[16] = 4, expectMedia[17] = 3, expectMedia[18] = 2, expectMedia[19] = 1;
    expectMedia[20] = 99;
    EXPECT_EQ(m, expectMedia);

    auto t = MakeTransferEcho(7, 14);
    ASSERT_EQ(t.size(), 20u);
    std::array<uint8_t, 20> expectTransfer{};
    expectTransfer[0] = 1909 & 0xFF, expectTransfer[1] = 1909 >> 8;
    // The kind travels in the pack number's place at offset 8, while the media echo has it at 4;
    // the file id stays zero.
    expectTransfer[8] = 14;
    expectTransfer[12] = 7;
    EXPECT_EQ(t, expectTransfer);

    // Relays read the same fields back from either form.
    auto fm = ReadPacketFields(m, HeaderForm::Media);
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->code, kPacketEcho);
    EXPECT_EQ(fm->kind, 3u);
    EXPECT_EQ(fm->sender, 0x01020304u);
    EXPECT_EQ(fm->addressee, 99u);
    auto ft = ReadPacketFields(t, HeaderForm::Transfer);
    ASSERT_TRUE(ft);
    EXPECT_EQ(ft->kind, 14u);
    EXPECT_EQ(ft->sender, 7u);
    EXPECT_EQ(ft->addressee, 0u);
}

TEST(PacketHeaders, ConfirmationAndStopPackets) {
    auto cm = MakeMediaRelayConfirm();
    auto ct = MakeTransferRelayConfirm();
    auto stop = MakeStopPacket();
    EXPECT_EQ(cm.size(), 24u);
    EXPECT_EQ(ct.size(), 20u);
    EXPECT_EQ(U16At(cm, 0), 1505);
    EXPECT_EQ(U16At(ct, 0), 1505);
    EXPECT_EQ(U16At(stop, 0), 1907);
    EXPECT_EQ(stop.size(), 20u);
}

// The table must be self-consistent: each pair's two kinds echo to the two ports of one relay
// socket pair, every relay port is used once, and the transfer pair uses the 20-byte form.
TEST(PacketHeaders, SocketKindTableIsConsistent) {
    // Sets drop duplicates, so a final size of 14 proves that no two kinds share a port or a bind
    // order.
    std::set<uint16_t> ports;
    std::set<int> bindOrders;
    for (int k = 1; k <= kSocketKindCount; ++k) {
        const SocketKindInfo* info = FindSocketKind(k);
        // A missing row has to end the test here, because the next lines read through the pointer.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->kind, k);
        EXPECT_EQ(info->form, FormOfKind(k)) << k;
        EXPECT_EQ(info->form == HeaderForm::Transfer, k >= 13) << k;
        EXPECT_EQ(info->socketClass, FindSocketKind(PartnerKind(k))->socketClass) << k;
        EXPECT_EQ(RelayKeyKindOfPort(info->serverPort), PairKeyKind(k)) << k;
        ports.insert(info->serverPort);
        bindOrders.insert(info->bindOrder);
    }
    EXPECT_EQ(ports.size(), 14u);
    EXPECT_EQ(bindOrders.size(), 14u);
    EXPECT_EQ(std::set<uint16_t>(kRegistrationPorts.begin(), kRegistrationPorts.end()), ports);
    // The out kind of room video echoes to the upper port of its pair.
    EXPECT_EQ(FindSocketKind(1)->serverPort, 8850);
    EXPECT_EQ(FindSocketKind(14)->serverPort, 9849);
    EXPECT_EQ(RelayKeyKindOfPort(8853), 0);
    EXPECT_EQ(RelayKeyKindOfPort(8854), 0);
    EXPECT_EQ(FindSocketKind(0), nullptr);
    EXPECT_EQ(FindSocketKind(15), nullptr);
    EXPECT_EQ(kServerUdpPorts.size(), 16u);
}

// The first argument is the pair's key kind and the second is the kind the packet claims. Only a
// claim equal to the key gives the key back; otherwise the result is key + 1, so key 3 with claim
// 9 gives 4.
TEST(PacketHeaders, RelayEchoWritesOutPortForKeyKindAndInPortOtherwise) {
    EXPECT_EQ(RelayEchoTargetKind(1, 1), 1);
    EXPECT_EQ(RelayEchoTargetKind(1, 2), 2);
    EXPECT_EQ(RelayEchoTargetKind(11, 11), 11);
    EXPECT_EQ(RelayEchoTargetKind(13, 14), 14);
    // A kind from outside the pair, or none at all, lands in the in port.
    EXPECT_EQ(RelayEchoTargetKind(3, 9), 4);
    EXPECT_EQ(RelayEchoTargetKind(13, 0), 14);
    EXPECT_EQ(RelayEchoTargetKind(13, 0xFFFFFFFFu), 14);
}

}  // namespace
