/*
 * Pins the byte layout of the 40-byte server message header and its payload records, along with
 * the table that says which codes travel which way and how long their payloads are. A message is
 * built by packing a record and handing it to BuildServerMsg, which puts the header in front; the
 * tests take it apart in the same order, header first and the record from byte 40. The table is
 * checked against its own source rows, against a hand-written list of sizes, and through the
 * acceptance rule that uses those sizes. The final test compares the registration ports listed by
 * kind with the relay ports and the flat port list.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/ServerEndpoints.h"
#include "protocol/ServerMsg.h"

TEST(ServerMsg, HeaderLayoutAndTextField) {
    ServerMsgHeader h{.code = MSG_ENTER_ROOM,
                      .length = 7,
                      .arg1 = -3,
                      .arg2 = 0x01020304,
                      .text = "12345678901234567890",  // exactly 20: no terminator
                      .sender = 0xA1B2C3D4,
                      .receiver = 42};
    auto b = h.Packed();
    // Code 1042 is 0x0412, so its low byte 0x12 comes first; -3 becomes FD FF FF FF in two's
    // complement. The 12 bytes end where the text begins.
    const uint8_t expectStart[] = {0x12, 0x04, 7, 0, 0xFD, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1};
    EXPECT_TRUE(std::equal(std::begin(expectStart), std::end(expectStart), b.begin()));
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 32), "12345678901234567890");
    const uint8_t expectEnd[] = {0xD4, 0xC3, 0xB2, 0xA1, 42, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(expectEnd), std::end(expectEnd), b.begin() + 32));
    // A text that fills its 20 bytes has no zero to stop at, so equality here also proves that
    // reading ends at the field's edge and does not run into the sender at 32.
    EXPECT_EQ(*ServerMsgHeader::Unpack(b), h);
    EXPECT_FALSE(ServerMsgHeader::Unpack(std::span<const uint8_t>(b).first(39)));

    // Text over 20 bytes is cut without an error, and the sender and receiver keep their offsets.
    h.text = "a longer text than twenty bytes";
    EXPECT_EQ(ServerMsgHeader::Unpack(h.Packed())->text, "a longer text than t");
}

TEST(ServerMsg, BuildSetsLengthAndAppendsPayload) {
    UserInfo u;
    u.userId = 5;
    u.nickname = "n";
    auto payload = u.Packed();
    // 654321 needs more than 16 bits, so it also shows that arg1 is carried at full width.
    auto msg = BuildServerMsg({.code = MSG_REGISTER, .length = 999, .arg1 = 654321}, payload);
    ASSERT_EQ(msg.size(), 40u + 112u);
    auto h = ServerMsgHeader::Unpack(msg);
    EXPECT_EQ(h->code, MSG_REGISTER);
    EXPECT_EQ(h->length, 112) << "the length comes from the payload, not the caller";
    EXPECT_EQ(h->arg1, 654321);
    EXPECT_EQ(*UserInfo::Unpack(std::span<const uint8_t>(msg).subspan(40)), u);

    EXPECT_EQ(BuildServerMsg({.code = MSG_ROOM_LIST}).size(), 40u);
    // The header's length field has 16 bits, so 65536 would wrap to 0. The builder returns an
    // empty vector instead of a message with a false length; callers can tell this from a message
    // without payload, which still has 40 bytes.
    std::vector<uint8_t> huge(65536);
    EXPECT_TRUE(BuildServerMsg({.code = MSG_ROOM_LIST}, huge).empty());
    std::vector<uint8_t> largest(65535);
    EXPECT_EQ(BuildServerMsg({.code = MSG_ROOM_LIST}, largest).size(), 40u + 65535u);
}

TEST(ServerMsg, CatalogueSizesAndRules) {
    // Both kind and size are compared because size 0 alone is ambiguous: it stands for a message
    // sent without payload (Fixed), one with no set length (Variable), or one not sent that way
    // (Unused).
    struct Case {
        uint16_t code;
        MsgDir dir;
        PayloadKind kind;
        uint16_t size;
    };
    using enum MsgDir;
    using enum PayloadKind;
    // Unused is the answer in two situations: the code is in the table but does not go in that
    // direction, as 1909 to a client, or the code is not in the table, as 9999. For EmptyOrFixed
    // the size is that of the filled form.
    const Case cases[] = {
        {1001, ToServer, Fixed, 112},        {1001, ToClient, Fixed, 0},
        {1002, ToServer, Unused, 0},         {1003, ToServer, Fixed, 0},
        {1003, ToClient, Fixed, 112},        {1004, ToClient, Fixed, 0},
        {1006, ToClient, Variable, 0},       {1007, ToClient, Variable, 0},
        {1041, ToServer, Fixed, 0},          {1041, ToClient, Fixed, 960},
        {1042, ToClient, EmptyOrFixed, 808}, {1043, ToClient, Fixed, 112},
        {1044, ToClient, Fixed, 340},        {1047, ToClient, Fixed, 204},
        {1053, ToClient, Fixed, 1000},       {1055, ToClient, Fixed, 112},
        {1083, ToServer, Fixed, 216},        {1083, ToClient, Fixed, 216},
        {1084, ToServer, Fixed, 144},        {1086, ToClient, Fixed, 216},
        {1087, ToClient, Fixed, 144},        {1121, ToServer, Fixed, 36},
        {1122, ToServer, Fixed, 144},        {1122, ToClient, Fixed, 40},
        {1123, ToServer, Fixed, 40},         {1130, ToServer, Fixed, 296},
        {1161, ToServer, Fixed, 112},        {1162, ToServer, Fixed, 112},
        {1163, ToClient, Fixed, 340},        {1164, ToServer, Fixed, 36},
        {1164, ToClient, Fixed, 720},        {1169, ToClient, Fixed, 112},
        {1173, ToClient, Fixed, 400},        {1216, ToServer, Fixed, 144},
        {1218, ToClient, Fixed, 144},        {1301, ToServer, Fixed, 320},
        {1301, ToClient, Fixed, 320},        {1504, ToClient, Variable, 0},
        {1909, ToServer, Fixed, 0},          {1909, ToClient, Unused, 0},
        {1205, ToClient, Unused, 0},         {1206, ToServer, Unused, 0},
        {1202, ToServer, Unused, 0},         {9999, ToClient, Unused, 0},
    };
    for (const auto& c : cases) {
        PayloadRule r = ExpectedPayload(c.code, c.dir);
        EXPECT_EQ(r.kind, c.kind) << c.code;
        EXPECT_EQ(r.size, c.size) << c.code;
    }

    // 1000 lies just below the lowest code listed above, so a lookup that settles for the nearest
    // row would fail here.
    EXPECT_EQ(FindMsg(1000), nullptr);
    EXPECT_EQ(FindMsg(0), nullptr);
}

// The rows of the table as the preprocessor sees them: the constant, its spelling and its code.
struct TableRow {
    uint16_t constant;
    const char* name;
    uint16_t code;
};
// The same argument is used twice, once as the constant and once turned into text by #name, so a
// row's spelling cannot drift from its constant. The two payload arguments are dropped. The macro
// must be defined before the include, which expands to one initializer for each row.
#define SERVER_MSG(name, code, toServer, toClient) {name, #name, code},
constexpr TableRow kTableRows[] = {
#include "protocol/ServerMessages.def"
};
#undef SERVER_MSG

TEST(ServerMsg, CatalogueIsTheTableRowForRow) {
    auto catalogue = MsgCatalogue();
    // Equal sizes are required before the loop, since it uses one index for both tables.
    ASSERT_EQ(catalogue.size(), std::size(kTableRows));
    std::set<uint16_t> seen;
    for (size_t i = 0; i < catalogue.size(); ++i) {
        const MsgInfo& m = catalogue[i];
        const TableRow& row = kTableRows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(m.code, row.code);
        EXPECT_EQ(row.constant, row.code);
        EXPECT_STREQ(m.name, row.name);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(m.name).rfind("MSG_", 0), 0u);
        EXPECT_EQ(MsgName(m.code), row.name);
        // Addresses are compared, so the lookup must return the catalogue's own row and not an
        // equal copy.
        EXPECT_EQ(FindMsg(m.code), &m);
        EXPECT_TRUE(seen.insert(m.code).second) << "listed twice";
        // The first row has no predecessor, and i - 1 would wrap around at 0 because i is
        // unsigned.
        if (i > 0) {
            EXPECT_LT(catalogue[i - 1].code, m.code) << "out of order";
        }
        EXPECT_TRUE(m.toServer.kind != PayloadKind::Unused ||
                    m.toClient.kind != PayloadKind::Unused)
            << "sent neither way";
    }
    EXPECT_EQ(MsgName(MSG_TOKEN_LIST), "MSG_TOKEN_LIST");
    EXPECT_EQ(MsgName(1205), "") << "not a message of the table";
    EXPECT_EQ(MsgName(0), "");
}

TEST(ServerMsg, PayloadAcceptance) {
    struct Case {
        uint16_t code;
        MsgDir dir;
        size_t length;
        bool ok;
    };
    // A Fixed size is a minimum: 959 fails for the room list, while 960 and 2000 pass.
    // EmptyOrFixed also lets 0 through, but nothing between 0 and the full size, hence 807 is
    // refused. A Variable payload may be empty.
    const Case cases[] = {
        {MSG_ENTER_ROOM, MsgDir::ToClient, 0, true},     // refusal
        {MSG_ENTER_ROOM, MsgDir::ToClient, 808, true},   // acceptance
        {MSG_ENTER_ROOM, MsgDir::ToClient, 807, false},  // too short to be the acceptance
        {MSG_ROOM_LIST, MsgDir::ToClient, 959, false},
        {MSG_ROOM_LIST, MsgDir::ToClient, 960, true},
        {MSG_ROOM_LIST, MsgDir::ToClient, 2000, true},  // a longer payload is read in part
        {MSG_LOGIN, MsgDir::ToClient, 111, false},
        {MSG_LOGIN_REFUSED, MsgDir::ToClient, 0, true},
        {MSG_VERSIONS, MsgDir::ToClient, 0, true},
        {MSG_GREETING, MsgDir::ToClient, 0, false},  // never sent to a client
        {1000, MsgDir::ToClient, 0, false},          // unknown code
    };
    for (const auto& c : cases)
        EXPECT_EQ(PayloadAcceptable(c.code, c.dir, c.length), c.ok) << c.code << "/" << c.length;
}

// Lists are sent with a fixed number of places whatever the vector holds: two rooms still give 960
// bytes, which is 20 places of 48. Short lists are filled up with empty entries and long ones are
// cut, so a reader has to recognize empty places itself.
TEST(ServerMsg, ListPayloadsRoundTripWithEmptySlots) {
    std::vector<CinemaListEntry> rooms(2);
    rooms[0].roomId = 1;
    rooms[0].name = "A";
    rooms[1].roomId = 2;
    rooms[1].kind = 2;
    auto roomBytes = PackRoomList(rooms);
    ASSERT_EQ(roomBytes.size(), 960u);
    auto roomsBack = UnpackRoomList(roomBytes);
    ASSERT_TRUE(roomsBack);
    EXPECT_EQ((*roomsBack)[0], rooms[0]);
    EXPECT_EQ((*roomsBack)[1], rooms[1]);
    EXPECT_EQ((*roomsBack)[2].roomId, 0) << "empty slot";
    EXPECT_EQ(roomBytes[48 * 1], 2) << "second entry at 48";
    EXPECT_FALSE(UnpackRoomList(std::span<const uint8_t>(roomBytes).first(959)));

    std::vector<CatalogEntry> groups(51);
    groups[49].groupId = 50;
    groups[50].groupId = 51;  // beyond the 50 places: not sent
    auto catBytes = PackCatalog(groups);
    ASSERT_EQ(catBytes.size(), 1000u);
    // The last of the 50 places must hold group 50; finding 51 would mean the surplus entry had
    // overwritten it.
    EXPECT_EQ(UnpackCatalog(catBytes)->back().groupId, 50);
    EXPECT_FALSE(UnpackCatalog(std::span<const uint8_t>(catBytes).first(999)));

    // The record is a 4-byte room id and three users of 112 bytes, 4 + 336 = 340.
    UserTriple t;
    t.roomId = 17;
    t.users[1].clientNumber = 222;
    t.users[1].SetPort(14, 9849);
    auto tb = t.Packed();
    ASSERT_EQ(tb.size(), 340u);
    EXPECT_EQ(tb[0], 17);
    EXPECT_EQ(tb[4 + 112], 222) << "second user at 4 + 112";
    EXPECT_EQ(*UserTriple::Unpack(tb), t);
    EXPECT_FALSE(UserTriple::Unpack(std::span<const uint8_t>(tb).first(339)));

    TokenList tl;
    tl.roomId = 3;
    tl.entries[9].clientNumber = 777;
    auto tlb = tl.Packed();
    ASSERT_EQ(tlb.size(), 204u);
    EXPECT_EQ(tlb[4 + 9 * 20], 0x09) << "777 = 0x309, tenth entry at 184";
    EXPECT_EQ(*TokenList::Unpack(tlb), tl);
    EXPECT_FALSE(TokenList::Unpack(std::span<const uint8_t>(tlb).first(203)));

    // The third text uses its whole 16-byte place without a terminator, and the empty second one
    // checks that a gap keeps its position and later entries do not move up.
    std::vector<std::string> relays = {"10.0.0.1", "", "255.255.255.255X"};  // last fills 16
    auto rb = PackRelayList(relays);
    ASSERT_EQ(rb.size(), 160u);
    auto rback = UnpackRelayList(rb);
    EXPECT_EQ((*rback)[0], "10.0.0.1");
    EXPECT_EQ((*rback)[1], "");
    EXPECT_EQ((*rback)[2], "255.255.255.255X");
    EXPECT_EQ((*rback)[3], "");
    EXPECT_FALSE(UnpackRelayList(std::span<const uint8_t>(rb).first(159)));

    // The 900-character topic must not push the hours out of place: 4 bytes of id and 800 of topic
    // put them at 804, and the total stays 808.
    RoomAcceptance a{.roomId = 8, .topic = std::string(900, 'T'), .hours = 2.5f};
    auto ab = a.Packed();
    ASSERT_EQ(ab.size(), 808u);
    auto aback = RoomAcceptance::Unpack(ab);
    EXPECT_EQ(aback->roomId, 8);
    EXPECT_EQ(aback->topic, std::string(800, 'T')) << "topic cut to its 800 bytes";
    EXPECT_EQ(aback->hours, 2.5f);
    EXPECT_EQ(ab[804 + 3], 0x40) << "2.5f = 0x40200000 little-endian at 804";
    EXPECT_FALSE(RoomAcceptance::Unpack(std::span<const uint8_t>(ab).first(807)));

    // The room id of -1 checks that the sign survives packing and unpacking.
    std::vector<RoomUserCount> counts = {{5, 12}, {-1, 3}};
    auto cb = PackRoomUserCounts(counts);
    ASSERT_EQ(cb.size(), 400u);
    auto cback = UnpackRoomUserCounts(cb);
    EXPECT_EQ((*cback)[0], (RoomUserCount{5, 12}));
    EXPECT_EQ((*cback)[1], (RoomUserCount{-1, 3}));
    EXPECT_FALSE(UnpackRoomUserCounts(std::span<const uint8_t>(cb).first(399)));
}

TEST(ServerEndpoints, RegistrationPortsByKind) {
    // Out sockets (odd kinds) are also the relay ports of their streams.
    EXPECT_EQ(kRegistrationPortByKind[1], kRelayPortRoomVideo);
    EXPECT_EQ(kRegistrationPortByKind[3], kRelayPortRoomSound);
    EXPECT_EQ(kRegistrationPortByKind[5], kRelayPortFilmVideo);
    EXPECT_EQ(kRegistrationPortByKind[9], kRelayPortCameraVideo);
    EXPECT_EQ(kRegistrationPortByKind[11], kRelayPortVoice);
    EXPECT_EQ(kRegistrationPortByKind[13], kRelayPortTransfer);
    // Index 0 is skipped because kinds start at 1. Comparing sets ignores the order of the ports,
    // and the size of 14 below then shows that no two kinds register at the same port.
    std::set<uint16_t> byKind(kRegistrationPortByKind.begin() + 1, kRegistrationPortByKind.end());
    std::set<uint16_t> listed(kRegistrationPorts.begin(), kRegistrationPorts.end());
    EXPECT_EQ(byKind, listed);
    EXPECT_EQ(listed.size(), 14u);
}
