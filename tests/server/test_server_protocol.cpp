// Protocol tests against the real server binary. Every test owns one loopback address (the
// number passed to TestAddress); keep them distinct, tests run in parallel.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "protocol/FriendSearch.h"
#include "protocol/StationRecord.h"
#include "common/Gbk.h"
#include "protocol/TransferRecords.h"
#include "tests/server/ServerHarness.h"

namespace {

// Gives GBK bytes for a UTF-8 literal. The tests send and compare header texts and record fields
// as GBK, so an expected string outside ASCII has to pass through here or the comparison fails.
// Plain ASCII is the same in both encodings, which is why names such as "b" are compared directly.
std::string G(const char* utf8) { return Gbk::FromUtf8(utf8); }

// For replies whose payload is a bare text field and not a packed record, such as the
// advertisement address and the version answer.
std::string PayloadText(const Msg& m) { return ReadTextField(m.payload); }

TEST(ServerAccounts, RegisterLoginKeepAliveAndRefusals) {
    // Both server runs below open this one file, so it must outlive the first block. The process
    // number in the name keeps test processes running at the same time out of each other's
    // accounts.
    std::string db = "/tmp/tolvane-server-accounts-" + std::to_string(getpid()) + ".db";
    {
        TestServer server(TestAddress(1), kTestConfig, db);
        TestClient c(server, 111111);

        // Refused registrations: empty nickname, empty password.
        for (auto [nick, pw] : {std::pair{"", "pw"}, std::pair{"nick", ""}}) {
            // A fresh record for each pass, so that just the one field under test is empty: the
            // first pass has no nickname, the second no password.
            UserInfo u;
            u.nickname = nick;
            u.password = pw;
            c.Send(TestClient::Header(MSG_REGISTER, 111111), u.Packed());
            EXPECT_TRUE(c.Wait(MSG_REGISTER_REFUSED)) << nick << "/" << pw;
        }

        UserInfo u;
        u.nickname = G("张三");
        u.password = "s3cret-pass";
        u.sex = 1;
        u.age = 25;
        u.province = 3;
        u.city = 2;
        u.introduction = G("你好");
        c.Send(TestClient::Header(MSG_REGISTER, 111111), u.Packed());
        auto reg = c.Wait(MSG_REGISTER);
        ASSERT_TRUE(reg);
        // Accounts are numbered from 10000. Getting that number here also shows that the two
        // refused registrations used none up.
        EXPECT_EQ(reg->h.arg1, 10000);

        // Wrong password, unknown user: 1004 with a reason the client shows.
        c.Send(TestClient::Header(MSG_LOGIN, 111111, 10000, "wrong"));
        auto bad = c.Wait(MSG_LOGIN_REFUSED);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->h.text, G("密码错误！"));
        c.Send(TestClient::Header(MSG_LOGIN, 111111, 12345, "s3cret-pass"));
        ASSERT_TRUE(c.Wait(MSG_LOGIN_REFUSED));

        c.Send(TestClient::Header(MSG_LOGIN, 111111, 10000, "s3cret-pass"));
        auto ok = c.Wait(MSG_LOGIN);
        ASSERT_TRUE(ok);
        auto info = UserInfo::Unpack(ok->payload);
        EXPECT_EQ(info->userId, 10000);
        EXPECT_EQ(info->nickname, G("张三"));
        // The login answer hands the whole record back, but the password field must come back
        // blank; the profile query further down is held to the same rule.
        EXPECT_EQ(info->password, "");
        EXPECT_EQ(info->sex, 1);
        EXPECT_EQ(info->adminRoom, -1);  // from the configuration's admins
        auto ad = c.Wait(MSG_ADVERTISEMENT);
        ASSERT_TRUE(ad);
        EXPECT_EQ(ad->h.arg1, 400);
        EXPECT_EQ(ad->h.arg2, 300);
        EXPECT_EQ(PayloadText(*ad), "http://ads.example.test/");

        // The keep-alive is the same login again: answered, no second advertisement.
        c.Send(TestClient::Header(MSG_LOGIN, 111111, 10000, "s3cret-pass"));
        EXPECT_TRUE(c.Wait(MSG_LOGIN));
        EXPECT_TRUE(c.Quiet(MSG_ADVERTISEMENT));

        c.Send(TestClient::Header(MSG_VERSIONS, 0, 0, {}, 111111));
        auto v = c.Wait(MSG_VERSIONS);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->h.text, "4.0.0.5");
        EXPECT_EQ(PayloadText(*v), "4.5.0.2|http://example.test/get");

