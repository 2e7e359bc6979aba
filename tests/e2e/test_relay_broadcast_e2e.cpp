// A film reaching a member through a relay client. The server hears no UDP from the holder and
// the member, so both register with the relay client; nftables drops every UDP datagram between
// the two, so no direct path can open even if they learn each other's ports. Their routes end on
// the relay and the frames travel through it. The rule would touch the whole machine, so the
// test runs only inside a private network namespace (CTest starts it under `unshare -n`).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "client/platform/QtGbk.h"
#include "tests/e2e/BroadcastKit.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/NamespaceKit.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;

namespace {

constexpr int kRelayHost = 2, kHolderHost = 3, kMemberHost = 4;
const char* const kTable = "tolvane_relay_test";

std::string Address(int host) { return e2e::HostAddress(host); }

// The server hears no UDP from the holder and the member, so both register with the relay
// client (which "auto" grants the role, its UDP being heard).
std::string Config() {
    return R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}],
  "relay_policy": "auto", "ignore_udp_from": [")" +
           Address(kHolderHost) + R"(", ")" + Address(kMemberHost) + R"("]
})";
}

}  // namespace

TEST(RelayBroadcastE2E, FilmReachesAMemberCutOffFromTheHolderThroughTheRelay) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    if (const std::string why = CutUdpBetween(kTable, Address(kHolderHost), Address(kMemberHost)); !why.empty())
        GTEST_SKIP() << why;

    Harness h;
    const std::string film = h.Root() + "/film.mpg";
    if (!MakeTestFilm(film, 20)) GTEST_SKIP() << "no ffmpeg to make the test film";
    ASSERT_TRUE(h.StartServer(Config()));

    const char* nicks[] = {"甲放映", "乙观众"};
    for (int i = 0; i < 2; ++i) {
        TestClient s(ServerAddress(), 900001 + uint32_t(i));
        ASSERT_EQ(RegisterAndLogin(s, Gbk::FromUtf8(nicks[i]), "pw"), 10000 + i);
    }

    Client* relay = StartRelayClient(h, kRelayHost);
    ASSERT_NE(relay, nullptr);

    std::vector<Client*> members;
    for (int i = 0; i < 2; ++i) {
        const std::string profile = h.Root() + "/profile" + std::to_string(i);
        std::filesystem::create_directories(profile);
        std::ofstream(profile + "/Tolvane.ini")
            << "[media]\nsound_out_file=" << profile << "/out.wav\n";
        ClientOptions o;
        o.host = i == 0 ? kHolderHost : kMemberHost;
        o.profile = profile;
        Client* c = h.StartClient(o);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(LogIn(c, 10000 + i)) << c->Logs();
        ASSERT_EQ(c->State()["udp_blocked"], true);
        ASSERT_TRUE(WaitFor(
            [&] { return c->State()["relay_confirmed"] == json::array({Address(kRelayHost)}); },
            Ms(20000)))
            << c->State();
        members.push_back(c);
    }
    Client* holder = members[0];
    Client* member = members[1];
    for (Client* c : members) {
        ASSERT_TRUE(PickFirstRoom(c));
        ASSERT_TRUE(c->WaitForWindow(kRoom));
    }
    for (Client* c : members)
        for (const char* nick : nicks)
            ASSERT_TRUE(WaitFor(
                [&] {
                    auto rows = Rows(c, "1016");
                    return std::find(rows.begin(), rows.end(), nick) != rows.end();
                },
                Ms(20000)))
                << c->Name() << " does not list " << nick;

    // Direct probes go unanswered, so both routes move on until they end on the relay.
    const std::string nh = NumberText(holder), nm = NumberText(member);
    ASSERT_TRUE(WaitFor([&] { return RouteIs(holder, nm, 2) && RouteIs(member, nh, 2); }, Ms(90000),
                        Ms(200)))
        << holder->State()["routes"] << member->State()["routes"];

    // The holder takes the token and plays the film.
    ASSERT_EQ(holder->Click(kRoom, kApply)["ok"], true);
    const std::vector<std::string> row{std::string(nicks[0]) + "<<>>"};
    for (Client* c : members)
        ASSERT_TRUE(WaitFor([&] { return Rows(c, kToken) == row; }, Ms(10000))) << c->Name();
    ASSERT_TRUE(WaitFor([&] { return Enabled(holder, kCamera); }, Ms(20000)));
    ASSERT_TRUE(PlayFilm(holder, film));

    // Let the first frames through, then count over a steady stretch (member first, so a frame
    // drawn but not yet counted as sent only makes the share smaller).
    ASSERT_TRUE(WaitFor([&] { return GetStats(member).drawn > 0; }, Ms(10000)))
        << "nothing arrived through the relay\n"
        << member->State()["routes"];
    const Stats memberBefore = GetStats(member), holderBefore = GetStats(holder);
    uint32_t lastSeen = memberBefore.lastId;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        const uint32_t id = GetStats(member).lastId;
        EXPECT_GE(id, lastSeen) << "the member went back";
        lastSeen = std::max(lastSeen, id);
        EXPECT_TRUE(RouteIs(member, nh, 2)) << member->State()["routes"];
        EXPECT_TRUE(RouteIs(holder, nm, 2)) << holder->State()["routes"];
        std::this_thread::sleep_for(Ms(250));
    }
    const Stats memberAfter = GetStats(member), holderAfter = GetStats(holder);
    const uint64_t sent = holderAfter.sent - holderBefore.sent;
    const uint64_t drawn = memberAfter.drawn - memberBefore.drawn;
    std::cout << "through the relay: drew " << drawn << " of " << sent << " frames, "
              << memberAfter.dropped - memberBefore.dropped << " given up\n";
    EXPECT_GE(sent, 20u) << "the holder sent too few frames";
    EXPECT_GE(double(drawn), 0.95 * double(sent)) << "drew " << drawn << " of " << sent;
    EXPECT_LE(holderAfter.lastId - memberAfter.lastId, 2u);
}
