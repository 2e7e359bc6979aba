// The TCP peer connections on real loopback sockets: a relay's listener and its accepted
// connections, the peer connection manager with its outgoing connections, and the connect-back.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "client/transfer/AcceptedConnections.h"
#include "client/transfer/TcpPeerLinks.h"
#include "client/transfer/TcpTransfer.h"
#include "client/udp/PeerRoutes.h"
#include "tests/transfer/TcpTestKit.h"

using namespace tcptest;

namespace {

constexpr uint32_t kRelayClient = 5000, kA = 1001, kB = 1002, kC = 1003;

// ---------------------------------------------------------------- framing

struct FramingCase {
    uint16_t code;
    uint16_t length;
    // nullopt means the header is refused and the stream cannot be followed further; 0 means a
    // valid packet that is a header alone.
    std::optional<size_t> body;
};

TEST(PeerPacketFraming, BodySizeFollowsTheCode) {
    // A pack data packet carries a full 1024-byte body whatever its length field says from 1 to
    // 1024, so length 1 still gives 1024; 0 and 1025 are refused. A request has to state exactly
    // 412. The known codes without a body are listed with length 0, and the unknown codes have no
    // size.
    const FramingCase cases[] = {
        {kPacketPackRequest, 412, 412},     {kPacketPackRequest, 411, std::nullopt},
        {kPacketPackRequest, 0, std::nullopt}, {kPacketPackData, 1, 1024},
        {kPacketPackData, 1024, 1024},      {kPacketPackData, 0, std::nullopt},
        {kPacketPackData, 1025, std::nullopt}, {kPacketForbidden, 0, 0},
        {kPacketJoin, 0, 0},                {kPacketLeaving, 0, 0},
        {kPacketStop, 0, 0},                {kPacketEcho, 0, 0},
        {kPacketEcho, 4, std::nullopt},     {kPacketJoin, 320, std::nullopt},
        {1122, 0, std::nullopt},            {0, 0, std::nullopt},
    };
    for (const FramingCase& c : cases) {
        TransferHeader h;
        h.code = c.code;
        h.length = c.length;
        EXPECT_EQ(PeerPacketBodySize(h), c.body) << c.code << " length " << c.length;
    }
}

// ---------------------------------------------------------------- the listening side

TEST(ListenSocketTest, BeyondTheMaximumNewConnectionsAreClosedAtOnce) {
    std::mutex lock;
    std::vector<int> taken;
    CListenSocket listener([&](int fd, const std::string& remote) {
        EXPECT_EQ(remote, "127.0.0.141");
        std::lock_guard g(lock);
        taken.push_back(fd);
    });
    ASSERT_TRUE(listener.Listen(kRelayTcpPort, kRelay));
    EXPECT_TRUE(listener.Listen(kRelayTcpPort, kRelay)) << "a held socket is kept";
    listener.SetMaximum(1);
    listener.StartAccepting();
    RawPeer first, second, third;
    ASSERT_TRUE(first.Connect("127.0.0.141", kRelay));
    ASSERT_TRUE(WaitFor([&] { return listener.Count() == 1; }));
    // Connecting succeeds even beyond the maximum, because the system completes the handshake
    // before the listener accepts. The refusal shows as the connection being closed afterwards.
    ASSERT_TRUE(second.Connect("127.0.0.141", kRelay));
    EXPECT_TRUE(second.Closed());
    EXPECT_EQ(listener.Count(), 1u);
    // A released connection makes room again.
    int fd;
    {
        std::lock_guard g(lock);
        fd = taken.at(0);
    }
    // Remove is called while the descriptor is still open, because a closed number can be handed
    // out again at once and the listener could then drop the wrong connection from its count.
    // Closing it is left to the code that got it from the callback.
    listener.Remove(fd);
    close(fd);
    EXPECT_TRUE(first.Closed());
    ASSERT_TRUE(third.Connect("127.0.0.141", kRelay));
    ASSERT_TRUE(WaitFor([&] { return listener.Count() == 1; }));
    EXPECT_TRUE(third.Quiet(100));
    std::lock_guard g(lock);
    EXPECT_EQ(taken.size(), 2u);
    // Starts at 1 because taken[0] is closed above. Closing that number twice could hit the third
    // connection, which may have been given the same one.
    for (size_t i = 1; i < taken.size(); ++i) close(taken[i]);
}

TEST(ListenSocketTest, APortThatIsTakenLeavesTheClientNotListening) {
    RawListener holder;
    ASSERT_TRUE(holder.Listen(kRelay));
    AcceptedConnectionsLink link;
    link.bindAddress = kRelay;
    AcceptedConnections relay(link);
    relay.StartTransmitServer();
    EXPECT_FALSE(relay.Listening());
}

// Runs a real relay as client kRelayClient. The raw peers connect from different loopback
// addresses, because the relay judges an announcement by the address it comes from as well as by
// the client number.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        AcceptedConnectionsLink link;
        link.self = [] { return kRelayClient; };
        link.tcpSendPauseMs = [] { return 0; };
        link.bindAddress = kRelay;
        relay = std::make_unique<AcceptedConnections>(link);
        relay->SetPacketSink(&sink);
        relay->StartTransmitServer();
        ASSERT_TRUE(relay->Listening());
    }

    // A peer from `from` that has announced itself as `client`.
    std::unique_ptr<RawPeer> Announced(const std::string& from, uint32_t client) {
        auto p = std::make_unique<RawPeer>();
        EXPECT_TRUE(p->Connect(from, kRelay));
        EXPECT_TRUE(p->Send(Echo(client)));
        // The echo is handled on the relay's side some time after Send returns, so wait for the
        // entry. The wait proves something only when the client had no entry before; a test that
        // replaces a connection therefore announces by hand.
        EXPECT_TRUE(WaitFor([&] { return relay->AcceptedMap().count(client) == 1; }));
        return p;
    }

    // Declared before the relay, so it is destroyed after it and outlasts the connections that
    // deliver to it.
    FakeSink sink;
    std::unique_ptr<AcceptedConnections> relay;
};