        // Password change: the current password is checked first.
        UserInfo change;
        // The record carries the account and its current password, the header text carries the new
        // one. A wrong current password gets no answer at all, so silence is what the test checks
        // for.
        change.userId = 10000;
        change.password = "not-it";
        c.Send(TestClient::Header(MSG_CHANGE_PASSWORD, 0, 0, "newpass"), change.Packed());
        EXPECT_TRUE(c.Quiet(MSG_CHANGE_PASSWORD));
        change.password = "s3cret-pass";
        c.Send(TestClient::Header(MSG_CHANGE_PASSWORD, 0, 0, "newpass"), change.Packed());
        EXPECT_TRUE(c.Wait(MSG_CHANGE_PASSWORD));

        // Profile change and query.
        UserInfo p = u;
        // The copy keeps every field of the registration and alters only the nickname and
        // password. The introduction checked below therefore shows that a profile change stores
        // the fields sent along unchanged as well.
        p.userId = 10000;
        p.password = "newpass";
        p.nickname = G("李四");
        c.Send(TestClient::Header(MSG_CHANGE_PROFILE), p.Packed());
        EXPECT_TRUE(c.Wait(MSG_CHANGE_PROFILE));
        c.Send(TestClient::Header(MSG_USER_PROFILE, 10000));
        auto prof = c.Wait(MSG_USER_PROFILE);
        ASSERT_TRUE(prof);
        EXPECT_EQ(UserInfo::Unpack(prof->payload)->nickname, G("李四"));
        EXPECT_EQ(UserInfo::Unpack(prof->payload)->introduction, G("你好"));
        EXPECT_EQ(UserInfo::Unpack(prof->payload)->password, "");
        EXPECT_EQ(server.Stop(), 0);
        // By now the password has gone over in a registration, several logins and a change
        // request, so logging any of these in full would show up here.
        EXPECT_EQ(server.Log().find("s3cret-pass"), std::string::npos);
    }
    // The account survives a restart, with the new password; the file holds no password.
    {
        TestServer server(TestAddress(1), kTestConfig, db);
        // The client number differs from the first run while the account is still 10000: accounts
        // belong to the database, client numbers to the connection.
        TestClient c(server, 111112);
        c.Send(TestClient::Header(MSG_LOGIN, 111112, 10000, "s3cret-pass"));
        EXPECT_TRUE(c.Wait(MSG_LOGIN_REFUSED));
        c.Send(TestClient::Header(MSG_LOGIN, 111112, 10000, "newpass"));
        EXPECT_TRUE(c.Wait(MSG_LOGIN));
    }
    // Read after the block above has closed its server. The file is searched as raw bytes, so a
    // password would be found in whatever table or record it had been put.
    std::ifstream in(db, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("newpass"), std::string::npos);
    EXPECT_EQ(bytes.find("s3cret-pass"), std::string::npos);
    // The empty suffix is the database itself; the other two are the companion files SQLite keeps
    // beside it in write-ahead mode. Unlinking one that does not exist fails without harm.
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
}

TEST(ServerRooms, ListCatalogueAndEntryWithAndWithoutPassword) {
    TestServer server(TestAddress(2), kTestConfig);
    TestClient admin(server, 200001), user(server, 200002);
    // The order of these two registrations matters: the first account gets 10000, the one the
    // configuration makes administrator of every room. Swapped, the user would hold those rights
    // and the password cases below would turn round.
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
    // A record with room number zero ends the list. The configuration's three rooms fill slots 0
    // to 2, and room 201 is among them although its listed field is 0, so unlisted rooms are still
    // sent.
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

    // Each row is one entry attempt. The last three columns are the room asked for, the password
    // sent and whether the server should let the client in.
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
        // Admission and refusal come back under the same code. An admission carries a payload, the
        // packed acceptance; a refusal has an empty payload and a reason in the header text.
        auto r = k.client->Wait(MSG_ENTER_ROOM);
        ASSERT_TRUE(r) << k.who;
        EXPECT_EQ(!r->payload.empty(), k.admitted) << k.who;
        if (!k.admitted) EXPECT_FALSE(r->h.text.empty()) << k.who;
    }
    // A member may not join a locked room by skipping the entry check.
    TestClient sneak(server, 200003);
    sneak.Send(TestClient::Header(MSG_ROOM_ENTERED, 200003, 102));
    // Entry takes two steps: being admitted, then announcing the arrival with this message. The
    // user was admitted in the table above, so its arrival counts. The administrator was admitted
    // too but never announces itself, so the list below holds one member and then a zero slot.
    user.Send(TestClient::Header(MSG_ROOM_ENTERED, static_cast<int32_t>(user.cn()), 102));
    admin.Send(TestClient::Header(MSG_ROOM_USERS, static_cast<int32_t>(admin.cn()), 102));
    auto members = admin.Wait(MSG_ROOM_USERS);
    ASSERT_TRUE(members);
    auto t = UserTriple::Unpack(members->payload);
    EXPECT_EQ(t->users[0].clientNumber, user.cn());
    EXPECT_EQ(t->users[1].clientNumber, 0u);
}

