// The main window's sockets on real loopback sockets: results of the base operations, the port
// search of two clients on one address, echoes and the stop packet.
#include <gtest/gtest.h>

#include "tests/udp/UdpTestKit.h"

using namespace udptest;

namespace {

TEST(UdpBaseSocketTest, ResultCodes) {
    Prober s;
    const uint8_t byte = 1;
    const sockaddr_in to = MakeSockAddr(in_addr{htonl(0x7F000065)}, 9);
    EXPECT_EQ(s.SendData(&byte, 1, to), SOCK_ERROR);  // no socket yet
    sockaddr_in from{};
    size_t n = 0;
    EXPECT_EQ(s.ReceiveData(&from, 1, from, n), SOCK_ERROR);
    EXPECT_FALSE(s.StartReceiving(1));
    EXPECT_FALSE(s.StopReceiving());

    ASSERT_TRUE(s.Open("127.0.0.101"));
    EXPECT_EQ(s.SendData(nullptr, 1, to), SOCK_ERROR);
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(s.ReceiveData(buf.data(), buf.size(), from, n), SOCK_TIMEOUT);  // nothing waiting
    // A name that cannot be resolved fails the send but leaves the socket usable.
    EXPECT_EQ(s.SendTo(&byte, 1, "", 9), SOCK_ERROR);
    EXPECT_TRUE(s.HasSocket());
    EXPECT_EQ(s.SendTo(&byte, 1, "127.0.0.101", s.LocalPort()), SOCK_OK);
    auto got = s.Receive(2000);
    EXPECT_EQ(got, std::vector<uint8_t>{1});
    // Binding a port that is taken fails without leaving a socket behind.
    Prober other;
    EXPECT_FALSE(other.Bind("127.0.0.101", s.LocalPort()));
    EXPECT_FALSE(other.HasSocket());
}

TEST(UdpSocketsTest, TwoClientsShareAnAddressAndTheRelayRoleStillBinds) {
    TestClient a("127.0.0.100", 1), b("127.0.0.100", 2);
    ASSERT_TRUE(a.udp->BindSocket());
    ASSERT_TRUE(b.udp->BindSocket());
    EXPECT_EQ(a.udp->Sockets().Port(13), 9851);
    EXPECT_EQ(a.udp->Sockets().Port(14), 9852);
    EXPECT_EQ(b.udp->Sockets().Port(13), 9853);
    EXPECT_EQ(b.udp->Sockets().Port(14), 9854);
    for (int kind = 1; kind <= 12; ++kind) {
        EXPECT_EQ(a.udp->Sockets().Port(kind), 8949 + kind);
        EXPECT_EQ(b.udp->Sockets().Port(kind), 8961 + kind);
        EXPECT_TRUE(a.udp->Sockets().Socket(kind).Running());
    }
    // Each socket is really bound where it says.
    for (int kind = 1; kind <= 14; ++kind)
        EXPECT_EQ(b.udp->Sockets().Socket(kind).LocalPort(), b.udp->Sockets().Port(kind));
    // The fixed relay ports stayed free.
    EXPECT_TRUE(a.udp->TransmitServer().Start());
}

// The server confirms every echo but stays the fallback, out of the confirmed list; a stranger's
// 1505 confirms nothing.
TEST(RelayConfirmationTest, OnlyARegisteredRelayOtherThanTheServerIsConfirmed) {
    TestClient c("127.0.0.106", 70);
    c.udp->AddTransmitServer(kNoServer);
    c.udp->AddTransmitServer("127.0.0.107");
    c.udp->OnRelayConfirmation(kNoServer);
    c.udp->OnRelayConfirmation("127.0.0.108");
    EXPECT_TRUE(c.udp->Relays().Confirmed().empty());
    c.udp->OnRelayConfirmation("127.0.0.107");
    EXPECT_EQ(c.udp->Relays().Confirmed(), std::vector<std::string>{"127.0.0.107"});
}

struct EchoTest : ::testing::Test {
    TestClient a{"127.0.0.102", 0xA1}, b{"127.0.0.103", 0xB2};
    void SetUp() override {
        ASSERT_TRUE(a.udp->BindSocket());
        ASSERT_TRUE(b.udp->BindSocket());
    }
    // Every socket of `from` echoes to the partner socket of `to`, as a direct probe does.
    static void EchoAll(TestClient& from, TestClient& to, uint32_t addressee) {
        std::vector<int> kinds;
        for (int k = 1; k <= 14; ++k) kinds.push_back(k);
        OnlineUser target = to.Record();
        from.udp->Sockets().SendEchoes(target.address, kinds, from.tables.clientNumber, addressee,
                                       [&](int k) { return target.Port(PartnerKind(k)); });
    }
    OnlineUser KnownA() {
        std::lock_guard guard(b.tables.lock);
        return b.tables.onlineUsers[0xA1];
    }
};

TEST_F(EchoTest, DirectEchoesTeachPortsAndConfirmTheDirectRoute) {
    {
        std::lock_guard guard(b.tables.lock);
        b.tables.onlineUsers[0xA1].clientNumber = 0xA1;
        b.tables.onlineUsers[0xA1].address = "127.0.0.102";
    }
    // Echoes naming 0xA1 from another address teach nothing: they would redirect its route.
    Prober forger;
    ASSERT_TRUE(forger.Open("127.0.0.105"));
    for (int k = 1; k <= 14; ++k)
        forger.SendEcho("127.0.0.103", b.udp->Sockets().Port(k), 0xA1, PartnerKind(k),
                        FormOfKind(k), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(KnownA().ports, OnlineUser{}.ports);
    b.udp->Routes().Step(0xA1, {});
    b.udp->Routes().ZeroUserConnectTime(0xA1, kRouteRelay);
    b.udp->Routes().Step(0xA1, {});

    EchoAll(a, b, 0);
    const OnlineUser expected = a.Record();
    ASSERT_TRUE(WaitFor([&] { return KnownA().ports == expected.ports; }));
    EXPECT_EQ(*b.udp->Routes().Find(0xA1), (RouteEntry{kRouteDirect, 0}));
    // An echo from a user not in the table adds nobody.
    EchoAll(b, a, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard guard(a.tables.lock);
    EXPECT_TRUE(a.tables.onlineUsers.empty());
}

TEST_F(EchoTest, AddressedEchoConfirmsTheRelayRouteAndTeachesNoPort) {
    {
        std::lock_guard guard(b.tables.lock);
        b.tables.onlineUsers[0xA1].clientNumber = 0xA1;
    }
    b.udp->Routes().Step(0xA1, {});
    EchoAll(a, b, 0xB2);
    ASSERT_TRUE(WaitFor([&] { return b.udp->RouteKind(0xA1) == kRouteRelay; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(KnownA().ports, OnlineUser{}.ports);
}

TEST_F(EchoTest, StopPacketEndsOnlyATransferLoopAndOnlyFromTheOwnSockets) {
    Prober p;
    ASSERT_TRUE(p.Open("127.0.0.102"));
    const auto stopPacket = MakeStopPacket();
    std::vector<uint8_t> stop(stopPacket.begin(), stopPacket.end());
    stop.resize(MediaHeader::kSize);  // long enough for either form
    UdpSockets& own = a.udp->Sockets();
    auto at = [](uint16_t port) {
        in_addr x{};
        ResolveIPv4("127.0.0.102", x);
        return MakeSockAddr(x, port);
    };
    for (int kind : {1, 12}) own.Socket(14).SendData(stop.data(), stop.size(), at(own.Port(kind)));
    // A stop cut short of its header is no stop.
    own.Socket(12).SendData(stop.data(), 19, at(own.Port(14)));
    // Forged: the own address but a stranger's port, and another client's socket.
    p.Raw(stop, "127.0.0.102", own.Port(13));
    b.udp->Sockets().Socket(14).SendData(stop.data(), stop.size(), at(own.Port(13)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ClientUdpSocket& out = own.Socket(13);
    EXPECT_TRUE(out.Running());
    own.Socket(14).SendData(stop.data(), stop.size(), at(own.Port(13)));
    ASSERT_TRUE(WaitFor([&] { return !out.Running(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(own.Socket(1).Running());
    EXPECT_TRUE(own.Socket(12).Running());
    EXPECT_TRUE(own.Socket(14).Running());
    EXPECT_EQ(out.LocalPort(), a.udp->Sockets().Port(13));
    // It can be started again.
    EXPECT_TRUE(out.StartReceiving(1));
    EXPECT_TRUE(out.Running());
}

}  // namespace

namespace {

// The prober's passes read their peers from the right tables and their flags from the online
// users; the sockets need not be bound for the route table to move.
TEST(ProbePassesTest, PeersAndFlagsComeFromTheTables) {
    TestClient c("127.0.0.104", 50);
    OnlineUser flagged, plain, friendUser, partner, offlinePartner;
    flagged.clientNumber = 51;
    flagged.udpBlocked = 1;
    plain.clientNumber = 52;
    friendUser.clientNumber = 53;
    friendUser.userId = 7;
    partner.clientNumber = 54;
    offlinePartner.clientNumber = 55;
    {
        std::lock_guard guard(c.tables.lock);
        c.tables.onlineUsers[51] = flagged;
        c.tables.onlineUsers[54] = partner;
        c.tables.friends[7] = friendUser;
    }
    bool listening = false;
    UdpPeerSources src;
    // The room's copy of a member does not carry the flag: the online user table does.
    OnlineUser flaggedAsMember = flagged;
    flaggedAsMember.udpBlocked = 0;
    src.roomMembers = [&] {
        return std::vector<OnlineUser>{flaggedAsMember, plain, plain, OnlineUser{}};
    };
    src.openChatUserIds = [] { return std::vector<int>{7, 8}; };
    src.transferPartners = [] { return std::vector<uint32_t>{54, 55, 50}; };
    src.listening = [&] { return listening; };
    int tcpProbes = 0;
    src.tcpProbe = [&](const OnlineUser& peer, int kind, bool) {
        EXPECT_EQ(peer.clientNumber, 51u);
        EXPECT_EQ(kind, kRouteConnectBack);
        ++tcpProbes;
    };
    c.udp->SetPeerSources(src);

    c.udp->RunProbePasses();
    auto routes = c.udp->Routes().Snapshot();
    EXPECT_EQ(routes.size(), 4u);  // 51, 52, 53, 54: no offline partner, no self, no empty slot
    EXPECT_EQ(routes[51], (RouteEntry{kRouteConnectBack, 1}));
    EXPECT_EQ(routes[52], (RouteEntry{kRouteDirect, 1}));  // met twice in one pass: one probe
    EXPECT_EQ(routes[53], (RouteEntry{kRouteDirect, 1}));
    EXPECT_EQ(routes[54], (RouteEntry{kRouteDirect, 1}));
    EXPECT_EQ(tcpProbes, 1);

    // A listening client meets a flagged peer at the listener route; a blocked one too.
    listening = true;
    TestClient d("127.0.0.104", 60);
    {
        std::lock_guard guard(d.tables.lock);
        d.tables.onlineUsers[51] = flagged;
    }
    UdpPeerSources dsrc;
    dsrc.roomMembers = [&] { return std::vector<OnlineUser>{flagged, plain}; };
    dsrc.listening = [&] { return listening; };
    d.tables.udpBlocked = true;
    d.udp->SetPeerSources(dsrc);
    d.udp->RunProbePasses();
    EXPECT_EQ(d.udp->Routes().Kind(51), kRouteTcpListener);
    EXPECT_EQ(d.udp->Routes().Kind(52), kRouteTcpListener);
}

}  // namespace