// The same number from the same address counts as a reconnect: the new connection takes over the
// entry and the old one is closed.
TEST_F(ListenerTest, SecondEchoOfTheSameClientReplacesItsEntryAndDropsTheOldConnection) {
    auto old = Announced("127.0.0.141", kA);
    auto b = Announced("127.0.0.142", kB);
    RawPeer fresh;
    ASSERT_TRUE(fresh.Connect("127.0.0.141", kRelay));
    ASSERT_TRUE(fresh.Send(Echo(kA)));
    // Waiting for the old connection to close shows that the second echo has been handled. Without
    // it, B's packet below could still be routed to the old connection.
    EXPECT_TRUE(old->Closed()) << "the replaced connection stays open";
    ASSERT_TRUE(WaitFor([&] { return relay->ConnectionCount() == 2; }));

    // What is addressed to A now goes to the new connection.
    ASSERT_TRUE(b->Send(Data(kB, kA, 1024, 9, 0x5A)));
    auto got = fresh.Receive(kTransferDatagramSize);
    ASSERT_EQ(got, Data(kB, kA, 1024, 9, 0x5A));
}

TEST_F(ListenerTest, EchoCannotTakeAnotherClientsPlace) {
    auto a = Announced("127.0.0.141", kA);
    auto b = Announced("127.0.0.142", kB);

    // From another address, in A's name: refused, A keeps its connection.
    RawPeer intruder;
    ASSERT_TRUE(intruder.Connect("127.0.0.143", kRelay));
    ASSERT_TRUE(intruder.Send(Echo(kA)));
    // B, already announced, cannot announce itself as C as well.
    ASSERT_TRUE(b->Send(Echo(kC)));
    // The stream of each is still read: a later packet of B passes.
    ASSERT_TRUE(b->Send(Request(kB, kA, 0x11)));
    // B's request follows its refused echo on the same stream, so its arrival shows that the echo
    // was read whole and that B still counts as kB.
    EXPECT_EQ(a->Receive(TransferHeader::kSize + kPackRequestSize), Request(kB, kA, 0x11));
    EXPECT_TRUE(a->Quiet(100));
    const auto map = relay->AcceptedMap();
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(kA), "127.0.0.141");
    EXPECT_EQ(map.count(kC), 0u);
}

