// Rooms: list, catalogue, entry, members, chat, play order, removal, room film and administration
// against the real server binary. Every test owns one loopback address (the number passed to
// TestAddress); keep them distinct across tests/server, tests run in parallel.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/server/CoreHarness.h"
#include "tests/server/ServerHarness.h"

namespace {

TEST(ServerRooms, ListCatalogueAndEntryWithAndWithoutPassword) {
    TestServer server(TestAddress(2), kTestConfig);
    TestClient admin(server, 200001), user(server, 200002);
    ASSERT_EQ(RegisterAndLogin(admin, "admin"), 10000);
    ASSERT_EQ(RegisterAndLogin(user, "user"), 10001);

    user.Send(TestClient::Header(MSG_ROOM_LIST));
    auto list = user.Wait(MSG_ROOM_LIST);
    ASSERT_TRUE(list);
    auto rooms = UnpackRoomList(list->payload);
    ASSERT_TRUE(rooms);
    EXPECT_EQ((*rooms)[0].roomId, 101);
    EXPECT_EQ((*rooms)[0].name, G("一号厅"));
    EXPECT_EQ((*rooms)[0].hasPassword, 0);
    EXPECT_EQ((*rooms)[1].roomId, 102);
    EXPECT_EQ((*rooms)[1].hasPassword, 1);
    EXPECT_EQ((*rooms)[1].kind, 1);
    EXPECT_EQ((*rooms)[2].roomId, 201);
    EXPECT_EQ((*rooms)[2].listed, 0);
    EXPECT_EQ((*rooms)[2].groupId, 2);
    EXPECT_EQ((*rooms)[3].roomId, 0);

    user.Send(TestClient::Header(MSG_ROOM_CATALOG));
    auto cat = user.Wait(MSG_ROOM_CATALOG);
    ASSERT_TRUE(cat);
    auto groups = UnpackCatalog(cat->payload);
    EXPECT_EQ((*groups)[0].name, G("电影"));
    EXPECT_EQ((*groups)[1].groupId, 2);
    EXPECT_EQ((*groups)[2].groupId, 0);

    auto open = EnterRoom(user, 101);
    ASSERT_TRUE(open);
    auto acc = RoomAcceptance::Unpack(open->payload);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->roomId, 101);
    EXPECT_EQ(acc->topic, G("今晚放映"));

    struct Case {
        const char* who;
        TestClient* client;
        int room;
        const char* password;
        bool admitted;
    } cases[] = {
        {"wrong password", &user, 102, "guess", false},
        {"no password", &user, 102, "", false},
        {"right password", &user, 102, "secret", true},
        {"administrator of every room", &admin, 102, "", true},
        {"no such room", &user, 999, "", false},
    };
    for (const Case& k : cases) {
        k.client->Send(TestClient::Header(MSG_ENTER_ROOM, static_cast<int32_t>(k.client->cn()),
                                          k.room, k.password));
        auto r = k.client->Wait(MSG_ENTER_ROOM);
        ASSERT_TRUE(r) << k.who;
        EXPECT_EQ(!r->payload.empty(), k.admitted) << k.who;
        if (!k.admitted) EXPECT_FALSE(r->h.text.empty()) << k.who;
    }
    // A member may not join a locked room by skipping the entry check.
    TestClient sneak(server, 200003);
    sneak.Send(TestClient::Header(MSG_ROOM_ENTERED, 200003, 102));
    user.Send(TestClient::Header(MSG_ROOM_ENTERED, static_cast<int32_t>(user.cn()), 102));
    // Both have been handled once each has an answer to a later message of its own.
    for (TestClient* c : {&sneak, &user}) {
        c->Send(TestClient::Header(MSG_ROOM_LIST));
        ASSERT_TRUE(c->Wait(MSG_ROOM_LIST));
    }
    admin.Send(TestClient::Header(MSG_ROOM_USERS, static_cast<int32_t>(admin.cn()), 102));
    auto members = admin.Wait(MSG_ROOM_USERS);
    ASSERT_TRUE(members);
    auto t = UserTriple::Unpack(members->payload);
    EXPECT_EQ(t->users[0].clientNumber, user.cn());
    EXPECT_EQ(t->users[1].clientNumber, 0u);
}

