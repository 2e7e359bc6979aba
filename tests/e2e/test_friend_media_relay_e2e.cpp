// A friend's camera and voice through a relay client: the server hears no UDP from the two
// friends and nftables drops every UDP datagram between them, so their routes end on the relay
// and the packets travel by its camera and voice ports. Runs only inside a private network
// namespace (CTest starts it under `unshare -n`).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/FriendMediaKit.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/NamespaceKit.h"
#include "tests/e2e/SoundKit.h"

using namespace e2e;

namespace {

constexpr int kRelayHost = 2, kAliceHost = 3, kBobHost = 4;
const char* const kTable = "tolvane_friend_relay_test";

std::string Config() {
    return R"({"relay_policy": "auto", "ignore_udp_from": [")" + HostAddress(kAliceHost) +
           R"(", ")" + HostAddress(kBobHost) + R"("]})";
}

TEST(FriendMediaRelayE2E, CameraAndVoiceArriveThroughTheRelay) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    if (const std::string why = CutUdpBetween(kTable, HostAddress(kAliceHost), HostAddress(kBobHost)); !why.empty())
        GTEST_SKIP() << why;
    Harness h;
    ASSERT_TRUE(h.StartServer(Config()));
    std::vector<User> users = {{"alice"}, {"bob"}};
    ASSERT_TRUE(MakeFriends(users, 730001));
    Client* relay = StartRelayClient(h, kRelayHost);
    ASSERT_NE(relay, nullptr);
    const std::string tone = h.Root() + "/tone.wav";
    WriteToneWav(tone, 600, 3);
    User &a = users[0], &b = users[1];
    ASSERT_TRUE(StartMediaClient(h, a, tone, kAliceHost));
    ASSERT_TRUE(StartMediaClient(h, b, tone, kBobHost));
    for (User* u : {&a, &b})
        ASSERT_TRUE(WaitFor(
            [&] {
                return u->client->State()["relay_confirmed"] ==
                       json::array({HostAddress(kRelayHost)});
            },
            Ms(20000)))
            << u->client->State();
    ASSERT_TRUE(WaitFor([&] { return IsFriend(a.client, b.id) && IsFriend(b.client, a.id); },
                        Ms(20000)));
    ASSERT_TRUE(OpenChat(a, b));
    // The friend pass of the route prober ends both routes on the relay.
    const std::string na = NumberText(a.client), nb = NumberText(b.client);
    ASSERT_TRUE(WaitFor([&] { return RouteIs(a.client, nb, 2) && RouteIs(b.client, na, 2); },
                        Ms(90000), Ms(200)))
        << a.client->State()["routes"] << b.client->State()["routes"];

    ASSERT_TRUE(ChatCommand(a.client, b.Title(), kCamera));
    ASSERT_TRUE(ChatCommand(a.client, b.Title(), kVoice));
    ASSERT_TRUE(WaitFor(
        [&] {
            return Count(b.client, a.id, "camera", "frames_drawn") >= 20 &&
                   Count(b.client, a.id, "voice", "blocks_played") >= 40;
        },
        Ms(60000)))
        << ChatState(a.client, b.id).dump() << "\n"
        << ChatState(b.client, a.id).dump();
    const std::vector<int16_t> s = ReadSamples(b.wav);
    const size_t from = s.size() > 2 * kSampleRate ? s.size() - 2 * kSampleRate : 0;
    EXPECT_GE(Tone(s, from, s.size(), 600).share, 0.8);
    EXPECT_TRUE(RouteIs(a.client, nb, 2)) << a.client->State()["routes"];
}

}  // namespace
