// Pure logic of the UDP side: route progression, relay choice and lists, the relay's
// registration table, the learned-port rule and the port search.
#include <gtest/gtest.h>

#include <set>

#include "client/session/SysInfoSocketClient.h"
#include "client/udp/PeerRoutes.h"
#include "client/udp/RelayDirectory.h"
#include "client/udp/RelayRegistry.h"
#include "client/udp/UdpSockets.h"
#include "protocol/ServerMsg.h"
#include "tests/udp/UdpTestKit.h"

namespace {

// ---- routes

TEST(RouteProgression, FirstMeetingKindByReachability) {
    struct Case {
        RouteContext ctx;
        int kind;
    } cases[] = {
        {{false, false, false, false}, kRouteDirect},
        {{true, false, true, false}, kRouteTcpListener},   // peer flagged, this client listens
        {{true, false, false, true}, kRouteTcpListener},   // peer flagged, peer is a relay
        {{true, false, false, false}, kRouteConnectBack},  // peer flagged, no TCP way in
        {{false, true, false, false}, kRouteConnectBack},  // this client blocked
    };
    for (const Case& c : cases) {
        RouteEntry e = StepRoute(std::nullopt, c.ctx);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.attempts, 1);
    }
}

// Drives a route without answers and records the kind after each probe.
std::vector<int> KindsOverProbes(RouteContext ctx, int probes,
                                 std::optional<RouteEntry> start = {}) {
    std::vector<int> kinds;
    std::optional<RouteEntry> e = start;
    for (int i = 0; i < probes; ++i) {
        e = StepRoute(e, ctx);
        kinds.push_back(e->kind);
    }
    return kinds;
}

TEST(RouteProgression, DirectThenListenerPassedOverToRelay) {
    auto kinds = KindsOverProbes({}, 11);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(kinds[i], kRouteDirect) << i;
    EXPECT_EQ(kinds[10], kRouteRelay);  // the eleventh probe: 0 -> 1 -> 2 at once
}

TEST(RouteProgression, ListenerKeptWhenUsable) {
    RouteContext ctx;
    ctx.selfListens = true;
    auto kinds = KindsOverProbes(ctx, 21);
    EXPECT_EQ(kinds[10], kRouteTcpListener);
    EXPECT_EQ(kinds[19], kRouteTcpListener);
    EXPECT_EQ(kinds[20], kRouteRelay);
}

TEST(RouteProgression, FullCycleWrapsToDirect) {
    // Relay -> connect-back -> direct, ten probes each.
    auto kinds = KindsOverProbes({}, 25, RouteEntry{kRouteRelay, 0});
    EXPECT_EQ(kinds[9], kRouteRelay);
    EXPECT_EQ(kinds[10], kRouteConnectBack);
    EXPECT_EQ(kinds[19], kRouteConnectBack);
    EXPECT_EQ(kinds[20], kRouteDirect);
}

TEST(RouteTable, ConfirmationRestartsCountAndUnknownPeersStayOut) {
    std::recursive_mutex lock;
    RouteTable t(lock);
    t.ZeroUserConnectTime(7, kRouteRelay);  // no entry: nothing added
    EXPECT_FALSE(t.Find(7));
    EXPECT_EQ(t.Kind(7), kRouteDirect);

    for (int i = 0; i < 9; ++i) t.Step(7, {});
    EXPECT_EQ(t.Find(7)->attempts, 9);
    t.ZeroUserConnectTime(7, kRouteDirect);
    EXPECT_EQ(*t.Find(7), (RouteEntry{kRouteDirect, 0}));
    // A confirmed route keeps its kind as long as answers come.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 9; ++i) t.Step(7, {});
        t.ZeroUserConnectTime(7, kRouteDirect);
    }
    EXPECT_EQ(t.Kind(7), kRouteDirect);
    t.ZeroUserConnectTime(7, kRouteRelay);
    EXPECT_EQ(t.Kind(7), kRouteRelay);
}

// ---- relay lists and choice

struct RelayLists : ::testing::Test {
    std::recursive_mutex lock;
    RelayDirectory dir{lock};
};