TEST(ServerRooms, RoomPasswordIsKeptAsAHashAcrossARestart) {
    std::string db = "/tmp/tolvane-server-roompw-" + std::to_string(getpid()) + ".db";
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
    {
        TestServer server(TestAddress(12), kTestConfig, db);
        TestClient admin(server, 120001);
        ASSERT_EQ(RegisterAndLogin(admin, "admin"), 10000);
        admin.Send(TestClient::Header(MSG_SET_ROOM_PASSWORD, 101, 0, "roomlock9"));
        ASSERT_TRUE(admin.Handled());
        TestClient user(server, 120002);
        ASSERT_EQ(RegisterAndLogin(user, "user"), 10001);
        EXPECT_FALSE(EnterRoom(user, 102, "secret")->payload.empty());
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_EQ(server.Log().find("roomlock9"), std::string::npos);
    }
    {
        // The password set by the administrator still locks the room after a restart.
        TestServer server(TestAddress(12), kTestConfig, db);
        TestClient late(server, 120003);
        EXPECT_TRUE(EnterRoom(late, 101, "guess")->payload.empty());
        EXPECT_FALSE(EnterRoom(late, 101, "roomlock9")->payload.empty());
    }
    std::ifstream in(db, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("roomlock9"), std::string::npos);
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
}

TEST(ServerRooms, MembersArriveChatWhisperAndLeave) {
    TestServer server(TestAddress(3), kTestConfig);
    TestClient a(server, 300001), b(server, 300002), c(server, 300003);
    RegisterAndLogin(a, "a");
    RegisterAndLogin(b, "b");
    ASSERT_TRUE(EnterRoom(a, 101));
    ASSERT_TRUE(EnterRoom(b, 101));
    auto arrived = a.Wait(MSG_ROOM_ENTERED);
    ASSERT_TRUE(arrived);
    auto who = OnlineUser::Unpack(arrived->payload);
    EXPECT_EQ(who->clientNumber, 300002u);
    EXPECT_EQ(who->userId, 10001);
    EXPECT_EQ(who->nickname, "b");
    EXPECT_EQ(who->adminRoom, 101);
    ASSERT_TRUE(EnterRoom(c, 101));  // a guest

    // The member list: four members would take two messages; three fit one.
    a.Send(TestClient::Header(MSG_ROOM_USERS, 300001, 101));
    auto list = a.Wait(MSG_ROOM_USERS);
    ASSERT_TRUE(list);
    auto t = UserTriple::Unpack(list->payload);
    EXPECT_EQ(t->roomId, 101);
    EXPECT_EQ(t->users[0].clientNumber, 300001u);
    EXPECT_EQ(t->users[1].clientNumber, 300002u);
    EXPECT_EQ(t->users[2].clientNumber, 300003u);

    // Chat to all reaches every other member, not the sender.
    a.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 300001, 0),
           Chat(300001, 0, "hello").Packed());
    for (TestClient* m : {&b, &c}) {
        auto got = m->Wait(MSG_ROOM_CHAT);
        ASSERT_TRUE(got);
        EXPECT_EQ(FriendMessage::Unpack(got->payload)->text, "hello");
    }
    EXPECT_TRUE(a.Quiet(MSG_ROOM_CHAT));
    // A line addressed to one member without the whisper flag is public.
    a.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 300001, 300002),
           Chat(300001, 300002, "to b, aloud").Packed());
    EXPECT_TRUE(b.Wait(MSG_ROOM_CHAT));
    EXPECT_TRUE(c.Wait(MSG_ROOM_CHAT));
    // A whisper reaches the addressee only.
    a.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 300001, 300002),
           Chat(300001, 300002, "secret", true).Packed());
    auto w = b.Wait(MSG_ROOM_CHAT);
    ASSERT_TRUE(w);
    EXPECT_EQ(FriendMessage::Unpack(w->payload)->flag, 1);
    EXPECT_TRUE(c.Quiet(MSG_ROOM_CHAT));

    // Leaving by 1045 and by a dropped connection both tell the rest.
    b.Send(TestClient::Header(MSG_LEAVE_ROOM, 300002, 101));
    auto left = a.Wait(MSG_LEAVE_ROOM);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->h.arg1, 300002);
    EXPECT_EQ(left->h.arg2, 101);
    {
        TestClient d(server, 300004);
        ASSERT_TRUE(EnterRoom(d, 101));
        ASSERT_TRUE(a.Wait(MSG_ROOM_ENTERED));
    }
    auto gone = a.Wait(MSG_LEAVE_ROOM);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->h.arg1, 300004);
    // A member that left gets no more chat.
    a.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 300001, 0),
           Chat(300001, 0, "bye").Packed());
    EXPECT_TRUE(c.Wait(MSG_ROOM_CHAT));
    EXPECT_TRUE(b.Quiet(MSG_ROOM_CHAT));
}