TEST_F(ListenerTest, PacketsForAnAbsentAddresseeAreReadWholeAndDropped) {
    auto a = Announced("127.0.0.141", kA);
    auto b = Announced("127.0.0.142", kB);
    // Nobody is C: both are read completely. Then one for A, which must arrive intact.
    std::vector<uint8_t> stream = Request(kB, kC, 0x22);
    // The length is 17, but the packet occupies a full 1024-byte body. A relay that skipped just
    // 17 bytes would take the rest of the body for the next header and lose the packet for A.
    const auto data = Data(kB, kC, 17, 3, 0x33);
    stream.insert(stream.end(), data.begin(), data.end());
    const auto forA = Data(kB, kA, 100, 4, 0x44);
    stream.insert(stream.end(), forA.begin(), forA.end());
    ASSERT_TRUE(b->Send(stream));
    EXPECT_EQ(a->Receive(kTransferDatagramSize), forA);
    EXPECT_TRUE(a->Quiet(100));
    EXPECT_EQ(relay->ConnectionCount(), 2u);
}

TEST_F(ListenerTest, ForwardsOnlyWhatAConnectionSendsInItsOwnName) {
    auto a = Announced("127.0.0.141", kA);
    auto b = Announced("127.0.0.142", kB);
    RawPeer silent;  // never announced itself
    ASSERT_TRUE(silent.Connect("127.0.0.143", kRelay));
    ASSERT_TRUE(silent.Send(Data(kC, kA, 10, 1, 1)));
    ASSERT_TRUE(b->Send(Data(kC, kA, 10, 2, 2)));  // B speaking as C
    ASSERT_TRUE(b->Send(Packet(kPacketJoin, 0, 0, 0, kB, kA)));
    auto h = a->ReceiveHeader();
    ASSERT_TRUE(h);
    // The join is the first thing A sees. B's data in C's name went ahead of it on the same
    // connection, so it would have arrived earlier had it been forwarded.
    EXPECT_EQ(h->code, kPacketJoin);
    EXPECT_EQ(h->sender, kB);
    EXPECT_TRUE(a->Quiet(100));
}

TEST_F(ListenerTest, LeavingEndsOnlyTheConnectionThatSaysIt) {
    auto a = Announced("127.0.0.141", kA);
    auto b = Announced("127.0.0.142", kB);
    // The sender field names A, but the connection belongs to B. The relay goes by the connection,
    // so B is closed and A's entry stays.
    ASSERT_TRUE(b->Send(Packet(kPacketLeaving, 0, 0, 0, kA, 0)));  // names A
    EXPECT_TRUE(b->Closed());
    ASSERT_TRUE(WaitFor([&] { return relay->AcceptedMap().count(kB) == 0; }));
    EXPECT_EQ(relay->AcceptedMap().count(kA), 1u);
    EXPECT_TRUE(WaitFor([&] { return relay->ConnectionCount() == 1; }));
}

TEST_F(ListenerTest, AConnectionClosedBeforeItsEchoIsReleased) {
    {
        RawPeer quiet;
        ASSERT_TRUE(quiet.Connect("127.0.0.143", kRelay));
        // ConnectionCount includes connections that have not sent an echo, while AcceptedMap lists
        // announced clients. Leaving the block closes the peer, and its place has to be freed
        // without an entry to find it by.
        ASSERT_TRUE(WaitFor([&] { return relay->ConnectionCount() == 1; }));
    }
    EXPECT_TRUE(WaitFor([&] { return relay->ConnectionCount() == 0; }));
}

