/*
 * Tests how the session takes in server messages, at first without a network and then over a
 * loopback connection. The first part hands headers and payloads straight to Dispatch on the
 * test's thread; the later part lets FakeServer send them, so that they pass through the receiving
 * thread. Both look for the outcome in the shared SessionTables, in the flags of the current
 * reply, and in the messages collected by the sink's windows. The maps and the own profile are
 * read under tables.lock, and messages may arrive late, hence the SpinUntil calls. The session's
 * threads must stop before the server and the tables go.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <random>

#include "client/platform/Automation.h"
#include "common/ExitFlag.h"
#include "client/platform/QtGbk.h"
#include "client/session/SessionAutomation.h"
#include "client/session/WaitingDlg.h"
#include "tests/session/FakeServer.h"
#include "tests/session/SessionTestKit.h"

namespace {

constexpr uint32_t kClient = 654321;

// Turns a packed record into the vector that RawMessage takes.
std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The password is unlike anything the tests type, so a reply that overwrote the typed one would be
// noticed.
UserInfo Profile(int id, const std::string& nick) {
    UserInfo u;
    u.userId = static_cast<int16_t>(id);
    u.nickname = nick;
    u.password = "from-server";
    u.age = 30;
    return u;
}

// Here client is the number of the running program and id the account. The tables use one or the
// other as key, so tests give them different values.
OnlineUser User(uint32_t client, int id) {
    OnlineUser u;
    u.clientNumber = client;
    u.userId = static_cast<int16_t>(id);
    u.nickname = "u" + std::to_string(id);
    return u;
}

ServerMsgHeader Header(uint16_t code, int32_t a1 = 0, int32_t a2 = 0, std::string text = {},
                       uint32_t sender = 0) {
    return MakeServerMsgHeader(code, a1, a2, text, sender);
}

// A session with a stand-in main window, not connected: handlers are driven through Dispatch.
struct SessionFixture : ::testing::Test {
    SessionTables tables;
    TestSink sink;
    // Declared after the tables and the sink, which it refers to, and therefore destroyed before
    // them.
    CSysInfoSocketClient session{tables, sink.Hosts()};

    SessionFixture() {
        // The session needs the sink's hosts to be built, so the link in the other direction is
        // set only now.
        sink.session = &session;
        tables.clientNumber = kClient;
        // A short tick lets the things that are counted in ticks, such as the keep-alive, happen
        // within the limits of the tests.
        session.SetTickInterval(20);
    }
    // In ConnectedFixture this is the second Shutdown for the same session, so its steps must bear
    // being repeated.
    ~SessionFixture() override { Shutdown(); }
    // The main window's order at exit: its windows go first, so a receiving thread blocked in a
    // send is let go, then the session's threads stop.
    void Shutdown() {
        sink.CloseAll();
        session.StopConnectServerThrd(2000);
        session.StopReceiving();
    }
    // Runs the handler on the calling thread, so changes to the tables can be checked as soon as
    // it returns.
    void Run(const ServerMsgHeader& h, std::span<const uint8_t> payload = {}) {
        session.Dispatch(h, payload);
    }
    // Sets the tables as a login would leave them, without sending anything. The id is cut to 16
    // bits.
    void LogIn(int userId, const std::string& password) {
        std::lock_guard g(tables.lock);
        tables.ownProfile.userId = static_cast<int16_t>(userId);
        tables.ownProfile.password = password;
        tables.loggedIn = true;
    }
};

// ---------------------------------------------------------------- account replies

struct AccountCase {
    // One reply from the server and the state expected after it. The name appears in the trace of
    // a failed round.
    const char* name;
    // The code the client waits for. It can differ from the code that arrives: a refused
    // registration ends the wait for MSG_REGISTER.
    uint16_t awaited;
    uint16_t code;
    // For a registration this carries the new user id, 4711 in the first case.
    int32_t arg1;
    std::string text;
    bool withProfile;
    // Three separate outcomes: whether the wait has ended, whether it ended well, and whether the
    // user is logged in.
    bool done, success, loggedIn;
    int userId;
    std::string loginError;
};

TEST_F(SessionFixture, AccountRepliesEndTheirWaitAndUpdateTheOwnProfile) {
    const AccountCase cases[] = {
        {"registered", MSG_REGISTER, MSG_REGISTER, 4711, "", false, true, true, false, 4711, ""},
        {"refused registration", MSG_REGISTER, MSG_REGISTER_REFUSED, 0, "", false, true, false,
         false, 0, ""},
        {"login accepted", MSG_LOGIN, MSG_LOGIN, 0, "", true, true, true, true, 12, ""},
        // A refusal ends the login wait with success; the login window then reads the reason.
        {"login refused", MSG_LOGIN, MSG_LOGIN_REFUSED, 0, "bad password", false, true, true, false,
         0, "bad password"},
        {"other wait untouched", MSG_ROOM_LIST, MSG_LOGIN, 0, "", true, false, false, true, 12, ""},
    };
    for (const AccountCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // All rounds share one fixture, so the profile and the error of the round before have
            // to be cleared.
            std::lock_guard g(tables.lock);
            tables.ownProfile = UserInfo{};
            tables.ownProfile.password = "typed";
            tables.loginError.clear();
        }
        tables.loggedIn = false;
        // Starts a wait for this code. In the last case a login arrives during the wait for the
        // room list: the profile is taken, but the wait goes on.
        tables.reply.Reset(c.awaited);
        // Kept in a local because Run gets only a span over these bytes.
        auto profile = Profile(12, "nick").Packed();
        Run(Header(c.code, c.arg1, 0, c.text),
            c.withProfile ? std::span<const uint8_t>(profile) : std::span<const uint8_t>());
        EXPECT_EQ(tables.reply.done.load(), c.done);
        EXPECT_EQ(tables.reply.success.load(), c.success);
        EXPECT_EQ(tables.loggedIn.load(), c.loggedIn);
        std::lock_guard g(tables.lock);
        EXPECT_EQ(tables.ownProfile.userId, c.userId);
        EXPECT_EQ(tables.loginError, c.loginError);
        // The password stays what the user typed, whatever the server sends in its place.
        EXPECT_EQ(tables.ownProfile.password, "typed");
        if (c.withProfile) EXPECT_EQ(tables.ownProfile.nickname, "nick");
    }
}

// ---------------------------------------------------------------- routing to windows

TEST_F(SessionFixture, RoomMessagesReachOnlyTheVisibleRoomWindowOfTheirRoom) {
    Run(Header(MSG_TOKEN_REFUSED, 99, 5, "full"));  // no room window visible: dropped
    sink.roomVisible = true;
    sink.roomId = 5;
    Run(Header(MSG_TOKEN_REFUSED, 99, 6, "other room"));  // another room: dropped
    // The first argument is the user and the second the room; only the room decides whether the
    // message is passed on.
    Run(Header(MSG_KICK_USER, 42, 5, "bye"));

    FriendMessage chat;
    chat.code = 7;  // the session writes 1083 over whatever came
    chat.value1 = 1234;
    chat.text = "hello";
    Run(Header(MSG_ROOM_CHAT), chat.Packed());

    UserTriple members;
    members.roomId = 6;
    Run(Header(MSG_ROOM_USERS), members.Packed());  // not the shown room
    members.roomId = 5;
    members.users[0] = User(1, 2);
    // The list for the shown room also ends a wait for it, besides going to the window.
    tables.reply.Reset(MSG_ROOM_USERS);
    Run(Header(MSG_ROOM_USERS), members.Packed());
    EXPECT_TRUE(tables.reply.success.load());

    Run(Header(MSG_LEAVE_ROOM, 11, 5));

    auto got = sink.room.Messages();
    // Seven messages went in and three were dropped: one before the window was visible and two for
    // room 6. The other four arrive in the order they were dispatched.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].msg, WM_ROOM_NOTICE);
    EXPECT_EQ(got[0].notice.code, MSG_KICK_USER);
    EXPECT_EQ(got[0].notice.value1, 42);
    EXPECT_EQ(got[0].notice.text, "bye");
    EXPECT_EQ(got[1].msg, WM_ROOM_NOTICE);
    EXPECT_EQ(got[1].notice.code, MSG_ROOM_CHAT);
    EXPECT_EQ(got[1].notice.text, "hello");
    EXPECT_EQ(got[2].msg, WM_ROOM_USERS);
    // The window gets the member list as the same packed bytes that came from the server.
    EXPECT_EQ(got[2].bytes, members.Packed());
    EXPECT_EQ(got[3].msg, WM_USER_LEFT);
    // Here the user travels in wParam and the room in lParam.
    EXPECT_EQ(got[3].wParam, 11u);
    EXPECT_EQ(got[3].lParam, 5);
}

TEST_F(SessionFixture, EnteringARoomRefusedOrAccepted) {
    {
        std::lock_guard g(tables.lock);
        // The welcome text takes the room's name from this table, so the room must be known before
        // it is entered.
        tables.rooms[8] = RoomRecord{8, Gbk::FromUtf8("一号厅"), "", kRoomBroadband};
    }
    // Refused with no room window: only the wait ends, with failure.
    tables.reply.Reset(MSG_ENTER_ROOM);
    // Acceptance and refusal share one code. Without a payload it is a refusal, and the header
    // text gives the reason.
    Run(Header(MSG_ENTER_ROOM, 0, 0, "wrong password"));
    EXPECT_TRUE(tables.reply.done.load());
    EXPECT_FALSE(tables.reply.success.load());
    EXPECT_EQ(sink.room.Messages().size(), 0u);

    sink.roomVisible = true;
    sink.roomId = 8;
    // With the room window visible the refusal is also posted to it, as a notice with code 0 that
    // carries the reason.
    Run(Header(MSG_ENTER_ROOM, 0, 0, "wrong password"));
    auto refused = sink.room.Last(WM_CHAT_NOTICE);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->notice.code, 0);
    EXPECT_EQ(refused->notice.text, "wrong password");

    RoomAcceptance acc;
    acc.roomId = 8;
    acc.topic = std::string(300, 't');  // longer than a notice's wire text
    acc.hours = 2.5f;
    tables.reply.Reset(MSG_ENTER_ROOM);
    // The payload makes this an acceptance: it ends the wait with success, fills in the room's
    // topic and hours, and sends a welcome to the window.
    Run(Header(MSG_ENTER_ROOM), acc.Packed());
    EXPECT_TRUE(tables.reply.success.load());
    auto welcome = sink.room.Last(WM_ROOM_NOTICE);
    ASSERT_TRUE(welcome);
    // The text is put together from the stored name and the new topic, and all 300 characters must
    // come through uncut.
    EXPECT_EQ(Gbk::ToUtf8(welcome->notice.text),
              "欢迎进入一号厅<br>主题：" + std::string(300, 't') + "\n");
    std::lock_guard g(tables.lock);
    EXPECT_EQ(tables.rooms[8].topic, acc.topic);
    EXPECT_FLOAT_EQ(tables.rooms[8].hours, 2.5f);
}

TEST_F(SessionFixture, FriendMessagesGoToTheOpenChatWindowOfTheSender) {
    // The user whose chat window is open; direct messages from others find no window.
    sink.chatUser = 300;
    Run(Header(MSG_FILM_OFFER, 300, 0, "1"));  // 1201: the size mode travels as decimal text
    Run(Header(MSG_FILM_STOPPED, 300));
    Run(Header(1205, 300));               // between the friend codes, but not one of them: dropped
    Run(Header(MSG_VIDEO_REQUEST, 301));  // no chat window for 301: dropped
    auto got = sink.chat.Messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].notice.code, MSG_FILM_OFFER);
    EXPECT_EQ(got[0].notice.value1, 300);
    // The text "1" has been turned into a number and put into the second value.
    EXPECT_EQ(got[0].notice.value2, 1);
    EXPECT_EQ(got[1].notice.code, MSG_FILM_STOPPED);

    // Chat texts wait in the pending table until the chat window takes them.
    FriendMessage text;
    text.value1 = 301;
    text.text = "hi";
    // Sender 301 has no open chat window. Both texts are kept although they are equal, so repeated
    // lines are not merged.
    Run(Header(MSG_FRIEND_CHAT), text.Packed());
    Run(Header(MSG_FRIEND_CHAT), text.Packed());
    std::lock_guard g(tables.lock);
    EXPECT_EQ(tables.pendingChats[301].size(), 2u);
}

TEST_F(SessionFixture, OnlineUsersFriendsAndCatalogueTables) {
    {
        std::lock_guard g(tables.lock);
        // Friend 20 is online as client 555: friends are keyed by user id, online users by client
        // number.
        tables.friends[20] = User(555, 20);
        tables.onlineUsers[555] = User(555, 20);
    }
    Run(Header(MSG_ROOM_ENTERED), User(kClient, 1).Packed());  // this client: not kept
    Run(Header(MSG_ROOM_ENTERED), User(777, 21).Packed());
    Run(Header(MSG_USER_DETAILS), User(778, 22).Packed());
    // The message names only user 20, so the session must get from there to client 555. The online
    // entry goes, while the friend stays in the list with client number 0.
    Run(Header(MSG_LEAVE, 20));  // friend 20 goes offline
    {
        std::lock_guard g(tables.lock);
        EXPECT_EQ(tables.onlineUsers.count(kClient), 0u);
        EXPECT_EQ(tables.onlineUsers.count(777), 1u);
        EXPECT_EQ(tables.onlineUsers.count(778), 1u);
        EXPECT_EQ(tables.onlineUsers.count(555), 0u);
        EXPECT_EQ(tables.friends[20].clientNumber, 0u);
    }
    // The notice to the main window is posted, so it may arrive after Dispatch has returned.
    EXPECT_TRUE(SpinUntil([&] { return sink.main.Count(WM_FRIEND_OFFLINE) == 1; }));

    CatalogEntry first[2] = {{}, {}};
    first[0].groupId = 1;
    first[0].name = "g1";
    first[1].groupId = 2;
    // Group 2 lies under group 1, and the parent has to survive being packed and read again.
    first[1].parentId = 1;
    tables.reply.Reset(MSG_ROOM_CATALOG);
    Run(Header(MSG_ROOM_CATALOG), PackCatalog(first));
    EXPECT_TRUE(tables.reply.success.load());
    CatalogEntry second[1] = {{}};
    second[0].groupId = 9;
    Run(Header(MSG_ROOM_CATALOG), PackCatalog(second));  // a filled catalogue stays as it is
    std::lock_guard g(tables.lock);
    // The second catalogue added nothing: group 9 is not among the two entries. The main window is
    // still told both times, so the count below is 2.
    ASSERT_EQ(tables.groups.size(), 2u);
    EXPECT_EQ(tables.groups[2].parentId, 1);
    EXPECT_EQ(sink.main.Count(WM_CATALOG_LOADED), 2);
}

TEST_F(SessionFixture, TokenListIsIgnoredOnceTheProcessExits) {
    sink.roomVisible = true;
    sink.roomId = 3;
    TokenList list;
    list.roomId = 3;
    Run(Header(MSG_TOKEN_LIST, 7), list.Packed());
    EXPECT_EQ(sink.tokenLists.load(), 1);
    RequestExit();
    Run(Header(MSG_TOKEN_LIST, 7), list.Packed());
    // The flag belongs to the whole process, so it is cleared at once, before a check can fail;
    // otherwise later tests would run as if the program were closing.
    g_exitFlag = false;
    EXPECT_EQ(sink.tokenLists.load(), 1);
    // One message for two dispatches: the second list was dropped before it got to the window.
    EXPECT_TRUE(SpinUntil([&] { return sink.room.Count(WM_TOKEN_LIST) == 1; }));
}

// Whatever bytes arrive, a handler reads only inside its payload and the tables stay usable.
TEST_F(SessionFixture, EveryCodeSurvivesPayloadsOfAnyLength) {
    // A visible room window and an open chat let more messages through to the handlers' later
    // steps.
    sink.roomVisible = true;
    sink.chatUser = 1;
    // A fixed seed, so that a failure can be repeated.
    std::mt19937 rng(7);
    // These are tried besides the codes of the catalogue, among them the two ends of the 16-bit
    // range.
    std::vector<uint16_t> codes = {0, 999, 1205, 1206, 4242, 65535};
    for (const MsgInfo& m : MsgCatalogue()) codes.push_back(m.code);
    for (uint16_t code : codes) {
        // The lengths tried are empty, one byte, one short of the expected size, exact, seven
        // over, and a random one below 2000. For an expected size of 0, "one short" would wrap
        // round to a huge number, so 2 is used instead.
        size_t size = ExpectedPayload(code, MsgDir::ToClient).size;
        for (size_t len :
             {size_t(0), size_t(1), size ? size - 1 : 2, size, size + 7, size_t(rng() % 2000)}) {
            std::vector<uint8_t> payload(len);
            for (auto& b : payload) b = static_cast<uint8_t>(rng());
            ServerMsgHeader h = Header(code, int32_t(rng() % 3), int32_t(rng() % 3), "12");
            // The header tells the true length, so what is tested is a payload of the wrong size
            // for its code and not a header that contradicts it.
            h.length = static_cast<uint16_t>(len);
            Run(h, payload);
        }
    }
    // The condition is never true, so this simply waits out the time limit and the result is
    // ignored.
    SpinUntil([] { return false; }, 50);  // let the posted messages through
    auto sizes = tables.TableSizes();
    EXPECT_LE(sizes.onlineUsers, 100u);
}

TEST(SessionTablesTest, RoomListAddsEachRoomOnceAndFriendListSkipsGuestsAndSelf) {
    SessionTables t;
    CinemaListEntry rooms[3];
    rooms[0].roomId = 4;
    rooms[0].name = "a";
    // Sixteen and two: cut to four bits this leaves 2, the kind expected below.
    rooms[0].kind = 0x12;  // only the low four bits count
    rooms[0].listed = 1;
    rooms[1].roomId = 0;  // empty slot
    rooms[2].roomId = 5;
    rooms[2].kind = 0xF;  // -1 as a signed 4-bit value
    auto payload = PackRoomList(rooms);
    // Only rooms that were not known before are returned, so the three slots give two: the one
    // with id 0 is empty.
    auto added = t.AddCinemaList(payload);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].kind, 2);
    EXPECT_TRUE(added[0].listed);
    EXPECT_FALSE(added[1].listed);
    EXPECT_EQ(added[1].kind, -1);
    EXPECT_TRUE(t.AddCinemaList(payload).empty());  // the same ids again: nothing new
    EXPECT_EQ(t.rooms.size(), 2u);

    t.ownProfile.userId = 9;
    UserTriple friends;
    // The own account 9 and the guest with id 0 are skipped. What remains is user 10, who is
    // online as client 31 and so enters both tables, under a different key in each.
    friends.users = {User(0, 9), User(0, 0), User(31, 10)};
    auto got = t.MergeFriendList(friends.Packed());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(t.friends.count(10), 1u);
    EXPECT_EQ(t.onlineUsers.count(31), 1u);
}

TEST(SessionStateTest, AutomationStateReportsTheSessionWhileItsTablesLive) {
    // Both objects are held by pointer so that the test can end their lives in the order it wants.
    auto tables = std::make_unique<SessionTables>();
    tables->clientNumber = 123;
    tables->loggedIn = true;
    tables->ownProfile.userId = 42;
    tables->ownProfile.nickname = Gbk::FromUtf8("小明");
    tables->loginError = Gbk::FromUtf8("密码错误");
    tables->rooms[1] = RoomRecord{};
    tables->onlineUsers[5] = OnlineUser{};
    auto reporter = std::make_unique<SessionStateReporter>(*tables);
    nlohmann::json s = Automation::Handle({{"cmd", "state"}});
    // Nothing has connected yet, but the connection is wanted from the start.
    EXPECT_EQ(s["connection_state"], kConnDisconnected);
    EXPECT_EQ(s["connection_wanted"], true);
    EXPECT_EQ(s["logged_in"], true);
    EXPECT_EQ(s["user_id"], 42);
    EXPECT_EQ(s["client_number"], 123);
    // The tables hold GBK, while the state is reported in UTF-8.
    EXPECT_EQ(s["nickname"], "小明");
    EXPECT_EQ(s["login_error"], "密码错误");
    EXPECT_EQ(s["udp_blocked"], false);
    EXPECT_EQ(s["rooms"], 1);
    EXPECT_EQ(s["online_users"], 1);
    EXPECT_EQ(s["friends"], 0);
    // The reporter refers to the tables, so it has to go first.
    reporter.reset();
    tables.reset();
    s = Automation::Handle({{"cmd", "state"}});  // the gone tables are not read
    EXPECT_FALSE(s.contains("nickname"));
}

// ---------------------------------------------------------------- over a connection

// Each test case gets a loopback address of its own, so that cases run in parallel never share
// the server's fixed port.
std::string AddressOfThisTest() {
    static const std::map<std::string, int> hosts = {
        {"UpkeepGreetsLogsInAtOnceAndKeepsAlive", 71},
        {"UdpBlockedTellsTheServerOnce", 72},
        {"ShortPayloadsAndUnknownCodesKeepTheStreamInStep", 73},
        {"ADroppedConnectionIsMadeAgainAndLogsInAgain", 74},
        {"LoginWaitEndsWhenTheReplyArrives", 75},
        {"NoReplyTimesOutWithServerBusyAndAsksForANewLogin", 76},
        {"UdpRegistrationGivesUpAsBlocked", 77},
        {"ClosingTheWaitAsksWhetherToQuit", 78},
        {"ACancelledRequestEndsTheWait", 79},
    };
    // Looked up by the test's name alone, without the fixture. A test not listed gets 90, so two
    // such tests would share an address and could meet on the port.
    auto it = hosts.find(::testing::UnitTest::GetInstance()->current_test_info()->name());
    return "127.0.0." + std::to_string(it == hosts.end() ? 90 : it->second);
}

// The base destructor runs only after this class's members are gone, so the session must be
// stopped in this destructor, while the server still exists.
struct ConnectedFixture : SessionFixture {
    // Declared before the server, whose initialiser reads it.
    std::string ip = AddressOfThisTest();
    FakeServer server{ip, kServerTcpPort};
    ConnectedFixture() { session.SetServer(ip); }
    ~ConnectedFixture() override { Shutdown(); }  // before the server goes
    // Returns when the greeting has arrived and the session runs. A failed ASSERT ends only this
    // helper, and the test goes on.
    void Connect() {
        ASSERT_TRUE(server.Listening());
        session.StartConnectServerThrd();
        ASSERT_TRUE(server.WaitFor(MSG_GREETING).has_value());
        ASSERT_TRUE(SpinUntil([&] { return session.Running(); }));
    }
};

TEST_F(ConnectedFixture, UpkeepGreetsLogsInAtOnceAndKeepsAlive) {
    // Set before the connection is started, so that the login follows the greeting without any
    // further call.
    LogIn(77, "secret");
    session.StartConnectServerThrd();
    auto greeting = server.WaitFor(MSG_GREETING);
    ASSERT_TRUE(greeting);
    // The greeting names the client only; the account comes with the login after it.
    EXPECT_EQ(greeting->arg1, int32_t(kClient));
    EXPECT_EQ(greeting->arg2, 0);
    auto login = server.WaitFor(MSG_LOGIN);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->arg1, int32_t(kClient));
    EXPECT_EQ(login->arg2, 77);
    EXPECT_EQ(login->text, "secret");
    EXPECT_EQ(tables.connectionState.load(), kConnConnected);
    // The echoes go out each tick until the registration is confirmed.
    EXPECT_TRUE(SpinUntil([&] { return sink.loginAddrCalls.load() >= 3; }));
    // Thirty ticks later the login again.
    ASSERT_TRUE(server.WaitFor(MSG_LOGIN, 3000));
    // One login came with the connection and one from the keep-alive, thirty ticks later. The
    // count includes messages that WaitFor has already returned.
    EXPECT_EQ(server.Count(MSG_LOGIN), 2);

    // The registration confirmed: the friend list is asked again, the echoes stop.
    server.Send(RawHeader(MSG_UDP_CONFIRMED, 0));
    auto friends = server.WaitFor(MSG_FRIEND_LIST);
    ASSERT_TRUE(friends);
    EXPECT_EQ(friends->arg1, 77);
    // The confirmation moves the state on from connected to registered and ends the wish for a
    // connection.
    EXPECT_EQ(tables.connectionState.load(), kConnRegistered);
    EXPECT_FALSE(tables.connectionWanted.load());
    // Taken after the confirmation. Another keep-alive passes before it is compared, so an echo
    // still being sent on each tick would raise the count.
    int echoes = sink.loginAddrCalls.load();
    // The keep-alive goes on while the session is idle.
    ASSERT_TRUE(server.WaitFor(MSG_LOGIN, 3000));
    EXPECT_EQ(sink.loginAddrCalls.load(), echoes);
}

TEST_F(ConnectedFixture, UdpBlockedTellsTheServerOnce) {
    // Set before connecting, so the session never tries the echoes and reports the block instead.
    tables.udpBlocked = true;
    Connect();
    ASSERT_TRUE(server.WaitFor(MSG_UDP_BLOCKED));
    EXPECT_TRUE(SpinUntil([&] { return tables.connectionState.load() == kConnRegistered; }));
    // Time in which a second notice would be sent if it were repeated like the echoes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Count(MSG_UDP_BLOCKED), 1);
    EXPECT_EQ(sink.loginAddrCalls.load(), 0);
    EXPECT_EQ(server.Count(MSG_FRIEND_LIST), 0);  // not logged in: no friend list
}

TEST_F(ConnectedFixture, ShortPayloadsAndUnknownCodesKeepTheStreamInStep) {
    Connect();
    // All messages go out in one block. If the session took too many or too few bytes for one of
    // them, it would read the next header from the wrong place.
    std::vector<uint8_t> stream;
    auto add = [&](const std::vector<uint8_t>& b) {
        stream.insert(stream.end(), b.begin(), b.end());
    };
    add(RawMessage(MSG_LOGIN, std::vector<uint8_t>(50, 0x41)));      // shorter than a UserInfo
    add(RawMessage(4242, std::vector<uint8_t>(30, 0x7)));            // not in the catalogue
    add(RawMessage(MSG_FRIEND_LIST, {}));                            // a list code without its list
    add(RawMessage(MSG_ROOM_LIST, std::vector<uint8_t>(100, 1)));    // a cut room list
    add(RawMessage(MSG_UDP_CONFIRMED, std::vector<uint8_t>(5, 9)));  // bytes the code never has
    add(RawHeader(MSG_REGISTER, 0, 55));
    CatalogEntry g[1] = {{}};
    // Sent last, as a marker: once group 3 is in the table, everything before it has been handled,
    // and the checks that something did not happen can be trusted.
    g[0].groupId = 3;
    add(RawMessage(MSG_ROOM_CATALOG, PackCatalog(g)));
    ASSERT_TRUE(server.Send(stream));

    ASSERT_TRUE(SpinUntil([&] {
        std::lock_guard l(tables.lock);
        return tables.groups.count(3) == 1;
    }));
    EXPECT_FALSE(tables.loggedIn.load());
    EXPECT_EQ(tables.OwnUserId(), 55);
    // The extra five bytes do not spoil the confirmation: it still counts, and they are skipped.
    EXPECT_EQ(tables.connectionState.load(), kConnRegistered);
    // Lists that came empty or cut short are not announced to the main window.
    EXPECT_EQ(sink.main.Count(WM_FRIEND_LIST), 0);
    EXPECT_EQ(sink.main.Count(WM_ROOM_LIST), 0);
    EXPECT_EQ(sink.main.Count(WM_CONNECTION_LOST), 0);
}

using ReconnectFixture = ConnectedFixture;

TEST_F(ReconnectFixture, ADroppedConnectionIsMadeAgainAndLogsInAgain) {
    LogIn(40, "pw");
    Connect();
    ASSERT_TRUE(server.WaitFor(MSG_LOGIN));
    // Emptied before the drop, so the codes examined below belong to the second connection alone.
    server.ClearLog();
    server.DropClient();
    // The main window's handler says goodbye, stops the thread and wants the connection back.
    ASSERT_TRUE(SpinUntil([&] { return sink.main.Count(WM_CONNECTION_LOST) == 1; }, 5000));
    // The first connection is counted as well, so 2 means exactly one new one.
    ASSERT_TRUE(SpinUntil([&] { return server.Accepted() == 2; }, 8000));
    ASSERT_TRUE(server.WaitFor(MSG_GREETING));
    ASSERT_TRUE(server.WaitFor(MSG_LOGIN));
    auto codes = server.Codes();
    ASSERT_GE(codes.size(), 2u);
    // The greeting has to come before the login again, as on the first connection.
    EXPECT_EQ(codes[0], MSG_GREETING);
    EXPECT_EQ(codes[1], MSG_LOGIN);
    EXPECT_TRUE(tables.connectionWanted.load());
    EXPECT_EQ(tables.connectionState.load(), kConnConnected);
    // The new connection delivers again.
    server.Send(RawHeader(MSG_REGISTER, 0, 66));
    EXPECT_TRUE(SpinUntil([&] { return tables.OwnUserId() == 66; }));
}

// ---------------------------------------------------------------- waiting for replies

struct WaitFixture : ConnectedFixture {
    // Replies `bytes` from another thread once the client has sent `request`.
    std::thread ReplyTo(uint16_t request, std::vector<uint8_t> bytes) {
        // The code and the bytes are copied because the thread goes on after this call has
        // returned. It also uses the fixture's server, so the caller must join it before the test
        // ends.
        return std::thread([this, request, bytes] {
            if (server.WaitFor(request, 5000)) server.Send(bytes);
        });
    }
};

TEST_F(WaitFixture, LoginWaitEndsWhenTheReplyArrives) {
    Connect();
    {
        // Only the profile is filled in. That loggedIn is true afterwards must therefore come from
        // the reply.
        std::lock_guard g(tables.lock);
        tables.ownProfile.userId = 12;
        tables.ownProfile.password = "abcdef";
    }
    auto profile = Profile(12, "nick").Packed();
    // Started before the wait, which blocks this thread. The wait itself sends the login that the
    // replier is waiting for.
    std::thread replier = ReplyTo(MSG_LOGIN, RawMessage(MSG_LOGIN, Bytes(profile)));
    EXPECT_EQ(session.WaitServerReply(MSG_LOGIN, nullptr), IDOK);
    replier.join();
    EXPECT_TRUE(tables.loggedIn.load());

    // A refused registration ends its wait with IDCANCEL.
    replier = ReplyTo(MSG_REGISTER, RawHeader(MSG_REGISTER_REFUSED, 0));
    EXPECT_EQ(session.WaitServerReply(MSG_REGISTER, nullptr), IDCANCEL);
    replier.join();
}

TEST_F(WaitFixture, NoReplyTimesOutWithServerBusyAndAsksForANewLogin) {
    Connect();
    // The first limit is cut to 30 so that the wait gives up soon.
    session.SetWaitLimits({30, 200, 2000});
    QString text, title;
    // Prepared beforehand, because the box opens inside the wait and would block it until someone
    // answers.
    AnswerNextMessageBox(QMessageBox::Ok, &text, &title);
    EXPECT_EQ(session.WaitServerReply(MSG_ROOM_LIST, nullptr), IDCANCEL);
    EXPECT_EQ(text, QStringLiteral("服务器忙,请重新登录!"));
    EXPECT_EQ(title, QStringLiteral("信息"));
    // After the box is closed the main window is asked to log in anew, by one command.
    EXPECT_EQ(sink.commands, std::vector<int>{ID_RELOGIN});
    EXPECT_TRUE(server.WaitFor(MSG_ROOM_LIST));  // the request went out on opening
}

TEST_F(WaitFixture, UdpRegistrationGivesUpAsBlocked) {
    // There is no connection here, so no confirmation can come, and the echo and give-up limits
    // are cut down to 5 and 20.
    session.SetWaitLimits({6000, 5, 20});
    // Giving up counts as an answer for this code: the wait ends with IDOK and the result is left
    // in udpBlocked.
    EXPECT_EQ(session.WaitServerReply(MSG_UDP_CONFIRMED, nullptr), IDOK);
    EXPECT_TRUE(tables.udpBlocked.load());
    // Once on opening, then every 5 ticks up to the give-up at 20.
    EXPECT_EQ(sink.loginAddrCalls.load(), 5);
}

TEST_F(WaitFixture, ClosingTheWaitAsksWhetherToQuit) {
    Connect();
    auto profile = Profile(12, "nick").Packed();
    // Cancel keeps waiting: the reply that comes later still ends the wait with IDOK.
    QString text;
    // Fires inside the wait, when the waiting window is already open.
    QTimer::singleShot(30, [&] {
        AnswerNextMessageBox(QMessageBox::Cancel, &text);
        // The window is closed through a queued call. Called directly, reject would open its
        // question and hold up this function, and the timer for the late reply would not be set in
        // time.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dlg = qobject_cast<CWaitingDlg*>(w))
                QMetaObject::invokeMethod(dlg, "reject", Qt::QueuedConnection);
        QTimer::singleShot(100, [&] { server.Send(RawMessage(MSG_LOGIN, Bytes(profile))); });
    });
    EXPECT_EQ(session.WaitServerReply(MSG_LOGIN, nullptr), IDOK);
    EXPECT_EQ(text, QStringLiteral("是否退出程序?"));
    // Cancel must not have closed anything.
    EXPECT_EQ(sink.closeMainCalls.load(), 0);

    // OK closes the main window and ends the wait.
    QTimer::singleShot(30, [&] {
        // Prepared before the window is told to close, since the question follows at once.
        AnswerNextMessageBox(QMessageBox::Ok, nullptr);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dlg = qobject_cast<CWaitingDlg*>(w))
                QMetaObject::invokeMethod(dlg, "reject", Qt::QueuedConnection);
    });
    // No reply is sent this time, so it is the answer OK that ends the wait.
    EXPECT_EQ(session.WaitServerReply(MSG_ROOM_CATALOG, nullptr), IDCANCEL);
    EXPECT_EQ(sink.closeMainCalls.load(), 1);
}

TEST_F(WaitFixture, ACancelledRequestEndsTheWait) {
    int asked = 0;
    // The third argument is called in place of the usual request. It counts the call and returns
    // false, which ends the wait with IDCANCEL although no connection was ever made.
    EXPECT_EQ(session.WaitServerReply(MSG_ENTER_ROOM, nullptr, [&] { return ++asked, false; }),
              IDCANCEL);
    EXPECT_EQ(asked, 1);
}

}  // namespace