std::vector<uint32_t> Queue(const Msg& m) {
    std::vector<uint32_t> out;
    auto list = TokenList::Unpack(m.payload);  // kept: the loop reads into it
    for (const TokenEntry& e : list->entries)
        if (e.clientNumber) out.push_back(e.clientNumber);
    return out;
}

TEST(ServerRooms, TokenQueueApplyWithdrawReorderAndKick) {
    TestServer server(TestAddress(4), kTestConfig);
    TestClient admin(server, 400000);
    RegisterAndLogin(admin, "admin");
    ASSERT_TRUE(EnterRoom(admin, 101));
    std::vector<std::unique_ptr<TestClient>> m;
    for (uint32_t i = 1; i <= 11; ++i) {
        m.push_back(std::make_unique<TestClient>(server, 400000 + i));
        ASSERT_TRUE(EnterRoom(*m.back(), 101));
    }
    auto apply = [&](TestClient& c, const std::string& label = {}) {
        c.Send(TestClient::Header(MSG_APPLY_TOKEN, static_cast<int32_t>(c.cn()), 101, label));
    };
    apply(*m[0], "film one");
    auto first = admin.Wait(MSG_TOKEN_LIST);
    ASSERT_TRUE(first);
    EXPECT_EQ(Queue(*first), std::vector<uint32_t>{400001});
    auto entry = TokenList::Unpack(first->payload)->entries[0];
    EXPECT_EQ(ReadTextField(entry.rest), "film one");
    // Applying twice is refused, with a reason.
    apply(*m[0]);
    auto twice = m[0]->Wait(MSG_TOKEN_REFUSED);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->h.arg1, 400001);
    EXPECT_EQ(twice->h.arg2, 101);
    EXPECT_FALSE(twice->h.text.empty());

    // One at a time: the order of messages from different connections is the order they are
    // handled in, which the sockets alone do not fix.
    std::optional<Msg> last;
    for (int i = 1; i < 10; ++i) {
        apply(*m[i]);
        last = admin.Wait(MSG_TOKEN_LIST);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(Queue(*last).size(), 10u);
    apply(*m[10]);  // the eleventh
    EXPECT_TRUE(m[10]->Wait(MSG_TOKEN_REFUSED));
    EXPECT_TRUE(admin.Quiet(MSG_TOKEN_LIST));

    // Withdraw.
    m[0]->Send(TestClient::Header(MSG_GIVE_UP_TOKEN, 400001, 101));
    auto w = admin.Wait(MSG_TOKEN_LIST);
    ASSERT_TRUE(w);
    EXPECT_EQ(Queue(*w).front(), 400002u);
    EXPECT_EQ(Queue(*w).size(), 9u);

    // Reorder by the administrator: the table of commands and the queue front after each.
    struct Step {
        const char* command;
        uint32_t target;
        std::vector<uint32_t> front;
    } steps[] = {
        {"MOVEPREV", 400003, {400003, 400002, 400004}},
        {"MOVENEXT", 400003, {400002, 400003, 400004}},
        {"KICKOUT", 400002, {400003, 400004, 400005}},
    };
    m[5]->Drain();
    admin.Drain();
    for (const Step& s : steps) {
        admin.Send(
            TestClient::Header(MSG_REORDER_TOKEN, static_cast<int32_t>(s.target), 101, s.command));
        auto r = m[5]->Wait(MSG_TOKEN_LIST);
        ASSERT_TRUE(r) << s.command;
        auto q = Queue(*r);
        q.resize(3);
        EXPECT_EQ(q, s.front) << s.command;
    }
    // A member that leaves drops out of the queue.
    admin.Drain();
    m[2]->Send(TestClient::Header(MSG_LEAVE_ROOM, 400003, 101));
    auto after = admin.Wait(MSG_TOKEN_LIST);
    ASSERT_TRUE(after);
    EXPECT_EQ(Queue(*after).front(), 400004u);

    // Kick: everyone hears 1051 with the reason, the member is out of the room and the queue.
    m[3]->Forget();
    admin.Send(TestClient::Header(MSG_KICK_USER, 101, 400004, G("故意捣乱！")));
    for (TestClient* c : {m[3].get(), m[4].get()}) {
        auto k = c->Wait(MSG_KICK_USER);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->h.arg1, 400004);
        EXPECT_EQ(k->h.arg2, 101);
        EXPECT_EQ(k->h.text, G("故意捣乱！"));
    }
    auto kq = admin.Wait(MSG_TOKEN_LIST);
    ASSERT_TRUE(kq);
    EXPECT_EQ(Queue(*kq).front(), 400005u);
    admin.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 400000, 0),
               Chat(400000, 0, "x").Packed());
    EXPECT_TRUE(m[4]->Wait(MSG_ROOM_CHAT));
    EXPECT_TRUE(m[3]->Quiet(MSG_ROOM_CHAT));

    // Room password set by the administrator: the list shows it and entry needs it.
    admin.Send(TestClient::Header(MSG_SET_ROOM_PASSWORD, 101, 0, "lock"));
    ASSERT_TRUE(admin.Handled());
    TestClient late(server, 400099);
    auto refused = EnterRoom(late, 101);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->payload.empty());
    EXPECT_FALSE(EnterRoom(late, 101, "lock")->payload.empty());
}

