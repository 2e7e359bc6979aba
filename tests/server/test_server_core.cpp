// The core without sockets: the one code space, what depends on time.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/server/CoreHarness.h"

namespace {

using ServerCoreTest = CoreFixture;

// Every code a client sends has a handler on the server or is dropped on purpose, never both;
// and nothing is handled that no client sends.
TEST_F(ServerCoreTest, EveryCodeAClientSendsIsHandledOrIgnored) {
    std::vector<uint16_t> handled = core->HandledCodes();
    std::span<const uint16_t> ignored = ServerCore::IgnoredCodes();
    auto in = [](auto& codes, uint16_t c) {
        return std::find(codes.begin(), codes.end(), c) != codes.end();
    };
    for (const MsgInfo& m : MsgCatalogue()) {
        bool sent = m.toServer.kind != PayloadKind::Unused;
        bool h = in(handled, m.code), i = in(ignored, m.code);
        EXPECT_EQ(sent, h || i) << m.name;
        EXPECT_FALSE(h && i) << m.name << " is handled and ignored";
    }
    for (uint16_t c : handled) EXPECT_NE(FindMsg(c), nullptr) << c;
}

TEST_F(ServerCoreTest, ACodeIsRegisteredOnceAndOnlyWhereClientsSendIt) {
    auto noop = [](ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>) {};
    // 1203 is a friend forward; it once had two registrations.
    EXPECT_THROW(core->Handle(MSG_FILM_ACCEPTED, "test", noop), std::logic_error);
    EXPECT_THROW(core->Handle(MSG_ROOM_LIST, "test", noop), std::logic_error);
    EXPECT_THROW(core->Handle(MSG_TOKEN_LIST, "test", noop), std::logic_error);  // to clients only
    EXPECT_THROW(core->Handle(4242, "test", noop), std::logic_error);            // no such code
}

TEST_F(ServerCoreTest, SilentSessionIsClosedAfter120SecondsAndLeavesItsRoom) {
    FakeLink quiet, talker;
    uint64_t q = core->Connect(&quiet, t0), t = core->Connect(&talker, t0);
    for (auto [id, cn] : {std::pair{q, 1}, std::pair{t, 2}}) {
        core->Receive(id, Header(MSG_GREETING, cn), {}, t0);
        core->Receive(id, Header(MSG_ENTER_ROOM, cn, 7), {}, t0);
        core->Receive(id, Header(MSG_ROOM_ENTERED, cn, 7), {}, t0);
    }
    // The talker keeps talking; the quiet one says nothing for 121 s.
    core->Receive(t, Header(MSG_ROOM_LIST), {}, t0 + std::chrono::seconds(100));
    core->Tick(t0 + std::chrono::seconds(119));
    EXPECT_FALSE(quiet.closed);
    talker.sent.clear();
    core->Tick(t0 + std::chrono::seconds(121));
    EXPECT_TRUE(quiet.closed);
    EXPECT_FALSE(talker.closed);
    EXPECT_TRUE(talker.Got(MSG_LEAVE_ROOM));
    core->Disconnect(q, t0 + std::chrono::seconds(121));
    EXPECT_EQ(core->SessionCount(), 1u);
}

TEST_F(ServerCoreTest, RoomUserCountsEveryTenSeconds) {
    FakeLink link;
    uint64_t id = core->Connect(&link, t0);
    core->Receive(id, Header(MSG_GREETING, 5), {}, t0);
    core->Tick(t0 + std::chrono::seconds(1));
    ASSERT_TRUE(link.Got(MSG_ROOM_USER_COUNTS));
    auto counts = UnpackRoomUserCounts(link.Last(MSG_ROOM_USER_COUNTS));
    EXPECT_EQ((*counts)[0].roomId, 7);
    link.sent.clear();
    core->Tick(t0 + std::chrono::seconds(5));
    EXPECT_FALSE(link.Got(MSG_ROOM_USER_COUNTS));
    core->Tick(t0 + std::chrono::seconds(12));
    EXPECT_TRUE(link.Got(MSG_ROOM_USER_COUNTS));
}

}  // namespace