// Once a header makes no sense, the start of the next packet is unknown, so the relay closes the
// connection instead of searching for it. B stays connected throughout to show that nothing is
// forwarded.
TEST_F(ListenerTest, AStreamOutOfStepIsClosed) {
    const std::vector<std::vector<uint8_t>> bad = {
        Packet(kPacketPackData, 0, 1, 1, kA, kB, kPackDataSize),
        Packet(kPacketPackData, 1025, 1, 1, kA, kB, kPackDataSize),
        Packet(kPacketPackRequest, 411, 0, 0, kA, kB, 411),
        Packet(kPacketEcho, 4, 0, 0, kA, 0, 4),
        Packet(4321, 0, 0, 0, kA, kB),
        Packet(kPacketForbidden, 0, 1, 0, kA, kB),  // no listener takes it
    };
    auto b = Announced("127.0.0.142", kB);
    for (const auto& packet : bad) {
        auto a = Announced("127.0.0.141", kA);
        ASSERT_TRUE(a->Send(packet));
        EXPECT_TRUE(a->Closed()) << "code " << TransferHeader::Unpack(packet)->code;
        // A's entry has to be gone before the next round, or Announced would find the old entry
        // and return before the new echo is handled.
        EXPECT_TRUE(WaitFor([&] { return relay->AcceptedMap().count(kA) == 0; }));
        EXPECT_TRUE(b->Quiet(50)) << "something of the broken stream was passed on";
    }
    EXPECT_TRUE(WaitFor([&] { return relay->ConnectionCount() == 1; }));
}

TEST_F(ListenerTest, PacketsForTheListeningClientGoToItsTransfers) {
    auto a = Announced("127.0.0.141", kA);
    ASSERT_TRUE(a->Send(Request(kA, kRelayClient, 0x66)));
    ASSERT_TRUE(a->Send(Data(kA, kRelayClient, 5, 8, 0x77)));
    ASSERT_TRUE(WaitFor([&] { return sink.Packs() == 1 && sink.Requests() == 1; }));
    EXPECT_EQ(sink.requests[0], std::vector<uint8_t>(kPackRequestSize, 0x66));
    // The body on the wire has 1024 bytes; the sink gets the 5 that the length field states.
    EXPECT_EQ(sink.packs[0].data, std::vector<uint8_t>(5, 0x77));
    EXPECT_EQ(sink.packs[0].packNumber, 8u);
    EXPECT_EQ(sink.packs[0].sender, kA);
}

// ---------------------------------------------------------------- the outgoing side

struct Directory {
    std::string relayOf = kRelay;  // the relay chosen for every peer
    std::map<uint32_t, std::string> addresses;
};

// A client that does not listen and holds no accepted connections, so its peers have to be reached
// over outgoing ones. The directory is shared by pointer: a test can change the relay or an
// address after the manager is built.
TcpTransferLink ManagerLink(uint32_t self, std::shared_ptr<Directory> dir) {
    TcpTransferLink m;
    m.self = [self] { return self; };
    m.listening = [] { return false; };
    m.acceptedHolds = [](uint32_t) { return false; };
    m.ownAddress = [] { return std::string("127.0.0.1"); };
    m.onlineUser = [dir](uint32_t peer) -> std::optional<OnlineUser> {
        OnlineUser u;
        u.clientNumber = peer;
        u.address = dir->addresses.count(peer) ? dir->addresses[peer] : "127.0.0.9";
        return u;
    };
    m.isTransmitServer = [dir](const std::string& a) { return a == dir->relayOf; };
    m.randTransmitServer = [dir](uint32_t, bool) { return dir->relayOf; };
    m.serverHost = [] { return std::string("127.0.0.149"); };
    return m;
}

