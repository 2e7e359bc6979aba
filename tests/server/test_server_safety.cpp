// What the server refuses: spoofed senders, rights it does not grant, short payloads and noise.
// Each refusal is followed by a message that must still get through, so a refusal that broke
// the session or the server shows up too.
#include <gtest/gtest.h>

#include <random>

#include "tests/server/ServerHarness.h"

namespace {

struct Room101 {
    TestServer server;
    TestClient admin, a, b;
    Room101(int n)
        : server(TestAddress(n), kTestConfig), admin(server, 1), a(server, 2), b(server, 3) {
        RegisterAndLogin(admin, "admin");  // 10000: every room
        RegisterAndLogin(a, "a");          // 10001: room 101 (but see the tests)
        RegisterAndLogin(b, "b");          // 10002: nothing
        for (TestClient* c : {&admin, &a, &b}) EnterRoom(*c, 101);
        a.Forget();
        b.Forget();
    }
    // a's chat still reaches b.
    bool StillChatting() {
        a.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 2, 0), Chat(2, 0, "still").Packed());
        auto m = b.Wait(MSG_ROOM_CHAT);
        return m && FriendMessage::Unpack(m->payload)->text == "still";
    }
};

TEST(ServerSafety, SpoofedSenderFieldsAreDropped) {
    Room101 r(20);
    struct Case {
        const char* what;
        ServerMsgHeader h;
        std::vector<uint8_t> payload;
        uint16_t watched;  // b must not see this code
    };
    auto chat = [](uint32_t from) {
        auto p = Chat(from, 0, "spoof").Packed();
        return std::vector<uint8_t>(p.begin(), p.end());
    };
    std::vector<Case> cases = {
        {"chat header names b", TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 3, 0), chat(3),
         MSG_ROOM_CHAT},
        {"chat record names admin", TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 2, 0), chat(1),
         MSG_ROOM_CHAT},
        {"leave in b's name", TestClient::Header(MSG_LEAVE_ROOM, 3, 101), {}, MSG_LEAVE_ROOM},
        {"apply in b's name", TestClient::Header(MSG_APPLY_TOKEN, 3, 101), {}, MSG_TOKEN_LIST},
        {"friend text as user 10002", TestClient::Header(MSG_FRIEND_CHAT, 0, 0, {}, 2, 3),
         [] {
             auto p = Chat(10002, 10002, "x").Packed();
             return std::vector<uint8_t>(p.begin(), p.end());
         }(),
         MSG_FRIEND_CHAT},
        {"film offer as user 10000",
         TestClient::Header(MSG_FILM_OFFER, 10000, 10002, "0", 2, 3),
         {},
         MSG_FILM_OFFER},
    };
    for (const Case& c : cases) {
        r.a.Send(c.h, c.payload);
        EXPECT_TRUE(r.b.Quiet(c.watched)) << c.what;
    }
    // A login naming another client number is not answered.
    r.a.Send(TestClient::Header(MSG_LOGIN, 3, 10001, "pw"));
    EXPECT_TRUE(r.a.Quiet(MSG_LOGIN));
    // The greeting cannot be changed once made, and another machine cannot take a number
    // that is connected.
    r.a.Send(TestClient::Header(MSG_GREETING, 3));
    TestClient thief(r.server, 3, "127.0.34.20");
    thief.Send(TestClient::Header(MSG_ROOM_LIST));
    EXPECT_TRUE(thief.Quiet(MSG_ROOM_LIST));  // not greeted, so not served
    EXPECT_TRUE(r.StillChatting());
    EXPECT_NE(r.server.Log().find("dropped 1083"), std::string::npos);
}

