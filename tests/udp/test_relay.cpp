// The relay role and its clients on real loopback sockets: registration through
// ConnectTransmitServerThrd, confirmation, forwarding of a stream, relay routes, the check thread.
#include <gtest/gtest.h>

#include "tests/udp/UdpTestKit.h"

using namespace udptest;

namespace {

// A relay on its own address, started at once.
struct Relay {
    TransmitServerLink link{[](const ServerMsgHeader&) { return SOCK_OK; }, [] { return 0u; }, ""};
    std::unique_ptr<CTransmitServer> server;
    explicit Relay(const std::string& address) {
        link.localAddress = address;
        server = std::make_unique<CTransmitServer>(link);
    }
};

void Register(TestClient& c, const std::string& relay) {
    c.udp->AddTransmitServer(relay);
    // The first echo of each socket only makes the entry; the second set is confirmed.
    c.udp->Sockets().SendEchoSet(relay, c.tables.clientNumber);
    c.udp->Sockets().SendEchoSet(relay, c.tables.clientNumber);
}

bool Confirmed(TestClient& c, const std::string& relay) {
    return c.udp->Relays().Confirmed() == std::vector<std::string>{relay} &&
           c.udp->Relays().Candidates().empty();
}

TEST(RelayTest, BlockedClientRegistersThroughItsWorkerAndIsConfirmed) {
    Relay relay("127.0.0.105");
    ASSERT_TRUE(relay.server->Start());
    TestClient blocked("127.0.0.106", 601), open("127.0.0.107", 602);
    ASSERT_TRUE(blocked.udp->BindSocket());
    ASSERT_TRUE(open.udp->BindSocket());
    blocked.tables.udpBlocked = true;
    for (TestClient* c : {&blocked, &open}) {
        c->udp->AddTransmitServer("127.0.0.105");
        c->udp->SetIntervals(2000, 50);
        c->udp->StartConnectTransmitServerThrd();
    }
    ASSERT_TRUE(WaitFor([&] { return Confirmed(blocked, "127.0.0.105"); }));
    EXPECT_TRUE(relay.server->IsComplete(601));
    auto entry = relay.server->Registry().Find(601);
    EXPECT_EQ(entry->address, "127.0.0.106");
    for (int k = 1; k <= 14; ++k) EXPECT_EQ(entry->Port(k), blocked.udp->Sockets().Port(k));
    // A client that is not blocked never echoes to its candidates.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(relay.server->Registry().Find(602));
    EXPECT_EQ(open.udp->Relays().Candidates(), std::vector<std::string>{"127.0.0.105"});
}

TEST(RelayTest, StreamThroughTheRelayArrivesCompleteAndUnchanged) {
    SetUdpSendPause(1);
    Relay relay("127.0.0.108");
    ASSERT_TRUE(relay.server->Start());
    TestClient a("127.0.0.109", 701), b("127.0.0.110", 702);
    ASSERT_TRUE(a.udp->BindSocket());
    ASSERT_TRUE(b.udp->BindSocket());

    std::mutex lock;
    std::vector<std::vector<uint8_t>> got;
    int wrongSocket = 0;
    b.udp->SetPacketHandler(
        SocketClass::CinemaVideo,
        [&](int kind, const PacketFields&, std::span<const uint8_t> d, const sockaddr_in&) {
            std::lock_guard guard(lock);
            if (kind != 2) ++wrongSocket;
            got.emplace_back(d.begin(), d.end());
        });
    Register(a, "127.0.0.108");
    Register(b, "127.0.0.108");
    ASSERT_TRUE(
        WaitFor([&] { return Confirmed(a, "127.0.0.108") && Confirmed(b, "127.0.0.108"); }));

    // A's route to B is the relay one; the destination is the relay's room video port.
    a.udp->Routes().Step(702, {});
    a.udp->Routes().ZeroUserConnectTime(702, kRouteRelay);
    auto dest = a.udp->RouteDestination(b.Record(), 2);
    ASSERT_TRUE(dest);
    EXPECT_EQ(dest->host, "127.0.0.108");
    EXPECT_EQ(dest->port, 8850);

    constexpr int kCount = 300;
    std::vector<std::vector<uint8_t>> sent;
    ClientUdpSocket& out = a.udp->Sockets().Socket(1);
    // One datagram for a client the relay does not know: dropped.
    MediaHeader stray;
    stray.code = 1081;
    stray.sender = 701;
    stray.addressee = 999;
    const auto strayBytes = stray.Packed();
    out.SendTo(strayBytes.data(), strayBytes.size(), dest->host, dest->port);
    for (int i = 0; i < kCount; ++i) {
        MediaHeader h;
        h.code = 1081;
        h.value = static_cast<uint32_t>(i);
        h.sender = 701;
        h.addressee = 702;
        const size_t body = static_cast<size_t>(1 + (i * 37) % 1024);
        h.length = static_cast<uint16_t>(body);
        std::vector<uint8_t> d(MediaHeader::kSize + body);
        h.Pack(d);
        for (size_t j = 0; j < body; ++j) d[MediaHeader::kSize + j] = static_cast<uint8_t>(i + j);
        sent.push_back(d);
        ASSERT_EQ(out.SendTo(d.data(), d.size(), dest->host, dest->port), SOCK_OK);
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard guard(lock);
            return got.size() >= static_cast<size_t>(kCount);
        },
        15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard guard(lock);
    EXPECT_EQ(wrongSocket, 0);
    EXPECT_EQ(got, sent);  // every datagram, in order, byte for byte
    SetUdpSendPause(5);
}

TEST(RelayTest, RoutesOfPeersWithoutDirectPathSettleOnTheRelay) {
    SetUdpSendPause(1);
    Relay relay("127.0.0.111");
    ASSERT_TRUE(relay.server->Start());
    TestClient a("127.0.0.112", 801), b("127.0.0.113", 802);
    ASSERT_TRUE(a.udp->BindSocket());
    ASSERT_TRUE(b.udp->BindSocket());
    Register(a, "127.0.0.111");
    Register(b, "127.0.0.111");
    ASSERT_TRUE(
        WaitFor([&] { return Confirmed(a, "127.0.0.111") && Confirmed(b, "127.0.0.111"); }));

    // Each sees the other at ports where nothing listens: direct echoes are lost.
    auto unreachable = [](OnlineUser u) {
        for (int k = 1; k <= 14; ++k) u.SetPort(k, 20000 + k);
        return u;
    };
    const OnlineUser aSeen = unreachable(a.Record()), bSeen = unreachable(b.Record());
    UdpPeerSources as, bs;
    as.roomMembers = [=] { return std::vector<OnlineUser>{bSeen}; };
    bs.roomMembers = [=] { return std::vector<OnlineUser>{aSeen}; };
    a.udp->SetPeerSources(as);
    b.udp->SetPeerSources(bs);
    a.udp->SetIntervals(20, 500);
    b.udp->SetIntervals(20, 500);
    a.udp->StartConnectUserThrd();
    b.udp->StartConnectUserThrd();

    ASSERT_TRUE(WaitFor([&] {
        return a.udp->RouteKind(802) == kRouteRelay && b.udp->RouteKind(801) == kRouteRelay;
    }));
    // The probes through the relay come back as addressed echoes, so the routes stay there:
    // unanswered, they would move on after ten probes (about 200 ms here).
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_EQ(a.udp->RouteKind(802), kRouteRelay);
        ASSERT_EQ(b.udp->RouteKind(801), kRouteRelay);
    }
    EXPECT_LT(a.udp->Routes().Find(802)->attempts, kRouteProbeLimit);
    a.udp->Shutdown();
    b.udp->Shutdown();
    SetUdpSendPause(5);
}