TEST(ServerRooms, RoomPasswordIsKeptAsAHashAcrossARestart) {
    std::string db = "/tmp/tolvane-server-roompw-" + std::to_string(getpid()) + ".db";
    // A file left by an earlier run with the same process number would already hold accounts, and
    // the administrator would then not be given 10000, the account its rights hang on.
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
    {
        TestServer server(TestAddress(12), kTestConfig, db);
        TestClient admin(server, 120001);
        ASSERT_EQ(RegisterAndLogin(admin, "admin"), 10000);
        admin.Send(TestClient::Header(MSG_SET_ROOM_PASSWORD, 101, 0, "roomlock9"));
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
        // Both tries are needed. The refused guess shows that the lock outlived the restart, and
        // the accepted password shows that what was stored can still be checked against the right
        // one. This client never logs in, so no administrator right opens the room for it.
        EXPECT_TRUE(EnterRoom(late, 101, "guess")->payload.empty());
        EXPECT_FALSE(EnterRoom(late, 101, "roomlock9")->payload.empty());
    }
    std::ifstream in(db, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened would read as empty, and the search below would then pass
    // without having looked at anything.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("roomlock9"), std::string::npos);
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
}

TEST(ServerRooms, MembersArriveChatWhisperAndLeave) {
    TestServer server(TestAddress(3), kTestConfig);
    TestClient a(server, 300001), b(server, 300002), c(server, 300003);
    // Registration order fixes the account numbers: a becomes 10000 and b 10001, the account whose
    // record is checked below for administering room 101.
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
    // Members are listed in the order they entered, so the three EnterRoom calls above decide
    // which slot each one takes.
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
    // Looked at only after both others have their copies, when the server is known to have taken
    // the line up. Checked earlier, silence would prove little.
    EXPECT_TRUE(a.Quiet(MSG_ROOM_CHAT));
    // A line addressed to one member without the whisper flag is public.
    a.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 300001, 300002),
           Chat(300001, 300002, "to b, aloud").Packed());
    // Both members' copies are read off here, so that c's quiet check after the whisper is not met
    // by this public line.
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
    // The notice names the member first and the room second, the same order as the request that
    // caused it.
    EXPECT_EQ(left->h.arg1, 300002);
    EXPECT_EQ(left->h.arg2, 101);
    {
        TestClient d(server, 300004);
        ASSERT_TRUE(EnterRoom(d, 101));
        ASSERT_TRUE(a.Wait(MSG_ROOM_ENTERED));
    }
    auto gone = a.Wait(MSG_LEAVE_ROOM);
    ASSERT_TRUE(gone);
    // This client sent no leave message, so the server has to supply the number from what it knows
    // of the closed connection.
    EXPECT_EQ(gone->h.arg1, 300004);
    // A member that left gets no more chat.
    a.Send(TestClient::Header(MSG_ROOM_CHAT, 101, 0, {}, 300001, 0),
           Chat(300001, 0, "bye").Packed());
    // c's copy shows that the line has gone round the room, which gives b's silence on the next
    // line its meaning.
    EXPECT_TRUE(c.Wait(MSG_ROOM_CHAT));
    EXPECT_TRUE(b.Quiet(MSG_ROOM_CHAT));
}

std::vector<uint32_t> Queue(const Msg& m) {
    std::vector<uint32_t> out;
    for (const TokenEntry& e : TokenList::Unpack(m.payload)->entries)
        if (e.clientNumber) out.push_back(e.clientNumber);
    return out;
}