class ManagerTest : public ListenerTest {
protected:
    std::unique_ptr<CTcpTransfer> Manager(uint32_t self, FakeSink* s = nullptr) {
        auto m = std::make_unique<CTcpTransfer>(ManagerLink(self, dir));
        m->SetPacketSink(s);
        m->SetConnectInterval(100);
        return m;
    }
    PeerConnectRequest List(std::initializer_list<std::string> addresses) {
        PeerConnectRequest r;
        size_t i = 0;
        for (const auto& a : addresses) r.listeners[i++] = a;
        return r;
    }
    std::shared_ptr<Directory> dir = std::make_shared<Directory>();
};

TEST_F(ManagerTest, AnAskedPeerHasNoSocketAndDestroyingTheManagerSaysGoodbye) {
    auto a = Manager(kA);
    a->Connect(kB);  // B is no relay: A connects to B's relay and still has to ask B
    ASSERT_TRUE(WaitFor([&] { return relay->AcceptedMap().count(kA) == 1; }));
    // The peer stays in the asked state because no join from B comes back; GetUserSocket gives a
    // socket once the peer has joined.
    EXPECT_EQ(a->States(), (std::map<uint32_t, int>{{kB, CTcpTransfer::kStateAsked}}));
    EXPECT_EQ(a->GetUserSocket(kB), nullptr);
    EXPECT_EQ(a->Hosts(), std::vector<std::string>{kRelay});

    a.reset();  // says 1302 on its connection
    EXPECT_TRUE(WaitFor([&] { return relay->AcceptedMap().empty(); }));
    EXPECT_TRUE(WaitFor([&] { return relay->ConnectionCount() == 0; }));
}

TEST_F(ManagerTest, ConnectBackWithNoUsableListenerMakesNoConnection) {
    auto b = Manager(kB);
    b->ConnectBack(kA, PeerConnectRequest{});
    // Blank, not numeric, and with an octet above 255: none of the three leads to a connection or
    // leaves a peer state behind.
    b->ConnectBack(kA, List({"  ", "not-an-address", "127.0.0.300"}));
    EXPECT_TRUE(b->Hosts().empty());
    EXPECT_TRUE(b->States().empty());
    EXPECT_EQ(relay->ConnectionCount(), 0u);
}

TEST_F(ManagerTest, ConnectBackToAListenerAlreadyConnectedOnlyJoins) {
    auto a1 = Announced("127.0.0.141", kA);
    auto a2 = Announced("127.0.0.142", kC);
    auto b = Manager(kB);
    // The empty first slot is passed over and the second one used, so an empty slot does not end
    // the list.
    b->ConnectBack(kA, List({"", kRelay}));
    auto join = a1->ReceiveHeader();
    ASSERT_TRUE(join);
    EXPECT_EQ(join->code, kPacketJoin);
    EXPECT_EQ(join->sender, kB);
    EXPECT_EQ(join->addressee, kA);
    ASSERT_TRUE(WaitFor([&] { return relay->ConnectionCount() == 3; }));
    EXPECT_NE(b->GetUserSocket(kA), nullptr);

    b->ConnectBack(kC, List({kRelay}));
    join = a2->ReceiveHeader();
    ASSERT_TRUE(join);
    EXPECT_EQ(join->sender, kB);
    EXPECT_EQ(join->addressee, kC);
    // The host is already connected, so the second call sends its join to C over the same
    // connection.
    EXPECT_EQ(b->Hosts().size(), 1u);
    EXPECT_EQ(relay->ConnectionCount(), 3u) << "a second connection was made";
    // The reused connection has no joined state for C until C's join comes back.
    EXPECT_EQ(b->GetUserSocket(kC), nullptr);
}

