// The core without sockets: what depends on time.
#include <gtest/gtest.h>

#include "server/ServerCore.h"

namespace {

struct FakeLink : SessionLink {
    std::vector<std::vector<uint8_t>> sent;
    bool closed = false;
    void Send(const OutMsg& m) override { sent.push_back(*m); }
    void Close() override { closed = true; }
    std::string RemoteAddress() const override { return "127.0.0.1"; }
    bool Got(uint16_t code) const {
        for (auto& m : sent)
            if (ServerMsgHeader::Unpack(m)->code == code) return true;
        return false;
    }
};

std::vector<uint8_t> Header(uint16_t code, int32_t a1 = 0, int32_t a2 = 0) {
    auto p = MakeServerMsgHeader(code, a1, a2).Packed();
    return {p.begin(), p.end()};
}

struct CoreFixture : ::testing::Test {
    AccountStore store;
    std::unique_ptr<ServerCore> core;
    ServerCore::Clock::time_point t0 = ServerCore::Clock::now();
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.Open(":memory:", true, error)) << error;
        ServerConfig cfg;
        ASSERT_TRUE(ParseServerConfig(R"({"rooms":[{"id":7,"name":"r"}]})", cfg, error)) << error;
        core = std::make_unique<ServerCore>(cfg, store, nullptr);
    }
};

TEST_F(CoreFixture, SilentSessionIsClosedAfter120SecondsAndLeavesItsRoom) {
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

TEST_F(CoreFixture, RoomUserCountsEveryTenSeconds) {
    FakeLink link;
    uint64_t id = core->Connect(&link, t0);
    core->Receive(id, Header(MSG_GREETING, 5), {}, t0);
    core->Tick(t0 + std::chrono::seconds(1));
    ASSERT_TRUE(link.Got(MSG_ROOM_USER_COUNTS));
    auto counts = UnpackRoomUserCounts(std::span<const uint8_t>(link.sent.back()).subspan(40));
    EXPECT_EQ((*counts)[0].roomId, 7);
    link.sent.clear();
    core->Tick(t0 + std::chrono::seconds(5));
    EXPECT_FALSE(link.Got(MSG_ROOM_USER_COUNTS));
    core->Tick(t0 + std::chrono::seconds(12));
    EXPECT_TRUE(link.Got(MSG_ROOM_USER_COUNTS));
}

}  // namespace

namespace {

TEST_F(CoreFixture, TwentyHoursInARoomEarnItsAdministration) {
    FakeLink link;
    uint64_t id = core->Connect(&link, t0);
    core->Receive(id, Header(MSG_GREETING, 9), {}, t0);
    UserInfo u;
    u.nickname = "long stayer";
    u.password = "pw";
    core->Receive(id, Header(MSG_REGISTER, 9), u.Packed(), t0);
    ServerMsgHeader login;
    login.code = MSG_LOGIN;
    login.arg1 = 9;
    login.arg2 = 10000;
    login.text = "pw";
    auto lp = login.Packed();
    core->Receive(id, lp, {}, t0);
    ASSERT_TRUE(link.Got(MSG_LOGIN));

    store.AddRoomSeconds(10000, 7, 19.5 * 3600);
    core->Receive(id, Header(MSG_APPLY_ADMIN, 10000, 7), {}, t0);
    EXPECT_FALSE(link.Got(MSG_ADMIN_APPROVED));
    store.AddRoomSeconds(10000, 7, 0.5 * 3600);
    core->Receive(id, Header(MSG_APPLY_ADMIN, 10001, 7), {}, t0);  // someone else's id
    EXPECT_FALSE(link.Got(MSG_ADMIN_APPROVED));
    core->Receive(id, Header(MSG_APPLY_ADMIN, 10000, 7), {}, t0);
    ASSERT_TRUE(link.Got(MSG_ADMIN_APPROVED));
    EXPECT_EQ(ServerMsgHeader::Unpack(link.sent.back())->arg2, 7);
    EXPECT_EQ(store.Find(10000)->admin_room, 7);
    // The next login reports the room as administered.
    link.sent.clear();
    core->Receive(id, lp, {}, t0);
    auto info = UserInfo::Unpack(std::span<const uint8_t>(link.sent.back()).subspan(40));
    EXPECT_EQ(info->adminRoom, 7);
}

}  // namespace