TEST(ServerRooms, TokenQueueApplyWithdrawReorderAndKick) {
    TestServer server(TestAddress(4), kTestConfig);
    TestClient admin(server, 400000);
    RegisterAndLogin(admin, "admin");
    ASSERT_TRUE(EnterRoom(admin, 101));
    // Index and client number are one apart: m[i] is client 400001 + i, so m[0] is 400001, m[3] is
    // 400004 and m[10] is 400011. The checks below switch between the two all the time.
    std::vector<std::unique_ptr<TestClient>> m;
    for (uint32_t i = 1; i <= 11; ++i) {
        m.push_back(std::make_unique<TestClient>(server, 400000 + i));
        ASSERT_TRUE(EnterRoom(*m.back(), 101));
    }
    // Only sends the application and waits for nothing; the caller reads the new queue or the
    // refusal itself. The label is optional and comes back in the rest field of the queue entry.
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

    // m[0] is already waiting, so these nine fill the queue to its limit of ten.
    for (int i = 1; i < 10; ++i) apply(*m[i]);
    std::optional<Msg> last;
    // Every accepted application brings the administrator a new list. All nine are read, both to
    // reach the one with ten entries and so that none is left to disturb the quiet check below.
    for (int i = 1; i < 10; ++i) last = admin.Wait(MSG_TOKEN_LIST);
    ASSERT_TRUE(last);
    EXPECT_EQ(Queue(*last).size(), 10u);
    apply(*m[10]);  // the eleventh
    EXPECT_TRUE(m[10]->Wait(MSG_TOKEN_REFUSED));
    // A refused application leaves the queue as it was, so no new list goes out.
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
    // Lists from the earlier applications and the withdrawal are still on their way to this
    // member. Unless they are cleared, the first one would be taken for the answer to the first
    // command.
    m[5]->Drain();
    admin.Drain();
    for (const Step& s : steps) {
        admin.Send(
            TestClient::Header(MSG_REORDER_TOKEN, static_cast<int32_t>(s.target), 101, s.command));
        // Read at an ordinary member and not at the administrator who gave the command, which
        // shows that a reordering is told to the room.
        auto r = m[5]->Wait(MSG_TOKEN_LIST);
        ASSERT_TRUE(r) << s.command;
        auto q = Queue(*r);
        // Only the front three are compared. The queue holds nine members and then eight during
        // these steps, so this always shortens and never pads with zeros.
        q.resize(3);
        EXPECT_EQ(q, s.front) << s.command;
    }
    // A member that leaves drops out of the queue.
    admin.Drain();
    m[2]->Send(TestClient::Header(MSG_LEAVE_ROOM, 400003, 101));
    auto after = admin.Wait(MSG_TOKEN_LIST);
    ASSERT_TRUE(after);
    // After the steps the queue began 400003, 400004, 400005. The first of them, m[2], has just
    // left the room without giving up its place, so the next one must now be in front.
    EXPECT_EQ(Queue(*after).front(), 400004u);

    // Kick: everyone hears 1051 with the reason, the member is out of the room and the queue.
    m[3]->Forget();
    // The request gives the room first and the member second, while the notice that goes out has
    // them the other way round, as the checks below show.
    admin.Send(TestClient::Header(MSG_KICK_USER, 101, 400004, G("故意捣乱！")));
    // m[3] is the member being kicked and m[4] one who stays; both must get the notice, so it has
    // to be sent to the kicked member as well as to the rest.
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
    // The staying member's copy comes first as proof that the line was passed on; only then does
    // silence at the kicked one show that it is out of the room.
    EXPECT_TRUE(m[4]->Wait(MSG_ROOM_CHAT));
    EXPECT_TRUE(m[3]->Quiet(MSG_ROOM_CHAT));

    // Room password set by the administrator: the list shows it and entry needs it.
    admin.Send(TestClient::Header(MSG_SET_ROOM_PASSWORD, 101, 0, "lock"));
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
    // The last two header arguments are the sender and the addressee, both client numbers. The
    // server passes the message on to the addressee.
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
    // b has only just come in, far short of the required time. The refusal shows only as the
    // missing approval.
    EXPECT_TRUE(b.Quiet(MSG_ADMIN_APPROVED));
}