TEST(ServerRooms, FilmOfferAndAdministratorApplication) {
    TestServer server(TestAddress(5), kTestConfig);
    TestClient a(server, 500001), b(server, 500002), outsider(server, 500003);
    RegisterAndLogin(a, "a");
    RegisterAndLogin(b, "b");
    ASSERT_TRUE(EnterRoom(a, 101));
    ASSERT_TRUE(EnterRoom(b, 101));
    FriendOffer film;
    film.fileId = 12345678;
    film.fileName = "movie.mpg";
    film.fileSize = 1000;
    a.Send(TestClient::Header(MSG_ROOM_FILM, 1, 0, {}, 500001, 500002), film.Packed());
    auto got = b.Wait(MSG_ROOM_FILM);
    ASSERT_TRUE(got);
    EXPECT_EQ(FriendOffer::Unpack(got->payload)->fileName, "movie.mpg");
    b.Send(TestClient::Header(MSG_ASK_ROOM_FILM, 0, 0, {}, 500002, 500001));
    auto ask = a.Wait(MSG_ASK_ROOM_FILM);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->h.sender, 500002u);
    // Not passed to someone outside the room.
    a.Send(TestClient::Header(MSG_ROOM_FILM, 1, 0, {}, 500001, 500003), film.Packed());
    EXPECT_TRUE(outsider.Quiet(MSG_ROOM_FILM));
    // Fewer than 20 hours in the room: no approval.
    b.Send(TestClient::Header(MSG_APPLY_ADMIN, 10001, 101, "me"));
    EXPECT_TRUE(b.Quiet(MSG_ADMIN_APPROVED));
}

// In process: the hours in a room come from the clock the core is given.
using ServerRoomsInProcess = CoreFixture;

TEST_F(ServerRoomsInProcess, TwentyHoursInARoomEarnItsAdministration) {
    FakeLink link;
    uint64_t id = LoggedIn(link, 9, "long stayer");  // user 10000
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
    core->Receive(id, Header(MSG_LOGIN, 9, 10000, "pw"), {}, t0);
    EXPECT_EQ(UserInfo::Unpack(link.Last(MSG_LOGIN))->adminRoom, 7);
}

TEST_F(ServerRoomsInProcess, TimeInARoomIsMeasuredByTheMessagesClock) {
    using std::chrono::hours;
    FakeLink link;
    uint64_t id = LoggedIn(link, 9);
    auto enter = [&](ServerCore::Clock::time_point at) {
        core->Receive(id, Header(MSG_ENTER_ROOM, 9, 7), {}, at);
        core->Receive(id, Header(MSG_ROOM_ENTERED, 9, 7), {}, at);
    };
    enter(t0);
    core->Receive(id, Header(MSG_LEAVE_ROOM, 9, 7), {}, t0 + hours(3));
    EXPECT_DOUBLE_EQ(store.RoomSeconds(10000, 7), 3 * 3600.0);
    enter(t0 + hours(3));
    EXPECT_FLOAT_EQ(RoomAcceptance::Unpack(link.Last(MSG_ENTER_ROOM))->hours, 3.0f);
    // Staying counts before leaving: 3 stored hours and 17 in the room now make 20.
    core->Receive(id, Header(MSG_APPLY_ADMIN, 10000, 7), {}, t0 + hours(19));
    EXPECT_FALSE(link.Got(MSG_ADMIN_APPROVED));
    core->Receive(id, Header(MSG_APPLY_ADMIN, 10000, 7), {}, t0 + hours(20));
    EXPECT_TRUE(link.Got(MSG_ADMIN_APPROVED));
    // So does a session that ends inside the room.
    core->Disconnect(id, t0 + hours(21));
    EXPECT_DOUBLE_EQ(store.RoomSeconds(10000, 7), 21 * 3600.0);
}

}  // namespace
