// One camera for a chat and the room against the real server: alice's chat window owns her camera
// while she holds the room's token and starts the room's camera; bob's room and bob's chat both
// draw her frames, from the one capture.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/FriendMediaKit.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/SoundKit.h"

using namespace e2e;

namespace {

const char* const kConfig = R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}]
})";

const std::string kRoom = "CCinemaDlg", kApply = "1015", kRoomCamera = "1006", kAudience = "1016";

uint64_t RoomFramesDrawn(Client* c) {
    json j = c->Request({{"cmd", "stats"}});
    return j["ok"] == true ? j.value("frames_drawn", uint64_t(0)) : 0;
}

bool InRoom(Client* c, const std::string& nick) {
    if (!PickFirstRoom(c)) return false;
    return WaitFor(
        [&] {
            for (const json& row : c->Get(kRoom, kAudience).value("items", json::array()))
                if (row == nick) return true;
            return false;
        },
        Ms(20000));
}

TEST(FriendCameraRoomE2E, AChatOwnedCameraIsBroadcastInTheRoomToo) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    Harness h;
    ASSERT_TRUE(h.StartServer(kConfig));
    const std::string silence = h.Root() + "/silence.wav";
    WriteToneWav(silence, 440, 1);
    std::vector<User> users = {{"alice"}, {"bob"}};
    ASSERT_TRUE(MakeFriends(users, 730001));
    for (User& u : users) ASSERT_TRUE(StartMediaClient(h, u, silence));
    User &a = users[0], &b = users[1];
    ASSERT_TRUE(WaitFor([&] { return IsFriend(a.client, b.id) && IsFriend(b.client, a.id); },
                        Ms(20000)));
    for (User& u : users) ASSERT_TRUE(InRoom(u.client, u.nick)) << u.client->Logs();
    ASSERT_EQ(a.client->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return a.client->Get(kRoom, kRoomCamera)["enabled"] == true; },
                        Ms(20000)));

    // alice's chat with bob owns her camera; then her room starts the camera and only joins.
    ASSERT_TRUE(OpenChat(a, b));
    ASSERT_TRUE(ChatCommand(a.client, b.Title(), kCamera));
    ASSERT_TRUE(WaitFor([&] { return ChatState(a.client, b.id)["camera"]["owner"] == true; },
                        Ms(20000)));
    // Holding the token with no film chosen, alice's room has sent nothing yet.
    EXPECT_EQ(RoomFramesDrawn(b.client), 0u);
    ASSERT_EQ(a.client->Click(kRoom, kRoomCamera)["ok"], true);
    // The room is in camera mode: the stop button serves the camera, the film ones are off.
    EXPECT_TRUE(a.client->Get(kRoom, "1009")["enabled"] == true);
    EXPECT_TRUE(a.client->Get(kRoom, "1002")["enabled"] == false);

    const uint64_t roomBefore = RoomFramesDrawn(b.client);
    ASSERT_TRUE(WaitFor([&] { return RoomFramesDrawn(b.client) >= roomBefore + 10; }, Ms(40000)))
        << RoomFramesDrawn(b.client) << "\n" << a.client->Request({{"cmd", "stats"}}).dump();
    EXPECT_TRUE(WaitFor([&] { return Count(b.client, a.id, "camera", "frames_drawn") >= 10; },
                        Ms(20000)))
        << ChatState(b.client, a.id).dump();
    EXPECT_EQ(ChatState(a.client, b.id)["camera"]["owner"], true) << "still one capture";
}

}  // namespace