TEST(ServerFriends, RequestWhileOfflineAcceptanceAndForwarding) {
    TestServer server(TestAddress(6), kTestConfig);
    int aId, bId;
    {
        // The client lives only in this block: it creates the account and then drops its
        // connection, so the account exists but is offline when the request is made.
        TestClient b(server, 600002);
        bId = RegisterAndLogin(b, "bob");
    }
    TestClient a(server, 600001);
    aId = RegisterAndLogin(a, "alice");
    ASSERT_GT(aId, 0);
    ASSERT_GT(bId, 0);
    a.Send(TestClient::Header(MSG_FRIEND_LIST, aId));
    auto empty = a.Wait(MSG_FRIEND_LIST);  // answered even when there are none
    ASSERT_TRUE(empty);
    // An empty friend list is a record whose first slot has user number zero; the same zero ends a
    // list that has entries.
    EXPECT_EQ(UserTriple::Unpack(empty->payload)->users[0].userId, 0);

    // Bob is offline: the request waits for his next login.
    a.Send(TestClient::Header(MSG_FRIEND_REQUEST, aId, bId, G("一起看电影")));
    TestClient b(server, 600003);
    b.Send(TestClient::Header(MSG_LOGIN, 600003, bId, "pw"));
    // The waiting request is delivered under the answer code, with the asker's account in the
    // first argument and the greeting as text. A client therefore receives requests under the same
    // code it uses to reply.
    auto req = b.Wait(MSG_FRIEND_ANSWER);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->h.arg1, aId);
    EXPECT_EQ(req->h.text, G("一起看电影"));

    // An answer for a request that was never made changes nothing.
    TestClient m(server, 600004);
    int mId = RegisterAndLogin(m, "mallory");
    // The text is the same "1" that makes the friendship a few lines down, so the only difference
    // is that alice never asked this account.
    m.Send(TestClient::Header(MSG_FRIEND_ANSWER, mId, aId, "1"));
    EXPECT_TRUE(a.Quiet(MSG_FRIEND_LIST));

    b.Send(TestClient::Header(MSG_FRIEND_ANSWER, bId, aId, "1"));
    // Both sides get a list holding the other. It carries the current client number as well as the
    // account, and for bob that is 600003, his second connection, not the one he registered on.
    for (auto [c, other, otherCn] : {std::tuple{&a, bId, 600003u}, std::tuple{&b, aId, 600001u}}) {
        auto fl = c->Wait(MSG_FRIEND_LIST);
        ASSERT_TRUE(fl);
        auto users = UserTriple::Unpack(fl->payload)->users;
        EXPECT_EQ(users[0].userId, other);
        EXPECT_EQ(users[0].clientNumber, otherCn);
        EXPECT_EQ(users[1].userId, 0);
    }

    // 1168 announces Bob to his online friends with his record.
    b.Send(TestClient::Header(MSG_ANNOUNCE_LOGIN, bId));
    auto ann = a.Wait(MSG_FRIEND_LIST);
    ASSERT_TRUE(ann);
    EXPECT_EQ(UserTriple::Unpack(ann->payload)->users[0].clientNumber, 600003u);

    // Friend chat and a friend message without payload are passed to the named client.
    FriendMessage fm = Chat(static_cast<uint32_t>(aId), static_cast<uint32_t>(bId), G("你好"));
    a.Send(TestClient::Header(MSG_FRIEND_CHAT, 0, 0, {}, 600001, 600003), fm.Packed());
    auto chat = b.Wait(MSG_FRIEND_CHAT);
    ASSERT_TRUE(chat);
    EXPECT_EQ(FriendMessage::Unpack(chat->payload)->text, G("你好"));
    a.Send(TestClient::Header(MSG_FILM_OFFER, aId, bId, "1", 600001, 600003));
    auto film = b.Wait(MSG_FILM_OFFER);
    ASSERT_TRUE(film);
    EXPECT_EQ(film->h.arg1, aId);
    EXPECT_EQ(film->h.text, "1");

    // Search: exact by nickname part, and the users online.
    SearchRequest s;
    s.mode = 1;
    s.nickname = "ali";
    a.Send(TestClient::Header(MSG_SEARCH_USERS), s.Packed());
    auto found = a.Wait(MSG_SEARCH_USERS);
    ASSERT_TRUE(found);
    auto results = UnpackSearchResults(found->payload);
    EXPECT_EQ((*results)[0].userId, aId);
    EXPECT_EQ((*results)[0].marker, 1);
    EXPECT_EQ((*results)[1].userId, 0);
    SearchRequest online;
    online.mode = 0;
    // Accounts follow the order of registration: bob 10000, alice 10001, the third 10002. A page
    // holds the accounts above its key, so with alice's number only 10002 is left, although bob is
    // online too. The key is a 16-bit field, which these numbers fit.
    online.pagingKey = static_cast<int16_t>(aId);  // the page after alice
    a.Send(TestClient::Header(MSG_SEARCH_USERS), online.Packed());
    auto page = UnpackSearchResults(a.Wait(MSG_SEARCH_USERS)->payload);
    EXPECT_EQ((*page)[0].userId, mId);
    EXPECT_EQ((*page)[1].userId, 0);

    // Bob leaves: Alice hears he went offline.
    b.Send(TestClient::Header(MSG_LEAVE, 600003));
    auto off = a.Wait(MSG_LEAVE);
    ASSERT_TRUE(off);
    // The leave was sent with a client number, but the friend is told the account number, which is
    // how her friend list identifies him.
    EXPECT_EQ(off->h.arg1, bId);
}