TEST_F(ManagerTest, ConnectBackThroughTheRelayCarriesTransferPacketsBothWays) {
    FakeSink sinkA, sinkB;
    auto b = Manager(kB, &sinkB);
    // The server passes A's 1301 on to B.
    std::atomic<int> asked{0};
    TcpTransferLink la = ManagerLink(kA, dir);
    la.sendServerMsg = [&](const ServerMsgHeader& h, std::span<const uint8_t> payload) {
        EXPECT_EQ(h.code, MSG_CONNECT_BACK);
        EXPECT_EQ(h.sender, kA);
        EXPECT_EQ(h.receiver, kB);
        ++asked;
        // Plays the server and B in one step: B connects to the listener in A's list and joins A
        // there. The manager b is declared before a, so it still exists if a asks again while it
        // is being destroyed.
        b->ConnectBack(h.sender, *PeerConnectRequest::Unpack(payload));
        return SOCK_OK;
    };
    auto a = std::make_unique<CTcpTransfer>(la);
    a->SetPacketSink(&sinkA);
    a->SetConnectInterval(100);
    a->Start();
    a->Connect(kB);
    // A gets its socket for B when B's join arrives through the relay, so this one wait covers the
    // whole path: A asks, B connects back, B joins.
    ASSERT_TRUE(WaitFor([&] { return a->GetUserSocket(kB) != nullptr; }));
    EXPECT_GE(asked.load(), 1);
    auto toB = b->GetUserSocket(kA);
    ASSERT_NE(toB, nullptr);

    const auto request = Request(kA, kB, 0x42);
    ASSERT_EQ(a->GetUserSocket(kB)->SendData(request.data(), request.size()), SOCK_OK);
    const auto data = Data(kB, kA, 700, 12, 0x24);
    ASSERT_EQ(toB->SendData(data.data(), data.size()), SOCK_OK);
    ASSERT_TRUE(WaitFor([&] { return sinkB.Requests() == 1 && sinkA.Packs() == 1; }));
    EXPECT_EQ(sinkB.requests[0], std::vector<uint8_t>(kPackRequestSize, 0x42));
    EXPECT_EQ(sinkA.packs[0].length, 700u);
    EXPECT_EQ(sinkA.packs[0].data, std::vector<uint8_t>(700, 0x24));
    EXPECT_EQ(sinkA.packs[0].sender, kB);
    // Once joined, A stops asking.
    const int sent = asked.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(asked.load(), sent);
}

// The manager's connection to a scripted listener.
class OutgoingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.Listen(kListener));
        dir->relayOf = kListener;
        manager = std::make_unique<CTcpTransfer>(ManagerLink(kA, dir));
        manager->SetPacketSink(&sink);
        PeerConnectRequest list;
        list.listeners[0] = kListener;
        std::thread connect([&] { manager->ConnectBack(kB, list); });
        const int fd = listener.Accept();
        // The thread is joined before the assertion on fd: ASSERT returns from SetUp, and
        // destroying a thread that is still joinable ends the program.
        connect.join();
        ASSERT_GT(fd, 0);
        far.Adopt(fd);
        // The echo has to come before the join, because a listener does not forward packets for a
        // connection that has not announced itself.
        auto echo = far.ReceiveHeader();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->code, kPacketEcho);
        EXPECT_EQ(echo->sender, kA);
        auto join = far.ReceiveHeader();
        ASSERT_TRUE(join);
        EXPECT_EQ(join->code, kPacketJoin);
        ASSERT_NE(manager->GetUserSocket(kB), nullptr);
    }

    RawListener listener;
    RawPeer far;
    FakeSink sink;
    std::shared_ptr<Directory> dir = std::make_shared<Directory>();
    // Declared last and so destroyed first, while the sink and the far end it may still use exist.
    std::unique_ptr<CTcpTransfer> manager;
};

