// Hostile datagrams: random bytes and every truncation of the common packets, on every client
// socket and every relay socket. Nothing crashes, and every loop still does its work after.
#include <gtest/gtest.h>

#include <random>

#include "tests/udp/UdpTestKit.h"

using namespace udptest;

namespace {

// Random datagrams of 0 to 1100 bytes, then every cut of an echo, a confirmation and a stop
// shorter than the form, then whole stop packets (from a stranger they end nothing).
std::vector<std::vector<uint8_t>> MakeHostile(uint32_t seed, HeaderForm form) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> d(rng() % 1101);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        // Some of them look like the common packets, with random fields behind the code.
        if (d.size() >= 2 && i % 3 == 0) {
            const uint16_t code = i % 2 ? kPacketEcho : kPacketRelayConfirm;
            d[0] = static_cast<uint8_t>(code);
            d[1] = static_cast<uint8_t>(code >> 8);
        }
        out.push_back(std::move(d));
    }
    const size_t header = HeaderSize(form);
    std::vector<std::vector<uint8_t>> whole;
    if (form == HeaderForm::Media) {
        auto e = MakeMediaEcho(77, 1);
        whole.emplace_back(e.begin(), e.end());
        auto c = MakeMediaRelayConfirm();
        whole.emplace_back(c.begin(), c.end());
    } else {
        auto e = MakeTransferEcho(77, 13);
        whole.emplace_back(e.begin(), e.end());
        auto c = MakeTransferRelayConfirm();
        whole.emplace_back(c.begin(), c.end());
    }
    auto s = MakeStopPacket();
    whole.emplace_back(s.begin(), s.end());
    for (const auto& w : whole)
        for (size_t n = 0; n < header && n < w.size(); ++n)
            out.emplace_back(w.begin(), w.begin() + n);
    std::vector<uint8_t> stop(s.begin(), s.end());
    stop.resize(header);
    out.push_back(stop);
    return out;
}

// The storm is sent without the send pause; the sockets under test pause as they always do.
struct HostileDatagrams : ::testing::Test {
    void SetUp() override { SetUdpSendPause(0); }
    void TearDown() override { SetUdpSendPause(5); }
};

TEST_F(HostileDatagrams, ClientSocketsSurviveAndKeepWorking) {
    TestClient c("127.0.0.120", 1200);
    ASSERT_TRUE(c.udp->BindSocket());
    Prober p;
    ASSERT_TRUE(p.Open("127.0.0.121"));
    for (int kind = 1; kind <= 14; ++kind)
        for (const auto& d : MakeHostile(kind, FormOfKind(kind)))
            p.Raw(d, "127.0.0.120", c.udp->Sockets().Port(kind));

    // After the storm user 77 appears; a real echo on each socket teaches its port.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard guard(c.tables.lock);
        c.tables.onlineUsers.clear();
        c.tables.onlineUsers[77].clientNumber = 77;
        c.tables.onlineUsers[77].address = "127.0.0.121";
    }
    for (int kind = 1; kind <= 14; ++kind) {
        EXPECT_TRUE(c.udp->Sockets().Socket(kind).Running()) << kind;
        p.SendEcho("127.0.0.120", c.udp->Sockets().Port(kind), 77, PartnerKind(kind),
                   FormOfKind(kind), 0);
    }
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard guard(c.tables.lock);
        const OnlineUser& u = c.tables.onlineUsers[77];
        for (int k = 1; k <= 14; ++k)
            if (u.Port(k) != p.LocalPort()) return false;
        return true;
    }));
}

TEST_F(HostileDatagrams, RelaySocketsSurviveAndStillRegister) {
    TransmitServerLink link{[](const ServerMsgHeader&) { return SOCK_OK; }, [] { return 0u; },
                            "127.0.0.122"};
    CTransmitServer relay(link);
    ASSERT_TRUE(relay.Start());
    Prober p;
    ASSERT_TRUE(p.Open("127.0.0.123"));
    for (uint16_t port : kRegistrationPorts)
        for (const auto& d : MakeHostile(port, FormOfKind(RelayKeyKindOfPort(port))))
            p.Raw(d, "127.0.0.122", port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    TestClient c("127.0.0.124", 1300);
    ASSERT_TRUE(c.udp->BindSocket());
    c.udp->AddTransmitServer("127.0.0.122");
    ASSERT_TRUE(WaitFor([&] {
        c.udp->Sockets().SendEchoSet("127.0.0.122", 1300);
        return c.udp->Relays().Confirmed() == std::vector<std::string>{"127.0.0.122"};
    }));
    EXPECT_TRUE(relay.IsComplete(1300));
}

}  // namespace
