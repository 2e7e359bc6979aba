// The route prober's TCP side: the transfer pass reaching a partner that cannot take UDP over
// a TCP connection, the confirmation of that route by an echo, and the relay role's listener.

#include <gtest/gtest.h>

#include "client/session/SessionTables.h"
#include "client/transfer/TcpPeerLinks.h"
#include "client/udp/PeerRoutes.h"
#include "client/udp/UdpTransport.h"
#include "tests/transfer/TcpTestKit.h"

using namespace tcptest;

namespace {

constexpr uint32_t kSelf = 2001, kPartner = 2002;

struct ProbingClient {
    SessionTables tables;
    std::mutex sentLock;
    std::vector<std::pair<ServerMsgHeader, std::vector<uint8_t>>> sent;
    std::unique_ptr<UdpTransport> udp;
    std::unique_ptr<TcpPeerLinks> tcp;

    explicit ProbingClient(const std::string& address) {
        tables.clientNumber = kSelf;
        UdpServerLink link;
        link.sendServerMsg = [](const ServerMsgHeader&) { return SOCK_OK; };
        link.serverHost = [] { return std::string("127.0.0.149"); };
        udp = std::make_unique<UdpTransport>(tables, link, address);
        tcp = MakeTcpPeerLinks(
            tables, *udp,
            [this](const ServerMsgHeader& h, std::span<const uint8_t> payload) {
                std::lock_guard g(sentLock);
                sent.emplace_back(h, std::vector<uint8_t>(payload.begin(), payload.end()));
                return SOCK_OK;
            },
            [] { return std::string("127.0.0.149"); }, [] { return 0; });
        tcp->Manager().SetConnectInterval(100);
        UdpPeerSources sources;
        sources.transferPartners = [] { return std::vector<uint32_t>{kPartner}; };
        ConnectTcpProbes(sources, *tcp);
        udp->SetPeerSources(sources);
    }
    ~ProbingClient() {
        tcp->Shutdown();
        udp->Shutdown();
    }
    size_t Sent() {
        std::lock_guard g(sentLock);
        return sent.size();
    }
};

TEST(TcpProbes, TransferPassReachesAnUnreachablePartnerOverTcpAndAnEchoConfirmsIt) {
    RawListener relay;
    ASSERT_TRUE(relay.Listen(kListener));
    ProbingClient c("127.0.0.148");
    OnlineUser partner;
    partner.clientNumber = kPartner;
    partner.address = "127.0.0.145";
    partner.udpBlocked = 1;
    {
        std::lock_guard g(c.tables.lock);
        c.tables.onlineUsers[kPartner] = partner;
    }
    c.udp->AddTransmitServer(kListener);

    // First meeting of a partner that cannot take UDP: connect-back; the probe connects out to
    // the partner's relay and greets it.
    c.udp->RunProbePasses();
    EXPECT_EQ(c.udp->Routes().Find(kPartner), (RouteEntry{kRouteConnectBack, 1}));
    RawPeer far;
    const int fd = relay.Accept();
    ASSERT_GT(fd, 0);
    far.Adopt(fd);
    auto echo = far.ReceiveHeader();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->code, kPacketEcho);
    EXPECT_EQ(echo->sender, kSelf);

    // The manager runs and asks the server, once a second, for the partner to connect back to
    // that relay.
    ASSERT_TRUE(WaitFor([&] { return c.Sent() >= 1; }));
    {
        std::lock_guard g(c.sentLock);
        EXPECT_EQ(c.sent[0].first.code, MSG_CONNECT_BACK);
        EXPECT_EQ(c.sent[0].first.sender, kSelf);
        EXPECT_EQ(c.sent[0].first.receiver, kPartner);
        auto list = PeerConnectRequest::Unpack(c.sent[0].second);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->listeners[0], kListener);
        EXPECT_EQ(list->listeners[1], "");
    }

    // The partner joins; the next probe echoes over the connection (value 0 outside the friend
    // pass), and an echo of the partner coming back confirms the route.
    ASSERT_TRUE(far.Send(Packet(kPacketJoin, 0, 0, 0, kPartner, kSelf)));
    ASSERT_TRUE(WaitFor([&] { return c.tcp->Manager().GetUserSocket(kPartner) != nullptr; }));
    c.udp->RunProbePasses();
    auto probe = far.ReceiveHeader();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->code, kPacketEcho);
    EXPECT_EQ(probe->sender, kSelf);
    EXPECT_EQ(probe->addressee, 0u);
    EXPECT_EQ(c.udp->Routes().Find(kPartner), (RouteEntry{kRouteConnectBack, 2}));
    ASSERT_TRUE(far.Send(Echo(kPartner, kSelf)));
    EXPECT_TRUE(WaitFor(
        [&] { return c.udp->Routes().Find(kPartner) == RouteEntry{kRouteConnectBack, 0}; }));
    EXPECT_TRUE(relay.Pending(0) == false) << "a second connection was made";
}

TEST(TcpProbes, TheGrantedRelayRoleListensAndMeetsUnreachablePeersThroughTheListener) {
    ProbingClient c(kRelay);
    c.udp->ProcessRelayOffer(0);
    EXPECT_FALSE(c.tcp->Listening());
    c.udp->ProcessRelayOffer(1);
    ASSERT_TRUE(c.tcp->Listening());

    RawPeer peer;
    ASSERT_TRUE(peer.Connect("127.0.0.141", kRelay));
    ASSERT_TRUE(peer.Send(Echo(kPartner)));
    ASSERT_TRUE(WaitFor([&] { return c.tcp->Accepted().Holds(kPartner); }));

    OnlineUser partner;
    partner.clientNumber = kPartner;
    partner.address = "127.0.0.141";
    partner.udpBlocked = 1;
    {
        std::lock_guard g(c.tables.lock);
        c.tables.onlineUsers[kPartner] = partner;
    }
    // Kind 1, and the accepted connection is the route: nothing is probed or asked.
    c.udp->RunProbePasses();
    EXPECT_EQ(c.udp->Routes().Find(kPartner), (RouteEntry{kRouteTcpListener, 1}));
    EXPECT_FALSE(c.tcp->Manager().Started());
    const auto packet = Data(kSelf, kPartner, 10, 1, 0x12);
    EXPECT_TRUE(c.tcp->SendTransferPacket(kPartner, kRouteTcpListener, packet));
    EXPECT_EQ(peer.Receive(kTransferDatagramSize), packet);
}

}  // namespace
