// Relays: UDP registration, the relay role and list, connect-back against the real server binary.
// Every test owns one loopback address (the number passed to TestAddress); keep them distinct
// across tests/server, tests run in parallel.
#include <gtest/gtest.h>

#include "protocol/TransferRecords.h"
#include "tests/server/ServerHarness.h"

namespace {

TEST(ServerRelays, UdpRegistrationRelayGrantForwardingAndConnectBack) {
    TestServer server(TestAddress(8), kTestConfig);
    std::string addr = server.address();
    TestClient a(server, 800001), b(server, 800002);
    RegisterAndLogin(a, "a");
    ASSERT_TRUE(EnterRoom(a, 101));
    ASSERT_TRUE(EnterRoom(b, 101));
    TestUdpClient ua(addr, 800001), ub(addr, 800002);

    // Before its UDP is known, a relay offer is not granted under the auto policy.
    a.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, addr, 800001));
    EXPECT_TRUE(a.Quiet(MSG_RELAY_OFFER));

    ua.EchoAll(addr);
    ASSERT_TRUE(a.Wait(MSG_UDP_CONFIRMED));
    auto details = b.Wait(MSG_USER_DETAILS);
    ASSERT_TRUE(details);
    auto rec = OnlineUser::Unpack(details->payload);
    EXPECT_EQ(rec->clientNumber, 800001u);
    EXPECT_EQ(rec->address, addr);
    for (int k = 1; k <= kSocketKindCount; ++k) EXPECT_EQ(rec->Port(k), ua.Port(k)) << k;
    ub.EchoAll(addr);
    ASSERT_TRUE(b.Wait(MSG_UDP_CONFIRMED));

    // A datagram to the server's room video port, addressed to b, reaches b's room video in.
    MediaHeader video;
    video.code = 1081;
    video.length = 4;
    video.sender = 800001;
    video.addressee = 800002;
    const auto header = video.Packed();
    std::vector<uint8_t> d(header.begin(), header.end());
    d.insert(d.end(), {1, 2, 3, 4});
    ua.SendFrom(1, addr, kRelayPortRoomVideo, d);
    auto relayed = ub.Receive(2);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(*relayed, d);

    // 1008 marks the client unreachable in the records handed out.
    b.Send(TestClient::Header(MSG_UDP_BLOCKED, 800002));
    bool markedBlocked = false;
    while (auto m = a.Wait(MSG_USER_DETAILS, 1000)) {
        auto u = OnlineUser::Unpack(m->payload);
        if (u->clientNumber == 800002 && u->udpBlocked) markedBlocked = true;
    }
    EXPECT_TRUE(markedBlocked);

    // Relay grant: registered, public address equal to the reported local one.
    a.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, "10.1.2.3", 800001));
    EXPECT_TRUE(a.Quiet(MSG_RELAY_OFFER));
    a.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, addr, 800001));
    auto grant = a.Wait(MSG_RELAY_OFFER);
    ASSERT_TRUE(grant);
    EXPECT_NE(grant->h.arg1, 0);
    b.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, addr, 800002));  // UDP blocked: no
    EXPECT_TRUE(b.Quiet(MSG_RELAY_OFFER));
    a.Send(TestClient::Header(MSG_RELAY_STATUS, 800001));
    auto appeared = b.Wait(MSG_RELAY_STATUS);
    ASSERT_TRUE(appeared);
    EXPECT_EQ(appeared->h.text, addr);
    b.Send(TestClient::Header(MSG_RELAY_LIST));
    auto relays = UnpackRelayList(b.Wait(MSG_RELAY_LIST)->payload);
    EXPECT_EQ((*relays)[0], addr);
    EXPECT_EQ((*relays)[1], "");

    // Connect-back request passed to the named peer, with the asker's number.
    PeerConnectRequest pc;
    pc.listeners[0] = addr;
    b.Send(TestClient::Header(MSG_CONNECT_BACK, 0, 0, {}, 800002, 800001), pc.Packed());
    auto back = a.Wait(MSG_CONNECT_BACK);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->h.sender, 800002u);
    EXPECT_EQ(PeerConnectRequest::Unpack(back->payload)->listeners[0], addr);

    // The relay's disconnect removes it for everyone.
    a.Send(TestClient::Header(MSG_LEAVE, 800001));
    auto removed = b.Wait(MSG_RELAY_GONE);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->h.text, addr);
}

TEST(ServerRelays, IgnoredUdpSourceIsNeverConfirmed) {
    std::string addr = TestAddress(9);
    std::string config = R"({"ignore_udp_from": [")" + addr + R"("], "relay_policy": "always"})";
    TestServer server(addr, config);
    TestClient a(server, 900001);
    TestUdpClient ua(addr, 900001);
    ua.EchoAll(addr);
    EXPECT_TRUE(a.Quiet(MSG_UDP_CONFIRMED, 800));
    // "always" grants even so.
    a.Send(TestClient::Header(MSG_RELAY_OFFER, 0, 0, "1.2.3.4", 900001));
    EXPECT_TRUE(a.Wait(MSG_RELAY_OFFER));
    // An empty catalogue still answers the requests the client waits for.
    for (uint16_t code : {MSG_ROOM_LIST, MSG_ROOM_CATALOG}) {
        a.Send(TestClient::Header(code));
        EXPECT_TRUE(a.Wait(code)) << code;
    }
}

}  // namespace