TEST_F(RelayLists, PeerKeepsItsRelayAfterItIsGoneWhileAnotherIsConfirmed) {
    int next = 0;
    dir.SetRandom([&] { return next; });
    dir.AddTransmitServer("10.0.0.1");
    dir.AddTransmitServer("10.0.0.2");
    dir.Confirm("10.0.0.1");
    dir.Confirm("10.0.0.2");
    next = 0;
    EXPECT_EQ(dir.GetRandTransmitServer(42, false), "10.0.0.1");
    dir.RemoveTransmitServer("10.0.0.1");  // 1503
    EXPECT_EQ(dir.Confirmed(), std::vector<std::string>{"10.0.0.2"});
    next = 0;  // a fresh choice would now give 10.0.0.2
    EXPECT_EQ(dir.GetRandTransmitServer(42, false), "10.0.0.1");
    EXPECT_EQ(dir.GetRandTransmitServer(43, false), "10.0.0.2");
}

TEST_F(RelayLists, ChoiceWithoutConfirmedRelays) {
    dir.SetRandom([] { return 1; });
    EXPECT_EQ(dir.GetRandTransmitServer(1, true), "");  // nothing known
    dir.AddTransmitServer("10.0.0.1");
    dir.AddTransmitServer("10.0.0.2");
    EXPECT_EQ(dir.GetRandTransmitServer(1, false), "");  // candidates not allowed
    EXPECT_EQ(dir.GetRandTransmitServer(1, true), "10.0.0.2");
    EXPECT_EQ(dir.PeerRelays().at(1), "10.0.0.2");
    // Once a relay is confirmed the recorded choice is what the peer gets.
    dir.Confirm("10.0.0.1");
    EXPECT_EQ(dir.GetRandTransmitServer(1, false), "10.0.0.2");
}

// The relay messages as the server session receives them, handed to the UDP side the way the
// client system does: the UDP side's lists are the only ones.
struct RelayWiring {
    struct UdpHost : IUdpSink {
        UdpTransport& udp;
        explicit UdpHost(UdpTransport& u) : udp(u) {}
        void AddTransmitServer(const std::string& a) override { udp.AddTransmitServer(a); }
        void RemoveTransmitServer(const std::string& a) override { udp.RemoveTransmitServer(a); }
        void ProcessTransmitServerList(std::span<const uint8_t> p) override {
            udp.ProcessTransmitServerList(p);
        }
    };
    udptest::TestClient client{"127.0.0.130", 7};
    UdpHost host{*client.udp};
    CSysInfoSocketClient session{client.tables, SessionHosts{.udp = &host}};
    RelayDirectory& dir = client.udp->Relays();

    void Receive(uint16_t code, const std::string& text, std::span<const uint8_t> payload = {}) {
        session.Dispatch(MakeServerMsgHeader(code, 0, 0, text, 0), payload);
    }
    using List = std::vector<std::string>;
};

TEST(RelayMessages, ListKeepsEveryWholeSlotOfWhatArrives) {
    using List = RelayWiring::List;
    const List ten = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                      "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"};
    std::vector<uint8_t> eleven = PackRelayList(ten);
    const std::vector<uint8_t> extra = PackRelayList(List{"10.0.0.11"});
    eleven.insert(eleven.end(), extra.begin(), extra.begin() + 16);
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        List expected;
    } cases[] = {
        {"empty slots, a repeat and spaces",
         PackRelayList(List{"10.0.0.1", "", " 10.0.0.2 ", "10.0.0.1", "   "}),
         {"10.0.0.1", "10.0.0.2"}},
        {"two whole slots and a cut-off third",
         PackRelayList(List{"10.0.0.3", "10.0.0.4", "10.0.0.5"}),
         {"10.0.0.3", "10.0.0.4"}},
        {"a cut-off first slot only", PackRelayList(List{"10.0.0.6"}), {}},
        {"nothing", {}, {}},
        {"eleven slots: the first ten", eleven, ten},
    };
    cases[1].payload.resize(2 * 16 + 9);
    cases[2].payload.resize(15);
    cases[3].payload.clear();
    for (Case& c : cases) {
        RelayWiring w;
        w.Receive(MSG_RELAY_LIST, "", c.payload);
        EXPECT_EQ(w.dir.Candidates(), c.expected) << c.what;
    }
}