TEST_F(OutgoingTest, TakesOnlyWhatIsAddressedToItAndStaysInStep) {
    std::vector<uint8_t> stream = Data(kB, kC, 1024, 1, 0x10);  // not for A
    // Of the six packets in the stream, the first two are for C and are read and discarded, the
    // goodbye of B changes nothing, and the forbidden notice is taken although its addressee is 0.
    // The two for A come last, so they reach the sink whole only if the earlier ones were consumed
    // to the byte.
    for (const auto& p : {Request(kB, kC, 0x20), Packet(kPacketLeaving, 0, 0, 0, kB, 0),
                          Packet(kPacketForbidden, 0, 55, 0, 0, 0), Request(kB, kA, 0x30),
                          Data(kB, kA, 3, 2, 0x40)})
        stream.insert(stream.end(), p.begin(), p.end());
    ASSERT_TRUE(far.Send(stream));
    ASSERT_TRUE(WaitFor([&] { return sink.Packs() == 1 && sink.Requests() == 1; }));
    EXPECT_EQ(sink.requests[0], std::vector<uint8_t>(kPackRequestSize, 0x30));
    EXPECT_EQ(sink.packs[0].packNumber, 2u);
    EXPECT_EQ(sink.packs[0].data, std::vector<uint8_t>(3, 0x40));
    ASSERT_TRUE(WaitFor([&] { return sink.Forbidden() == 1; }));
    EXPECT_EQ(sink.forbidden[0], 55u);
    EXPECT_NE(manager->GetUserSocket(kB), nullptr);
}

TEST_F(OutgoingTest, AStreamOutOfStepEndsTheConnectionAndItsPeers) {
    // A length of 2000 is above the 1024 a pack can hold, so the stream can no longer be followed.
    // Peer B was joined over this connection and loses its state with it.
    ASSERT_TRUE(far.Send(Packet(kPacketPackData, 2000, 1, 1, kB, kA, kPackDataSize)));
    EXPECT_TRUE(far.Closed());
    EXPECT_TRUE(WaitFor([&] { return manager->Hosts().empty(); }));
    EXPECT_EQ(manager->GetUserSocket(kB), nullptr);
    EXPECT_TRUE(manager->States().empty());
    EXPECT_EQ(sink.Packs(), 0u);
}

TEST_F(OutgoingTest, AnUnknownCodeEndsTheConnection) {
    ASSERT_TRUE(far.Send(Packet(1500, 0, 0, 0, kB, kA)));
    EXPECT_TRUE(far.Closed());
    EXPECT_TRUE(WaitFor([&] { return manager->Hosts().empty(); }));
}

TEST_F(OutgoingTest, DestroyingTheManagerSaysGoodbyeOnEveryConnection) {
    manager.reset();
    auto bye = far.ReceiveHeader();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->code, kPacketLeaving);
    EXPECT_EQ(bye->sender, kA);
    EXPECT_TRUE(far.Closed());
}

// ---------------------------------------------------------------- the senders' use

TEST(TcpPeerLinksTest, KindOneAtAListenerUsesTheAcceptedConnectionOtherKindsTheOutgoingOne) {
    AcceptedConnectionsLink al;
    al.self = [] { return kRelayClient; };
    al.bindAddress = kRelay;
    TcpPeerLinks links(ManagerLink(kRelayClient, std::make_shared<Directory>()), al);
    const auto packet = Data(kRelayClient, kA, 8, 1, 0x55);
    // Returns false and does not keep the packet: A later receives just the one sent after its
    // echo.
    EXPECT_FALSE(links.SendTransferPacket(kA, kRouteTcpListener, packet)) << "nothing to send on";
    links.StartTransmitServer();
    ASSERT_TRUE(links.Listening());

    RawPeer a;
    ASSERT_TRUE(a.Connect("127.0.0.141", kRelay));
    ASSERT_TRUE(a.Send(Echo(kA)));
    ASSERT_TRUE(WaitFor([&] { return links.Accepted().Holds(kA); }));
    EXPECT_TRUE(links.SendTransferPacket(kA, kRouteTcpListener, packet));
    EXPECT_EQ(a.Receive(kTransferDatagramSize), packet);
    // Kind 3 goes only over an outgoing connection, and there is none.
    EXPECT_FALSE(links.SendTransferPacket(kA, kRouteConnectBack, packet));
    EXPECT_TRUE(a.Quiet(100));
}

}  // namespace