TEST(RelayRoleTest, CheckThreadOffersUntilGrantedThenReportsTheRoleRunning) {
    TestClient c("127.0.0.114", 901);
    CTransmitServer& relay = c.udp->TransmitServer();
    relay.SetCheckInterval(20);
    relay.StartCheck();
    auto count = [&](uint16_t code) {
        std::lock_guard guard(c.sentLock);
        return std::count_if(c.sent.begin(), c.sent.end(),
                             [&](const ServerMsgHeader& h) { return h.code == code; });
    };
    ASSERT_TRUE(WaitFor([&] { return count(MSG_RELAY_OFFER) >= 3; }));
    c.udp->ProcessRelayOffer(0);  // a refusal changes nothing
    EXPECT_EQ(relay.State(), kRelayAsking);
    c.udp->OnReconnected();  // not running yet: nothing to announce
    EXPECT_EQ(count(MSG_RELAY_STATUS), 0);
    c.udp->ProcessRelayOffer(1);
    ASSERT_TRUE(WaitFor([&] { return relay.State() == kRelayRunning; }));
    ASSERT_TRUE(WaitFor([&] { return count(MSG_RELAY_STATUS) == 1; }));
    // Its server connection was lost and is back: the running relay is announced again.
    c.udp->OnReconnected();
    EXPECT_EQ(count(MSG_RELAY_STATUS), 2);
    std::lock_guard guard(c.sentLock);
    const ServerMsgHeader& offer = c.sent.front();
    EXPECT_EQ(offer.text, "127.0.0.114");
    EXPECT_EQ(offer.sender, 901u);
    auto status = std::find_if(c.sent.begin(), c.sent.end(),
                               [](const ServerMsgHeader& h) { return h.code == MSG_RELAY_STATUS; });
    EXPECT_EQ(status->arg1, 901);
}

TEST(RelayRoleTest, TakenRelayPortFailsTheRoleForTheRun) {
    Prober holder;
    ASSERT_TRUE(holder.Bind("127.0.0.115", 8856));  // film video, the sixth relay port
    TestClient c("127.0.0.115", 902);
    CTransmitServer& relay = c.udp->TransmitServer();
    relay.SetCheckInterval(20);
    c.udp->ProcessRelayOffer(1);
    relay.StartCheck();
    ASSERT_TRUE(WaitFor([&] { return relay.State() == kRelayFailed; }));
    EXPECT_EQ(relay.FailureText(), "端口绑定失败：8856");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard guard(c.sentLock);
    for (const ServerMsgHeader& h : c.sent) EXPECT_NE(h.code, MSG_RELAY_STATUS);
    // The ports bound before the failure were given back.
    Prober again;
    EXPECT_TRUE(again.Bind("127.0.0.115", 8849));
}

}  // namespace