TEST(RelayMessages, AppearGoneAndConfirmationsMoveOneSetOfLists) {
    using List = RelayWiring::List;
    RelayWiring w;
    RelayDirectory& dir = w.dir;
    auto Receive = [&](uint16_t code, const std::string& text, std::vector<uint8_t> p = {}) {
        w.Receive(code, text, p);
    };
    Receive(MSG_RELAY_LIST, "", PackRelayList(List{"10.0.0.1", "10.0.0.2"}));
    Receive(MSG_RELAY_STATUS, " 10.0.0.3 ");
    Receive(MSG_RELAY_STATUS, "10.0.0.2");  // known: once only
    EXPECT_EQ(dir.Candidates(), (List{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

    // 1505 from an address this client never registered with changes nothing.
    dir.Confirm("10.9.9.9");
    EXPECT_TRUE(dir.Confirmed().empty());
    // 1505 moves a candidate; a repeated one leaves the confirmed list as it is.
    dir.Confirm("10.0.0.1");
    dir.Confirm("10.0.0.1");
    EXPECT_EQ(dir.Confirmed(), List{"10.0.0.1"});
    EXPECT_EQ(dir.Candidates(), (List{"10.0.0.2", "10.0.0.3"}));

    // 1502 for a confirmed relay lists it as a candidate too; the next 1505 takes it out again.
    Receive(MSG_RELAY_STATUS, "10.0.0.1");
    EXPECT_TRUE(dir.IsTransmitServer("10.0.0.1"));
    EXPECT_EQ(dir.Candidates().back(), "10.0.0.1");
    // 1503 for an address in both lists removes the candidate only, then the confirmed one.
    Receive(MSG_RELAY_GONE, "10.0.0.1");
    EXPECT_EQ(dir.Confirmed(), List{"10.0.0.1"});
    EXPECT_EQ(dir.Candidates(), (List{"10.0.0.2", "10.0.0.3"}));
    Receive(MSG_RELAY_GONE, "10.0.0.1");
    EXPECT_TRUE(dir.Confirmed().empty());
    EXPECT_FALSE(dir.IsTransmitServer("10.0.0.1"));
}

// ---- the relay's registration table

TEST(RelayRegistryTest, ConfirmationOnlyOnceAllFourteenPortsAreKnown) {
    RelayRegistry reg;
    // The first echo makes the entry and gets no confirmation.
    EXPECT_FALSE(reg.OnEcho(9, 1, 1, "10.0.0.9", 5001));
    int confirmations = 0;
    for (int kind = 1; kind <= 14; ++kind) {
        const int key = PairKeyKind(kind);
        confirmations += reg.OnEcho(9, kind, key, "10.0.0.9", 5000 + kind);
    }
    EXPECT_EQ(confirmations, 1);  // only the last echo completes the entry
    EXPECT_TRUE(reg.IsComplete(9));
    for (int kind = 1; kind <= 14; ++kind) EXPECT_EQ(reg.Find(9)->Port(kind), 5000u + kind);
    // A new NAT mapping replaces address and port.
    EXPECT_TRUE(reg.OnEcho(9, 12, 11, "10.0.0.77", 6012));
    auto voice = reg.ForwardTarget(9, 11);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->address, "10.0.0.77");
    EXPECT_EQ(voice->port, 6012);  // offset 100: the voice in socket
    auto transfer = reg.ForwardTarget(9, 13);
    EXPECT_EQ(transfer->port, 5014);  // offset 108
}

TEST(RelayRegistryTest, KindOutsideThePairCountsAsInAndUnknownAddresseeHasNoTarget) {
    RelayRegistry reg;
    reg.OnEcho(5, 1, 1, "10.0.0.5", 4001);
    reg.OnEcho(5, 77, 1, "10.0.0.5", 4002);
    EXPECT_EQ(reg.Find(5)->Port(2), 4002u);
    EXPECT_FALSE(reg.ForwardTarget(6, 1));
    EXPECT_FALSE(reg.ForwardTarget(5, 3));  // its room sound in port was never heard
}

// ---- learned ports and port search

TEST(LearnedPort, WritesThePartnerKindOfKnownUsersOnly) {
    std::map<uint32_t, OnlineUser> users;
    users[5].clientNumber = 5;
    users[5].address = "10.0.0.5";
    for (int kind = 1; kind <= 14; ++kind) {
        OnlineUser before = users[5];
        // Only from the address the server gave for the user.
        EXPECT_FALSE(ApplyLearnedPort(users, 5, kind, "10.0.0.6", 6000));
        EXPECT_FALSE(ApplyLearnedPort(users, 5, kind, "", 6000));
        EXPECT_EQ(users[5].ports, before.ports);
        EXPECT_TRUE(
            ApplyLearnedPort(users, 5, kind, "10.0.0.5", static_cast<uint16_t>(7000 + kind)));
        for (int k = 1; k <= 14; ++k) {
            const uint32_t expected = k == PartnerKind(kind) ? 7000u + kind : before.Port(k);
            EXPECT_EQ(users[5].Port(k), expected) << "socket " << kind << " field " << k;
        }
        EXPECT_FALSE(
            ApplyLearnedPort(users, 5, kind, "10.0.0.5", static_cast<uint16_t>(7000 + kind)));
    }
    EXPECT_FALSE(ApplyLearnedPort(users, 6, 2, "10.0.0.5", 1234));
    EXPECT_EQ(users.count(6), 0u);
}

// A room member's record as the server gave it, with port 0 where the server never heard the
// socket; what its echoes taught this client wins, what nobody knows stays as it was.
TEST(LearnedPort, CopiedRecordsTakeTheKnownPorts) {
    std::map<uint32_t, OnlineUser> users;
    users[5].clientNumber = 5;
    users[5].SetPort(1, 9001);
    users[5].SetPort(2, 9002);
    OnlineUser member;
    member.clientNumber = 5;
    member.SetPort(2, 8002);
    member.SetPort(3, 8003);
    TakeKnownPorts(member, users);
    EXPECT_EQ(member.Port(1), 9001u);
    EXPECT_EQ(member.Port(2), 9002u);
    EXPECT_EQ(member.Port(3), 8003u);
    EXPECT_EQ(member.Port(4), 0u);

    OnlineUser stranger;
    stranger.clientNumber = 6;
    stranger.SetPort(1, 7001);
    const OnlineUser before = stranger;
    TakeKnownPorts(stranger, users);
    EXPECT_EQ(stranger, before);
}

TEST(PortSearch, BindOrderStartsAndRelayPortsPassedOver) {
    const auto order = KindsInBindOrder();
    EXPECT_EQ(order[0], 13);
    EXPECT_EQ(order[1], 14);
    EXPECT_EQ(order[2], 1);
    EXPECT_EQ(order[13], 12);

    std::set<uint16_t> taken;
    auto tryBind = [&](uint16_t p) { return taken.insert(p).second; };
    // Two clients on one address, through the same search.
    std::vector<uint16_t> first, second;
    for (auto* out : {&first, &second}) {
        uint16_t previous = 0;
        for (int kind : order) {
            previous = SearchPort(PortSearchStart(kind, previous), tryBind);
            out->push_back(previous);
        }
    }
    EXPECT_EQ(first[0], 9851);  // 9849 and 9850 stay free for the relay role
    EXPECT_EQ(first[1], 9852);
    EXPECT_EQ(first[2], 8950);
    EXPECT_EQ(first[13], 8961);
    EXPECT_EQ(second[0], 9853);
    EXPECT_EQ(second[1], 9854);
    EXPECT_EQ(second[2], 8962);
    for (uint16_t p : kRegistrationPorts) EXPECT_EQ(taken.count(p), 0u) << p;
    EXPECT_EQ(SearchPort(65535, [](uint16_t) { return false; }), 0);
}

}  // namespace
