// The configuration read again on SIGHUP, against the real server binary: the catalogue changes
// for every session while no session, room member or login is dropped.
#include <gtest/gtest.h>

#include <map>

#include "tests/server/ServerHarness.h"

namespace {

// Room 101 renamed and locked, 102 gone, 103 new, a second group.
const char* kChangedConfig = R"({
  "server_version": "4.0.0.5", "newest_client": "4.5.0.9", "download_address": "http://example.test/new",
  "groups": [{"id": 1, "name": "电影", "parent": 0}, {"id": 3, "name": "新片", "parent": 1}],
  "rooms": [
    {"id": 101, "name": "大厅", "kind": 0, "listed": true, "group": 1, "password": "late", "topic": "今晚放映"},
    {"id": 103, "name": "三号厅", "kind": 1, "listed": true, "group": 3}],
  "admins": {"10000": -1}
})";

std::map<int, std::string> RoomNames(TestClient& c) {
    c.Send(TestClient::Header(MSG_ROOM_LIST));
    std::map<int, std::string> names;
    auto list = c.Wait(MSG_ROOM_LIST);
    if (!list) return names;
    // The list must outlive the loop: a loop over *temporary would read a destroyed optional.
    const auto rooms = UnpackRoomList(list->payload);
    if (!rooms) return names;
    for (const CinemaListEntry& e : *rooms)
        if (e.roomId) names[e.roomId] = e.name;
    return names;
}

bool Chats(TestClient& from, TestClient& to, int room) {
    from.Send(TestClient::Header(MSG_ROOM_CHAT, room, 0, {}, from.cn(), 0),
              Chat(from.cn(), 0, "still here").Packed());
    auto m = to.Wait(MSG_ROOM_CHAT);
    return m && FriendMessage::Unpack(m->payload)->text == "still here";
}

TEST(ServerReload, HangupChangesTheCatalogueAndKeepsEverySession) {
    TestServer server(TestAddress(45), kTestConfig);
    TestClient a(server, 400001), b(server, 400002), c(server, 400003);
    ASSERT_EQ(RegisterAndLogin(a, "a"), 10000);
    ASSERT_EQ(RegisterAndLogin(b, "b"), 10001);
    ASSERT_TRUE(EnterRoom(a, 102, "secret"));
    ASSERT_TRUE(EnterRoom(b, 102, "secret"));
    ASSERT_TRUE(EnterRoom(c, 101));
    a.Forget();
    b.Forget();

    ASSERT_TRUE(server.Reload(kChangedConfig)) << server.Log();
    EXPECT_NE(server.Log().find("3 sessions kept"), std::string::npos) << server.Log();

    // Every session is still served and sees the new list.
    std::map<int, std::string> expected{{101, G("大厅")}, {103, G("三号厅")}};
    for (TestClient* k : {&a, &b, &c}) EXPECT_EQ(RoomNames(*k), expected);
    c.Send(TestClient::Header(MSG_ROOM_CATALOG));
    auto cat = c.Wait(MSG_ROOM_CATALOG);
    ASSERT_TRUE(cat);
    EXPECT_EQ((*UnpackCatalog(cat->payload))[1].name, G("新片"));

    // The members of the removed room go on in it; nobody new may enter it.
    EXPECT_TRUE(Chats(a, b, 102));
    TestClient late(server, 400004);
    auto refused = EnterRoom(late, 102, "secret");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->payload.empty());
    EXPECT_EQ(refused->h.text, G("电影院不存在！"));
    // The changed room takes its new password; the new room opens.
    EXPECT_TRUE(EnterRoom(late, 101)->payload.empty());
    EXPECT_FALSE(EnterRoom(late, 101, "late")->payload.empty());
    EXPECT_FALSE(EnterRoom(late, 103)->payload.empty());
    // The logins are kept and the new administrators apply to them at once: 10000 still
    // passes every lock, 10001 no longer administers 101.
    auto admitted = [](TestClient& k, int room) {
        k.Send(TestClient::Header(MSG_ENTER_ROOM, static_cast<int32_t>(k.cn()), room));
        auto r = k.Wait(MSG_ENTER_ROOM);
        return r && !r->payload.empty();
    };
    EXPECT_TRUE(admitted(a, 101));
    EXPECT_FALSE(admitted(b, 101));
    b.Send(TestClient::Header(MSG_VERSIONS, 0, 0, {}, b.cn()));
    auto versions = b.Wait(MSG_VERSIONS);
    ASSERT_TRUE(versions);
    EXPECT_EQ(PayloadText(*versions), "4.5.0.9|http://example.test/new");

    // Once its members have left, the removed room is gone for good, even for them.
    for (TestClient* k : {&a, &b})
        k->Send(TestClient::Header(MSG_LEAVE_ROOM, static_cast<int32_t>(k->cn()), 102));
    auto gone = EnterRoom(a, 102, "secret");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->payload.empty());
    EXPECT_TRUE(server.Alive());
}

TEST(ServerReload, AFileThatDoesNotParseKeepsTheCatalogue) {
    TestServer server(TestAddress(46), kTestConfig);
    TestClient c(server, 410001);
    auto before = RoomNames(c);
    ASSERT_EQ(before.size(), 3u);
    for (const char* bad : {"{\"rooms\": [", R"({"rooms": [{"id": 0, "name": "x"}]})"}) {
        ASSERT_TRUE(server.Reload(bad)) << server.Log();
        EXPECT_EQ(RoomNames(c), before) << bad;
    }
    EXPECT_NE(server.Log().find("SIGHUP: configuration kept"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
