// The server with its connections spread over several event loops, against the real binary:
// each session's messages keep their order, every member gets each room copy exactly once, and
// a member that stops reading holds up nobody else.
#include <gtest/gtest.h>

#include <map>
#include <memory>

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

}  // namespace
