/*
 * Pins the byte layout of the fixed-size wire records and the refusal rules of the field codec.
 * Each record test fills a struct, passes it through ExpectRoundTripAndShortRefusal for size and
 * truncation, then reads the packed bytes by hand with Le and TextAt. The second look is needed
 * because a Pack and an Unpack that share a wrong offset would still round-trip. The offsets
 * written here therefore describe the wire format itself, and changing one means changing the
 * protocol.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/WireCodec.h"
#include "protocol/WireRecords.h"

namespace {

// Builds the number lowest byte first, independent of host byte order and alignment. Bytes FE FF
// at width 2 give 0xFFFE: there is no sign extension, so negative fields are compared in their
// unsigned form. The caller keeps off + width inside b and width at 4 or less.
uint32_t Le(std::span<const uint8_t> b, size_t off, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return v;
}

// Returns exactly width bytes, zeros included, so a test can check the terminator as well.
// Expected strings with a zero need an explicit length, since a plain literal would end at it.
std::string TextAt(std::span<const uint8_t> b, size_t off, size_t width) {
    return std::string(reinterpret_cast<const char*>(b.data() + off), width);
}

// The record handed in must survive packing unchanged: a text longer than its field is cut and
// would fail the equality check. The ASSERT lines leave only this helper, and the calling test
// goes on.
template <class T>
void ExpectRoundTripAndShortRefusal(const T& rec) {
    auto bytes = rec.Packed();
    ASSERT_EQ(bytes.size(), T::kSize);
    auto back = T::Unpack(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, rec);
    EXPECT_FALSE(T::Unpack(std::span<const uint8_t>(bytes).first(T::kSize - 1)).has_value());
    EXPECT_FALSE(T::Unpack({}).has_value());
    // A longer buffer is read up to the record only.
    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0xAB);
    EXPECT_EQ(*T::Unpack(longer), rec);
    // Pack into a short buffer writes nothing.
    std::vector<uint8_t> shortOut(T::kSize - 1, 0x5A);
    EXPECT_FALSE(rec.Pack(shortOut));
    // The 0x5A fill exposes a partial write, including one that writes zeros.
    EXPECT_EQ(shortOut, std::vector<uint8_t>(T::kSize - 1, 0x5A));
}

}  // namespace

TEST(WireCodec, TextFieldFillCutAndStop) {
    struct Case {
        const char* name;
        std::string text;
        std::string stored;  // the field's bytes
        std::string read;    // what a reader gets back
    };
    // The field is five bytes: "ab" leaves three to pad, "abcde" leaves no room for a terminator,
    // "abcdefgh" loses three. In the GBK row the cut falls after the lead byte C2, because the
    // codec counts bytes and not characters.
    const Case cases[] = {
        {"short", "ab", std::string("ab\0\0\0", 5), "ab"},
        {"fills the field: no terminator", "abcde", "abcde", "abcde"},
        {"longer: cut at the byte count", "abcdefgh", "abcde", "abcde"},
        {"GBK double-byte cut in the middle", "\xC4\xE3\xBA\xC3\xC2\xB7", "\xC4\xE3\xBA\xC3\xC2",
         "\xC4\xE3\xBA\xC3\xC2"},
        {"empty", "", std::string(5, '\0'), ""},
    };
    for (const auto& c : cases) {
        // Old 0xEE bytes must be gone afterwards, which shows that the padding is written and not
        // just assumed to be zero.
        std::vector<uint8_t> field(5, 0xEE);
        WriteTextField(field, c.text);
        EXPECT_EQ(std::string(field.begin(), field.end()), c.stored) << c.name;
        EXPECT_EQ(ReadTextField(field), c.read) << c.name;
    }
    // A reader stops at the field's end even when the next bytes are text too.
    const uint8_t run[] = {'x', 'y', 'z', 'w', 'v', 'u'};
    WireReader r(run);
    EXPECT_EQ(r.Text(1, 3), "yzw");
    EXPECT_EQ(r.Text(0, 6), "xyzwvu");
    std::string cut = CutText("\xC4\xE3\xBA\xC3", 3);
    EXPECT_EQ(cut, "\xC4\xE3\xBA");
}

TEST(WireCodec, ReaderAndWriterRefuseOutOfRange) {
    const uint8_t three[] = {1, 2, 3};
    WireReader r(three);
    // Bytes 1 and 2 hold 2 and 3, low byte first. The read ends exactly at the buffer's end (1 + 2
    // = 3) and is still valid.
    EXPECT_EQ(r.U16(1), 0x0302);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.U32(0), 0u);
    EXPECT_FALSE(r.ok());
    WireReader r2(three);
    EXPECT_EQ(r2.Text(2, 2), "");
    // SIZE_MAX + 2 wraps to 1, which would pass a plain "offset + width <= size" check.
    EXPECT_TRUE(r2.Bytes(SIZE_MAX, 2).empty());  // offset + width overflow is caught too
    EXPECT_FALSE(r2.ok());

    uint8_t out[3] = {9, 9, 9};
    WireWriter w(out);
    // Four bytes do not fit into three, and the part that would fit is not written either: out[0]
    // would otherwise become 4.
    w.U32(0, 0x01020304);
    w.Text(2, 5, "abc");
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[2], 9);
}

TEST(WireRecords, UserInfoLayoutAndRoundTrip) {
    UserInfo u;
    u.userId = -2;
    u.nickname = "\xD5\xC5\xC8\xFD";  // GBK bytes pass unchanged
    u.password = "pw";
    u.sex = 1;
    u.age = 30;
    u.province = 35;
    u.city = 7;
    // Fills the field from 56 to 107 without a terminator, so adminRoom follows directly at 108
    // and an overrun would damage it.
    u.introduction = std::string(52, 'i');
    u.adminRoom = -1;
    ExpectRoundTripAndShortRefusal(u);
    auto b = u.Packed();
    // Reading four bytes shows the width of the id: a sign-extended 32-bit -2 would give
    // 0xFFFFFFFE.
    EXPECT_EQ(Le(b, 0, 4), 0xFFFEu) << "i16 id, bytes 2-3 zero";
    EXPECT_EQ(TextAt(b, 4, 5), std::string("\xD5\xC5\xC8\xFD\0", 5));
    EXPECT_EQ(TextAt(b, 24, 3), std::string("pw\0", 3));
    EXPECT_EQ(b[44], 1);
    EXPECT_EQ(Le(b, 48, 2), 30u);
    EXPECT_EQ(Le(b, 50, 2), 35u);
    EXPECT_EQ(Le(b, 52, 2), 7u);
    EXPECT_EQ(TextAt(b, 56, 52), std::string(52, 'i'));
    EXPECT_EQ(Le(b, 108, 2), 0xFFFFu);
}

TEST(WireRecords, OnlineUserPortsByKindAndBlockedMark) {
    OnlineUser o;
    o.clientNumber = 123456;
    o.userId = 77;
    o.nickname = "nick";
    o.sex = 1;
    o.adminRoom = 12;
    o.address = "192.168.100.200";
    o.udpBlocked = 1;
    // Each kind gets its own number, so two swapped port slots cannot go unnoticed.
    for (int k = 1; k <= kSocketKindCount; ++k) o.SetPort(k, 8950 + k);
    ExpectRoundTripAndShortRefusal(o);
    auto b = o.Packed();
    EXPECT_EQ(Le(b, 0, 4), 123456u);
    EXPECT_EQ(Le(b, 4, 2), 77u);
    EXPECT_EQ(TextAt(b, 8, 5), std::string("nick\0", 5));
    EXPECT_EQ(b[28], 1);
    EXPECT_EQ(Le(b, 32, 2), 12u);
    EXPECT_EQ(TextAt(b, 36, 16), std::string("192.168.100.200\0", 16));
    EXPECT_EQ(b[52], 1);
    EXPECT_EQ(b[53] | b[54] | b[55], 0);
    // The offsets the media and transfer code read.
    const std::pair<size_t, int> used[] = {{60, 2},  {68, 4},   {72, 5},   {76, 6},
                                           {80, 7},  {84, 8},   {88, 9},   {92, 10},
                                           {96, 11}, {100, 12}, {104, 13}, {108, 14}};
    // The slot of a kind lies at 52 + 4 * kind: kind 2 at 60, kind 14 at 108.
    for (auto [off, kind] : used) EXPECT_EQ(Le(b, off, 4), 8950u + kind) << "offset " << off;
    // Kinds just outside the range read as port 0 instead of touching neighbouring fields.
    EXPECT_EQ(o.Port(0), 0u);
    EXPECT_EQ(o.Port(15), 0u);
}

TEST(WireRecords, FriendMessageLayout) {
    FriendMessage m;
    m.code = 1083;
    m.value1 = -5;
    m.value2 = 654321;
    m.flag = 1;
    m.text = std::string(203, 't');  // fills the field: no terminator
    ExpectRoundTripAndShortRefusal(m);
    auto b = m.Packed();
    EXPECT_EQ(Le(b, 0, 2), 1083u);
    EXPECT_EQ(Le(b, 4, 4), static_cast<uint32_t>(-5));
    EXPECT_EQ(Le(b, 8, 4), 654321u);
    EXPECT_EQ(b[12], 1);
    EXPECT_EQ(TextAt(b, 13, 203), std::string(203, 't'));
    // Packing cuts 300 bytes to the 203 of the field, which runs from 13 to 215.
    m.text = std::string(300, 'u');
    EXPECT_EQ(FriendMessage::Unpack(m.Packed())->text, std::string(203, 'u'));
}

TEST(WireRecords, CinemaListEntryKindIsSignedFourBits) {
    CinemaListEntry e;
    e.roomId = 9;
    e.name = "room";
    e.kind = 2;
    e.hasPassword = 1;
    e.listed = 1;
    e.groupId = 4;
    ExpectRoundTripAndShortRefusal(e);
    auto b = e.Packed();
    EXPECT_EQ(TextAt(b, 4, 5), std::string("room\0", 5));
    EXPECT_EQ(Le(b, 36, 4), 2u);
    EXPECT_EQ(b[40], 1);
    EXPECT_EQ(b[41], 1);
    EXPECT_EQ(Le(b, 44, 2), 4u);

    // Only the low four bits count, read as two's complement: 0x8 is -8, 0xF is -1, and 0x12 is 2
    // because the upper bits are ignored.
    const std::pair<uint32_t, int32_t> kinds[] = {{0x0, 0},  {0x1, 1},  {0x2, 2},        {0x7, 7},
                                                  {0x8, -8}, {0xF, -1}, {0xFFFFFF01, 1}, {0x12, 2}};
    for (auto [field, kind] : kinds) {
        // Patches the packed bytes directly, low byte first, so that Unpack meets upper bits that
        // packing kind 2 leaves at zero.
        b[36] = field & 0xFF;
        b[37] = (field >> 8) & 0xFF;
        b[38] = (field >> 16) & 0xFF;
        b[39] = field >> 24;
        EXPECT_EQ(CinemaListEntry::Unpack(b)->kind, kind) << std::hex << field;
    }
}

TEST(WireRecords, CatalogTokenAndOfferLayouts) {
    CatalogEntry c;
    c.groupId = 3;
    c.name = "123456789012";  // fills 12 bytes
    c.parentId = 1;
    ExpectRoundTripAndShortRefusal(c);
    auto cb = c.Packed();
    EXPECT_EQ(TextAt(cb, 4, 12), "123456789012");
    EXPECT_EQ(Le(cb, 16, 2), 1u);

    TokenEntry t;
    t.clientNumber = 999999;
    // Sixteen different values, A0 to AF, show that the bytes keep their order as well as their
    // place.
    for (size_t i = 0; i < t.rest.size(); ++i) t.rest[i] = static_cast<uint8_t>(0xA0 + i);
    ExpectRoundTripAndShortRefusal(t);
    auto tb = t.Packed();
    EXPECT_EQ(Le(tb, 0, 4), 999999u);
    EXPECT_EQ(tb[4], 0xA0);
    EXPECT_EQ(tb[19], 0xAF);

    FriendOffer f;
    f.fileId = 26500000;
    f.fileName = "film.mpg";
    f.fileSize = 0xFEDCBA98;
    f.clientNumber = 123456;
    f.tail = 0;
    ExpectRoundTripAndShortRefusal(f);
    auto fb = f.Packed();
    EXPECT_EQ(Le(fb, 0, 4), 26500000u);
    EXPECT_EQ(TextAt(fb, 4, 9), std::string("film.mpg\0", 9));
    EXPECT_EQ(Le(fb, 132, 4), 0xFEDCBA98u);
    EXPECT_EQ(Le(fb, 136, 4), 123456u);
    // The file name keeps a terminator: cut to 127 bytes.
    f.fileName = std::string(200, 'n');
    fb = f.Packed();
    // Byte 131 is the last of the 128-byte name field (4 to 131). The writer keeps it zero, unlike
    // the other text fields, which may be filled completely.
    EXPECT_EQ(fb[131], 0);
    EXPECT_EQ(FriendOffer::Unpack(fb)->fileName, std::string(127, 'n'));
    // A received name that fills all 128 bytes is still read to the field's end only.
    std::fill(fb.begin() + 4, fb.begin() + 132, 'm');
    EXPECT_EQ(FriendOffer::Unpack(fb)->fileName, std::string(128, 'm'));
}
