// The server with its connections spread over several event loops, against the real binary:
// each session's messages keep their order, every member gets each room copy exactly once, and
// a member that stops reading holds up nobody else.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "tests/server/ServerHarness.h"

namespace {

std::string ConfigWithLoops(int loops) {
    std::string config = kTestConfig;
    return "{\"threads\": " + std::to_string(loops) + ", " + config.substr(config.find('{') + 1);
}

// A room of clients, accepted in turn and so spread over the loops round the ring.
struct LoopRoom {
    TestServer server;
    std::vector<std::unique_ptr<TestClient>> members;
    LoopRoom(int address, int loops, int count) : server(TestAddress(address), ConfigWithLoops(loops)) {
        for (int i = 0; i < count; ++i) {
            members.push_back(std::make_unique<TestClient>(server, 300 + i));
            RegisterAndLogin(*members.back(), "m" + std::to_string(i));
            EnterRoom(*members.back(), 101);
        }
        for (auto& m : members) m->Drain();
    }
    void SendLines(TestClient& from, int lines) {
        for (int i = 0; i < lines; ++i)
            from.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, from.cn(), 0),
                      Chat(from.cn(), 0, std::to_string(i)).Packed());
    }
};

// Reads `expected` chat lines; each sender's lines must come 0, 1, 2, ... with none twice.
// Returns the lines seen from each sender.
std::map<uint32_t, int> ReadInOrder(TestClient& c, int expected) {
    std::map<uint32_t, int> next;
    for (int got = 0; got < expected; ++got) {
        auto m = c.Wait(MSG_ROOM_CHAT, 10000);
        if (!m) break;
        auto line = FriendMessage::Unpack(m->payload);
        EXPECT_TRUE(line);
        if (!line) break;
        const uint32_t from = static_cast<uint32_t>(line->value1);
        EXPECT_EQ(std::stoi(line->text), next[from]) << "client " << c.cn() << " from " << from;
        next[from] = std::stoi(line->text) + 1;
    }
    return next;
}

TEST(ServerLoops, EveryMemberGetsEachLineOnceInItsSendersOrder) {
    // Rooms below the fan-out bound go member by member, larger ones through the loops' own
    // look-up: both paths.
    for (int count : {5, 12}) {
        SCOPED_TRACE(count);
        LoopRoom r(24, 4, count);
        constexpr int kSenders = 4, kLines = 300;
        for (int s = 0; s < kSenders; ++s) r.SendLines(*r.members[static_cast<size_t>(s)], kLines);
        for (size_t i = 0; i < r.members.size(); ++i) {
            const bool sender = i < kSenders;
            const int expected = (kSenders - (sender ? 1 : 0)) * kLines;
            auto seen = ReadInOrder(*r.members[i], expected);
            EXPECT_EQ(seen.size(), static_cast<size_t>(kSenders - (sender ? 1 : 0)));
            for (auto [from, lines] : seen) EXPECT_EQ(lines, kLines) << "from " << from;
            EXPECT_TRUE(r.members[i]->Quiet(MSG_ROOM_CHAT)) << "a copy came twice";
        }
    }
}

TEST(ServerLoops, AMemberThatStopsReadingHoldsUpNobodyElse) {
    LoopRoom r(25, 2, 10);
    TestClient& slow = *r.members.back();
    // Its queue grows past what the sockets hold, but stays below the bound that closes it.
    constexpr int kSenders = 4, kLines = 1500;
    for (int s = 0; s < kSenders; ++s) r.SendLines(*r.members[static_cast<size_t>(s)], kLines);
    for (size_t i = 0; i + 1 < r.members.size(); ++i) {
        const int from = kSenders - (i < kSenders ? 1 : 0);
        auto seen = ReadInOrder(*r.members[i], from * kLines);
        for (auto [sender, lines] : seen) EXPECT_EQ(lines, kLines) << "from " << sender;
    }
    // The slow member still gets everything, in order, once it reads.
    auto seen = ReadInOrder(slow, kSenders * kLines);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kSenders));
    for (auto [sender, lines] : seen) EXPECT_EQ(lines, kLines) << "from " << sender;
}

// However a member's time in the room ends (its leave and its connection's end coming together,
// the end alone, or the administrator's kick racing its leave), each of the others hears it
// once and the member list no longer has it, whichever loops serve them.
TEST(ServerLoops, EachWayOfLeavingIsHeardOnce) {
    enum class Way { LeaveAndClose, CloseOnly, KickedWhileLeaving };
    for (Way way : {Way::LeaveAndClose, Way::CloseOnly, Way::KickedWhileLeaving}) {
        SCOPED_TRACE(static_cast<int>(way));
        for (int round = 0; round < 5; ++round) {
            LoopRoom r(27, 4, 3);  // m0 administers every room
            TestClient& admin = *r.members[0];
            TestClient& other = *r.members[1];
            const uint32_t gone = r.members[2]->cn();
            const auto cn = static_cast<int32_t>(gone);
            if (way == Way::KickedWhileLeaving)
                admin.Send(TestClient::Header(MSG_KICK_USER, 101, cn, G("做广告！")));
            if (way != Way::CloseOnly)
                r.members[2]->Send(TestClient::Header(MSG_LEAVE_ROOM, cn, 101));
            r.members[2].reset();
            for (TestClient* c : {&admin, &other}) {
                // A kick that came first is what the others hear instead of the leave.
                std::optional<Msg> heard;
                for (int i = 0; i < 100 && !heard; ++i) {
                    heard = c->Wait(MSG_LEAVE_ROOM, 50);
                    if (!heard && way == Way::KickedWhileLeaving) heard = c->Wait(MSG_KICK_USER, 0);
                }
                ASSERT_TRUE(heard) << "client " << c->cn() << " heard nothing";
                EXPECT_EQ(heard->h.arg1, cn);
                EXPECT_TRUE(c->Quiet(MSG_LEAVE_ROOM, 100)) << "heard twice";
            }
            other.Send(TestClient::Header(MSG_ROOM_USERS, static_cast<int32_t>(other.cn()), 101));
            auto list = other.Wait(MSG_ROOM_USERS);
            auto users = list ? UserTriple::Unpack(list->payload) : std::nullopt;
            ASSERT_TRUE(users);
            for (const OnlineUser& u : users->users) EXPECT_NE(u.clientNumber, gone);
        }
    }
}

}  // namespace
