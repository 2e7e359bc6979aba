// The core without sockets: the one code space, what depends on time.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/server/CoreHarness.h"

namespace {

using ServerCoreTest = CoreFixture;

TEST_F(ServerCoreTest, ACodeIsRegisteredOnceAndOnlyWhereClientsSendIt) {
    // The handler does nothing because each call below is expected to throw while registering,
    // before any message could reach it.
    auto noop = [](ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>) {};
    // 1203 is a friend forward; it once had two registrations.
    EXPECT_THROW(core->Handle(MSG_FILM_ACCEPTED, "test", noop), std::logic_error);
    // The core already answers this code itself, so a second handler for it is refused.
    EXPECT_THROW(core->Handle(MSG_ROOM_LIST, "test", noop), std::logic_error);
    EXPECT_THROW(core->Handle(MSG_TOKEN_LIST, "test", noop), std::logic_error);  // to clients only
    EXPECT_THROW(core->Handle(4242, "test", noop), std::logic_error);            // no such code
}

TEST_F(ServerCoreTest, SilentSessionIsClosedAfter120SecondsAndLeavesItsRoom) {
    FakeLink quiet, talker;
    uint64_t q = core->Connect(&quiet, t0), t = core->Connect(&talker, t0);
    // Both sessions must be in room 7, or the talker would not be told when the quiet one leaves.
    for (auto [id, cn] : {std::pair{q, 1}, std::pair{t, 2}}) {
        core->Receive(id, Header(MSG_GREETING, cn), {}, t0);
        core->Receive(id, Header(MSG_ENTER_ROOM, cn, 7), {}, t0);
        core->Receive(id, Header(MSG_ROOM_ENTERED, cn, 7), {}, t0);
    }
    // The talker keeps talking; the quiet one says nothing for 121 s.
    core->Receive(t, Header(MSG_ROOM_LIST), {}, t0 + std::chrono::seconds(100));
    // One second short of the limit for the quiet session, last heard at t0.
    core->Tick(t0 + std::chrono::seconds(119));
    EXPECT_FALSE(quiet.closed);
    // Emptied so that the leave message found below can only come from the next tick.
    talker.sent.clear();
    // The quiet session has now been silent for 121 s, the talker for only 21 s since its message
    // at 100 s.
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
    // The first tick sends the counts without waiting out an interval.
    core->Tick(t0 + std::chrono::seconds(1));
    ASSERT_TRUE(link.Got(MSG_ROOM_USER_COUNTS));
    auto counts = UnpackRoomUserCounts(link.Last(MSG_ROOM_USER_COUNTS));
    EXPECT_EQ((*counts)[0].roomId, 7);
    link.sent.clear();
    // Only 4 s after the counts sent at 1 s, so nothing is due; the tick at 12 s comes 11 s after
    // them.
    core->Tick(t0 + std::chrono::seconds(5));
    EXPECT_FALSE(link.Got(MSG_ROOM_USER_COUNTS));
    core->Tick(t0 + std::chrono::seconds(12));
    EXPECT_TRUE(link.Got(MSG_ROOM_USER_COUNTS));
}

}  // namespace