TEST(ServerTransfers, PartnersProgressSearchAndForbiddenFiles) {
    TestServer server(TestAddress(7), kTestConfig);
    TestClient a(server, 700001), b(server, 700002), c(server, 700003);
    RegisterAndLogin(a, "sharer");
    // Announces that a client takes part in a file. The file number is what brings participants
    // together: two clients naming the same one are told about each other.
    auto start = [](TestClient& x, uint32_t fileId, const char* name) {
        FriendOffer o;
        o.fileId = fileId;
        o.fileName = name;
        o.fileSize = 4096;
        o.clientNumber = x.cn();
        x.Send(TestClient::Header(MSG_START_TRANSFER, 0, 0, {}, x.cn()), o.Packed());
    };
    start(a, 42, "holiday.mpg");
    EXPECT_TRUE(a.Quiet(MSG_START_TRANSFER));  // alone so far
    start(b, 42, "holiday.mpg");
    auto aboutA = b.Wait(MSG_START_TRANSFER);
    // Each side gets the record of the other, never its own. The display name can be checked only
    // for a, the one of the two that has logged in.
    auto aboutB = a.Wait(MSG_START_TRANSFER);
    ASSERT_TRUE(aboutA);
    ASSERT_TRUE(aboutB);
    EXPECT_EQ(TransferRecord::Unpack(aboutA->payload)->clientNumber, 700001u);
    EXPECT_EQ(TransferRecord::Unpack(aboutA->payload)->displayName, "sharer");
    EXPECT_EQ(TransferRecord::Unpack(aboutB->payload)->clientNumber, 700002u);
    EXPECT_EQ(TransferRecord::Unpack(aboutB->payload)->fileId, 42u);

    // Progress goes to the other participants.
    a.Send(TestClient::Header(MSG_TRANSFER_PROGRESS, 42, 100, {}, 700001));
    auto pr = b.Wait(MSG_TRANSFER_PROGRESS);
    ASSERT_TRUE(pr);
    EXPECT_EQ(pr->h.arg1, 42);
    EXPECT_EQ(pr->h.arg2, 100);
    EXPECT_EQ(pr->h.sender, 700001u);

    // Searches find files shared at 100 %, by part of the name.
    start(b, 43, "holiday-part2.mpg");
    FilmSearchRecord q;
    q.keyword = "holiday";
    c.Send(TestClient::Header(MSG_SEARCH_FILMS), q.Packed());
    auto hit = c.Wait(MSG_SEARCH_FILMS);
    ASSERT_TRUE(hit);
    EXPECT_EQ(FriendOffer::Unpack(hit->payload)->fileId, 42u);
    EXPECT_TRUE(c.Quiet(MSG_SEARCH_FILMS));  // 43 is not complete anywhere

    // Stop: the others hear 1123.
    TransferRecord stop;
    stop.fileId = 42;
    stop.clientNumber = 700002;
    // b drops out while a goes on sharing 42, the file that is later made today's film.
    b.Send(TestClient::Header(MSG_STOP_TRANSFER, 0, 0, {}, 700002), stop.Packed());
    auto st = a.Wait(MSG_STOP_TRANSFER);
    ASSERT_TRUE(st);
    EXPECT_EQ(TransferRecord::Unpack(st->payload)->clientNumber, 700002u);

    start(c, 44, "banned.avi");
    auto f = c.Wait(MSG_TRANSFER_FORBIDDEN);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->h.arg1, 44);

    // Programme guide: the privileged user adds a station and a today's film; others cannot.
    StationRecord station;
    station.name = "music";
    station.address = "http://radio.example.test/";
    // c has no account, while a registered first and so holds the privileged one. Both send the
    // same station; if c's were accepted too, the listing below would have a third entry and its
    // quiet check would fail.
    c.Send(TestClient::Header(MSG_ADD_STATION, 0, 0, {}, 700003), station.Packed());
    a.Send(TestClient::Header(MSG_ADD_STATION, 0, 0, {}, 700001), station.Packed());
    a.Send(TestClient::Header(MSG_SET_TODAY_FILM, 42, 0, {}, 700001));
    // Connections are served independently: a's own listing shows its edits have been taken.
    a.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, 700001));
    // Each station comes as a message of its own, so the second wait succeeds only once the added
    // station stands beside the configured one.
    ASSERT_TRUE(a.Wait(MSG_TV_STATIONS) && a.Wait(MSG_TV_STATIONS));
    c.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, 700003));
    auto s1 = c.Wait(MSG_TV_STATIONS), s2 = c.Wait(MSG_TV_STATIONS);
    ASSERT_TRUE(s1);
    ASSERT_TRUE(s2);
    EXPECT_EQ(StationRecord::Unpack(s1->payload)->name, G("新闻台"));
    EXPECT_EQ(StationRecord::Unpack(s2->payload)->address, "http://radio.example.test/");
    EXPECT_TRUE(c.Quiet(MSG_TV_STATIONS));
    c.Send(TestClient::Header(MSG_TODAY_FILMS, 0, 0, {}, 700003));
    auto today = c.Wait(MSG_TODAY_FILMS);
    ASSERT_TRUE(today);
    EXPECT_EQ(FriendOffer::Unpack(today->payload)->fileName, "holiday.mpg");
    c.Send(TestClient::Header(MSG_DELETE_STATION, 1, 0, {}, 700003));  // not privileged
    // The station was sent without a number, so the one the server gave it has to be taken from
    // the listing before it can be deleted.
    a.Send(TestClient::Header(MSG_DELETE_STATION, StationRecord::Unpack(s2->payload)->stationId, 0,
                              {}, 700001));
    a.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, 700001));
    ASSERT_TRUE(a.Wait(MSG_TV_STATIONS));
    EXPECT_TRUE(a.Quiet(MSG_TV_STATIONS));
    c.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, 700003));
    // Station 1 is the one c tried to delete. c's request went out earlier on this same
    // connection, so finding the station here shows that it was turned down and not merely still
    // waiting.
    EXPECT_EQ(StationRecord::Unpack(c.Wait(MSG_TV_STATIONS)->payload)->stationId, 1);
    EXPECT_TRUE(c.Quiet(MSG_TV_STATIONS));
}

