// Peer routes between real clients in one room: members find each other directly, learn the
// ports the server could not tell them, and a member that stops answering is reached through a
// relay client.

#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

const std::string kRoom = "CCinemaDlg";

// One room; `extra` adds the UDP keys of the server configuration.
std::string Config(const std::string& extra) {
    return R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}],
  )" + extra +
           "}";
}

bool EnterRoom(Client* c) { return PickFirstRoom(c) && c->WaitForWindow(kRoom); }

// A guest on its own HostAddress(`host`).
Client* StartGuest(Harness& h, int host) {
    ClientOptions o;
    o.host = host;
    Client* c = h.StartClient(o);
    if (c && !EnterAsGuest(c)) {
        ADD_FAILURE() << c->Name() << " did not get in\n" << c->Logs();
        return nullptr;
    }
    return c;
}

// Over `span` (more than ten probe periods) the route never leaves `kind` and its count never
// reaches the move-on limit: answers keep confirming it.
::testing::AssertionResult StaysAt(Client* c, const std::string& peer, int kind, Ms span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        json r = RouteTo(c, peer);
        if (r.is_null() || r["kind"] != kind || r["attempts"].get<int>() >= 10)
            return ::testing::AssertionFailure()
                   << c->Name() << " -> " << peer << ": " << r << " in " << c->State()["routes"];
        std::this_thread::sleep_for(Ms(500));
    }
    return ::testing::AssertionSuccess();
}

// Follows `c`'s route to `peer` until it reaches `last`; the kinds it went through, in order, go
// to `kinds`. A kind passed over within one probe is never seen.
bool FollowKinds(Client* c, const std::string& peer, int last, std::vector<int>& kinds,
                 Ms timeout) {
    return WaitFor(
        [&] {
            json r = RouteTo(c, peer);
            if (r.is_null()) return false;
            const int kind = r["kind"].get<int>();
            if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
            return kind == last;
        },
        timeout, Ms(200));
}

class RoutesE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    }
    Harness h_;
};

}  // namespace

// Two members meet in the room: each probes the other directly, the echoes answer, and the
// routes stay direct for longer than ten probes would take to move them on. Nobody outside the
// visible room is probed.
TEST_F(RoutesE2E, MembersMeetingInARoomSettleOnDirectRoutes) {
    ASSERT_TRUE(h_.StartServer(Config(R"("relay_policy": "never")")));
    Client* a = StartGuest(h_, 4);
    Client* b = StartGuest(h_, 5);
    Client* outsider = StartGuest(h_, 6);
    ASSERT_TRUE(a && b && outsider);
    const std::string na = NumberText(a), nb = NumberText(b), no = NumberText(outsider);
    ASSERT_TRUE(EnterRoom(a));
    ASSERT_TRUE(EnterRoom(b));

    ASSERT_TRUE(WaitFor([&] { return RouteIs(a, nb, 0) && RouteIs(b, na, 0); }, Ms(15000)))
        << a->State()["routes"] << b->State()["routes"];
    EXPECT_TRUE(StaysAt(a, nb, 0, Ms(25000)));
    EXPECT_TRUE(StaysAt(b, na, 0, Ms(3000)));
    EXPECT_TRUE(RouteTo(a, no).is_null()) << a->State()["routes"];
    EXPECT_TRUE(outsider->State()["routes"].empty()) << outsider->State()["routes"];
}

// The server ignores one member's UDP: it is marked blocked and every record of it carries port
// 0. It meets the other member on the connect-back kind (it does not listen, the other is no
// relay); ten probes later it tries direct, and that route settles only because the other member
// learned its ports from those echoes and answers there.
TEST_F(RoutesE2E, BlockedMemberSettlesDirectOnPortsLearnedFromItsEchoes) {
    ASSERT_TRUE(h_.StartServer(
        Config(R"("relay_policy": "never", "ignore_udp_from": [")" + HostAddress(3) + R"("])")));
    Client* blocked = StartGuest(h_, 3);
    Client* a = StartGuest(h_, 4);
    ASSERT_TRUE(blocked && a);
    ASSERT_EQ(blocked->State()["udp_blocked"], true);
    ASSERT_EQ(a->State()["udp_blocked"], false);
    const std::string nb = NumberText(blocked), na = NumberText(a);
    ASSERT_TRUE(EnterRoom(blocked));
    ASSERT_TRUE(EnterRoom(a));

    std::vector<int> kinds;
    ASSERT_TRUE(FollowKinds(blocked, na, 0, kinds, Ms(45000))) << blocked->State()["routes"];
    EXPECT_EQ(kinds, (std::vector<int>{3, 0}));
    EXPECT_TRUE(StaysAt(blocked, na, 0, Ms(25000)));
    EXPECT_TRUE(StaysAt(a, nb, 0, Ms(3000)));
}

// Two members whose UDP the server ignores: nobody knows their ports, so direct datagrams
// between them go nowhere. Both registered with the relay client. Each one's route to the other
// starts on connect-back, tries direct for ten probes, passes over the TCP listener kind at once
// (nobody listens, neither is a relay) and ends on the relay route through that client.
TEST_F(RoutesE2E, MembersWithoutADirectPathEndOnTheRelay) {
    ASSERT_TRUE(h_.StartServer(Config(R"("relay_policy": "auto", "ignore_udp_from": [")" +
                                      HostAddress(3) + R"(", ")" + HostAddress(5) + R"("])")));
    Client* relay = StartGuest(h_, 2);
    ASSERT_NE(relay, nullptr);
    ASSERT_TRUE(WaitFor([&] { return relay->State()["relay_role"] == 3; }, Ms(15000)))
        << relay->State();
    Client* x = StartGuest(h_, 3);
    Client* y = StartGuest(h_, 5);
    ASSERT_TRUE(x && y);
    for (Client* c : {x, y}) {
        ASSERT_EQ(c->State()["udp_blocked"], true);
        ASSERT_TRUE(
            WaitFor([&] { return c->State()["relay_confirmed"] == json::array({HostAddress(2)}); },
                    Ms(20000)))
            << c->State();
    }
    EXPECT_EQ(relay->State()["relay_registrations"], 2);
    const std::string nx = NumberText(x), ny = NumberText(y);
    ASSERT_TRUE(EnterRoom(x));
    ASSERT_TRUE(EnterRoom(y));

    std::vector<int> kinds;
    ASSERT_TRUE(FollowKinds(x, ny, 2, kinds, Ms(60000))) << x->State()["routes"];
    EXPECT_EQ(kinds, (std::vector<int>{3, 0, 2}));
    ASSERT_TRUE(WaitFor([&] { return RouteIs(y, nx, 2); }, Ms(10000))) << y->State()["routes"];
    // The relay is picked by the probe right after the route moved on.
    for (auto [c, peer] : {std::pair{x, ny}, std::pair{y, nx}}) {
        EXPECT_TRUE(
            WaitFor([&] { return c->State()["peer_relays"].value(peer, json()) == HostAddress(2); },
                    Ms(20000)))
            << c->State();
        EXPECT_TRUE(RouteIs(c, peer, 2)) << c->State()["routes"];
    }
}