TEST(ServerSafety, AdministratorCommandsNeedTheRight) {
    Room101 r(21);
    // The admin's turn is taken before a's (sessions are handled in order only each on its own).
    r.admin.Send(TestClient::Header(MSG_APPLY_TOKEN, 1, 101));
    ASSERT_TRUE(r.b.Wait(MSG_TOKEN_LIST));
    r.a.Send(TestClient::Header(MSG_APPLY_TOKEN, 2, 101));
    ASSERT_TRUE(r.b.Wait(MSG_TOKEN_LIST));
    // b administers nothing; a administers room 101 only, so these are tried in room 102 too.
    struct Case {
        const char* what;
        TestClient* who;
        ServerMsgHeader h;
        uint16_t watched;
    } cases[] = {
        {"reorder", &r.b, TestClient::Header(MSG_REORDER_TOKEN, 2, 101, "MOVEPREV"),
         MSG_TOKEN_LIST},
        {"remove from queue", &r.b, TestClient::Header(MSG_REORDER_TOKEN, 1, 101, "KICKOUT"),
         MSG_TOKEN_LIST},
        {"kick", &r.b, TestClient::Header(MSG_KICK_USER, 101, 1, "x"), MSG_KICK_USER},
        {"kick in another room", &r.a, TestClient::Header(MSG_KICK_USER, 102, 1, "x"),
         MSG_KICK_USER},
    };
    for (const Case& c : cases) {
        c.who->Send(c.h);
        EXPECT_TRUE(r.b.Quiet(c.watched)) << c.what;
    }
    r.b.Send(TestClient::Header(MSG_SET_ROOM_PASSWORD, 101, 0, "mine"));
    r.a.Send(TestClient::Header(MSG_SET_ROOM_PASSWORD, 102, 0, "mine"));
    ASSERT_TRUE(r.b.Handled() && r.a.Handled());
    TestClient probe(r.server, 4);
    probe.Send(TestClient::Header(MSG_ROOM_LIST));
    auto rooms = UnpackRoomList(probe.Wait(MSG_ROOM_LIST)->payload);
    EXPECT_EQ((*rooms)[0].hasPassword, 0);                           // 101 unchanged
    EXPECT_FALSE(EnterRoom(probe, 102, "secret")->payload.empty());  // 102 keeps its password
    // The room's own administrator may.
    r.a.Send(TestClient::Header(MSG_REORDER_TOKEN, 2, 101, "MOVEPREV"));
    auto q = r.b.Wait(MSG_TOKEN_LIST);
    ASSERT_TRUE(q);
    EXPECT_EQ(TokenList::Unpack(q->payload)->entries[0].clientNumber, 2u);
    EXPECT_TRUE(r.StillChatting());
}

TEST(ServerSafety, TruncatedPayloadsAndNoiseLeaveOthersUnharmed) {
    Room101 r(22);
    // Payloads shorter than their records, each followed by nothing else on that connection.
    struct Case {
        uint16_t code;
        size_t length;
    } shorts[] = {{MSG_ROOM_CHAT, 100},    {MSG_REGISTER, 111},    {MSG_CHANGE_PROFILE, 12},
                  {MSG_START_TRANSFER, 3}, {MSG_SEARCH_USERS, 35}, {MSG_CONNECT_BACK, 319}};
    for (const Case& c : shorts) {
        r.a.Send(TestClient::Header(c.code, 101, 0, {}, 2, 3),
                 std::vector<uint8_t>(c.length, 0x41));
    }
    EXPECT_TRUE(r.b.Quiet(MSG_ROOM_CHAT));
    EXPECT_TRUE(r.StillChatting());

    // Random bytes from a stranger, including headers that claim long payloads.
    std::mt19937 rng(7);
    {
        TestClient noise(r.server, 0);
        std::vector<uint8_t> junk(200000);
        for (auto& x : junk) x = static_cast<uint8_t>(rng());
        noise.SendRaw(junk);
        // And a well-formed header with a large payload that never comes.
        ServerMsgHeader h = TestClient::Header(MSG_ROOM_CHAT);
        auto partial = BuildServerMsg(h, std::vector<uint8_t>(60000, 1));
        partial.resize(1000);
        noise.SendRaw(partial);
    }
    // Random bytes on a session that had greeted: it may be closed, the others go on.
    {
        TestClient greeted(r.server, 77);
        EnterRoom(greeted, 101);
        std::vector<uint8_t> junk(50000);
        for (auto& x : junk) x = static_cast<uint8_t>(rng());
        greeted.SendRaw(junk);
    }
    EXPECT_TRUE(r.server.Alive());
    EXPECT_TRUE(r.StillChatting());
    TestClient late(r.server, 5);
    late.Send(TestClient::Header(MSG_ROOM_LIST));
    EXPECT_TRUE(late.Wait(MSG_ROOM_LIST));
}

TEST(ServerSafety, StopsCleanlyOnSigterm) {
    TestServer server(TestAddress(23), kTestConfig);
    TestClient a(server, 1);
    EnterRoom(a, 101);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("stopped"), std::string::npos);
}

}  // namespace