TEST(ServerRelays, UdpRegistrationRelayGrantForwardingAndConnectBack) {
    TestServer server(TestAddress(8), kTestConfig);
    std::string addr = server.address();
    TestClient a(server, 800001), b(server, 800002);
    RegisterAndLogin(a, "a");
    ASSERT_TRUE(EnterRoom(a, 101));
    ASSERT_TRUE(EnterRoom(b, 101));
    TestUdpClient ua(addr, 800001), ub(addr, 800002);

    // Before its UDP is known, a relay offer is not granted under the auto policy.
    a.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, addr, 800001));
    EXPECT_TRUE(a.Quiet(MSG_RELAY_OFFER));

    ua.EchoAll(addr);
    ASSERT_TRUE(a.Wait(MSG_UDP_CONFIRMED));
    auto details = b.Wait(MSG_USER_DETAILS);
    ASSERT_TRUE(details);
    auto rec = OnlineUser::Unpack(details->payload);
    EXPECT_EQ(rec->clientNumber, 800001u);
    EXPECT_EQ(rec->address, addr);
    // Socket kinds count from 1 up to and including the last one. The record that b receives must
    // carry all of a's ports, for these are what other members use to reach it.
    for (int k = 1; k <= kSocketKindCount; ++k) EXPECT_EQ(rec->Port(k), ua.Port(k)) << k;
    ub.EchoAll(addr);
    ASSERT_TRUE(b.Wait(MSG_UDP_CONFIRMED));

    // A datagram to the server's room video port, addressed to b, reaches b's room video in.
    MediaHeader video;
    video.code = 1081;
    // The length counts the four bytes that follow the header and not the header itself, so it has
    // to change together with the bytes appended below.
    video.length = 4;
    video.sender = 800001;
    video.addressee = 800002;
    std::vector<uint8_t> d(video.Packed().begin(), video.Packed().end());
    d.insert(d.end(), {1, 2, 3, 4});
    ua.SendFrom(1, addr, kRelayPortRoomVideo, d);
    auto relayed = ub.Receive(2);
    ASSERT_TRUE(relayed);
    // The datagram must arrive byte for byte as it was sent, header included: the server reads the
    // addressee from it and alters nothing.
    EXPECT_EQ(*relayed, d);

    // 1008 marks the client unreachable in the records handed out.
    b.Send(TestClient::Header(MSG_UDP_BLOCKED, 800002));
    bool markedBlocked = false;
    // a may still have earlier records to read, among them b's from before it was blocked. The
    // loop reads on until none comes within the wait, so an older record cannot decide the result.
    while (auto m = a.Wait(MSG_USER_DETAILS, 1000)) {
        auto u = OnlineUser::Unpack(m->payload);
        if (u->clientNumber == 800002 && u->udpBlocked) markedBlocked = true;
    }
    EXPECT_TRUE(markedBlocked);

    // Relay grant: registered, public address equal to the reported local one.
    a.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, "10.1.2.3", 800001));
    EXPECT_TRUE(a.Quiet(MSG_RELAY_OFFER));
    a.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, addr, 800001));
    auto grant = a.Wait(MSG_RELAY_OFFER);
    ASSERT_TRUE(grant);
    // The grant is an answer under the same code, with a first argument other than zero.
    EXPECT_NE(grant->h.arg1, 0);
    b.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, addr, 800002));  // UDP blocked: no
    EXPECT_TRUE(b.Quiet(MSG_RELAY_OFFER));
    a.Send(TestClient::Header(MSG_RELAY_STATUS, 800001));
    auto appeared = b.Wait(MSG_RELAY_STATUS);
    ASSERT_TRUE(appeared);
    EXPECT_EQ(appeared->h.text, addr);
    b.Send(TestClient::Header(MSG_RELAY_LIST));
    auto relays = UnpackRelayList(b.Wait(MSG_RELAY_LIST)->payload);
    EXPECT_EQ((*relays)[0], addr);
    // An empty address ends the relay list, so a is the only relay in it and b's refused offer
    // left no trace.
    EXPECT_EQ((*relays)[1], "");

    // Connect-back request passed to the named peer, with the asker's number.
    PeerConnectRequest pc;
    pc.listeners[0] = addr;
    b.Send(TestClient::Header(MSG_CONNECT_BACK, 0, 0, {}, 800002, 800001), pc.Packed());
    auto back = a.Wait(MSG_CONNECT_BACK);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->h.sender, 800002u);
    EXPECT_EQ(PeerConnectRequest::Unpack(back->payload)->listeners[0], addr);

    // The relay's disconnect removes it for everyone.
    a.Send(TestClient::Header(MSG_LEAVE, 800001));
    auto removed = b.Wait(MSG_RELAY_GONE);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->h.text, addr);
}

TEST(ServerRelays, IgnoredUdpSourceIsNeverConfirmed) {
    std::string addr = TestAddress(9);
    // The raw string is closed and reopened round the address to place it in the JSON. The
    // configuration has only these two keys, so there are no rooms, which the catalogue check at
    // the end of the test relies on.
    std::string config = R"({"ignore_udp_from": [")" + addr + R"("], "relay_policy": "always"})";
    TestServer server(addr, config);
    TestClient a(server, 900001);
    TestUdpClient ua(addr, 900001);
    ua.EchoAll(addr);
    EXPECT_TRUE(a.Quiet(MSG_UDP_CONFIRMED, 800));
    // "always" grants even so.
    a.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, "1.2.3.4", 900001));
    EXPECT_TRUE(a.Wait(MSG_RELAY_OFFER));
    // An empty catalogue still answers the requests the client waits for.
    for (uint16_t code : {MSG_ROOM_LIST, MSG_ROOM_CATALOG}) {
        a.Send(TestClient::Header(code));
        EXPECT_TRUE(a.Wait(code)) << code;
    }
}

}  // namespace
