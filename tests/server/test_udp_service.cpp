#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "server/UdpService.h"

// The service runs on 127.0.0.41; fake clients live on .42 and .43; .44 is ignored.
namespace {

constexpr const char* kServerAddr = "127.0.0.41";
constexpr const char* kClientAddrA = "127.0.0.42";
constexpr const char* kClientAddrB = "127.0.0.43";
constexpr const char* kIgnoredAddr = "127.0.0.44";

sockaddr_in MakeAddr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A plain datagram socket bound to ip:any port.
class TestSocket {
public:
    explicit TestSocket(const char* ip) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        auto a = MakeAddr(ip, 0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TestSocket() { close(fd_); }
    TestSocket(const TestSocket&) = delete;

    uint16_t port() const { return port_; }
    void SendTo(std::span<const uint8_t> data, const char* ip, uint16_t port) const {
        auto a = MakeAddr(ip, port);
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One waiting datagram, without blocking.
    std::optional<std::vector<uint8_t>> TryReceive() const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return std::nullopt;
        std::vector<uint8_t> buf(70000);
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Fourteen sockets of one fake client, index = socket kind.
struct FakeClient {
    FakeClient(const char* ip, uint32_t number) : ip(ip), number(number) {
        for (int k = 1; k <= kSocketKindCount; ++k)
            sockets.push_back(std::make_unique<TestSocket>(ip));
    }
    TestSocket& Socket(int kind) { return *sockets[static_cast<size_t>(kind - 1)]; }
    void SendEcho(int kind, uint32_t addressee = 0) {
        uint16_t port = FindSocketKind(kind)->serverPort;
        if (FormOfKind(kind) == HeaderForm::Media)
            Socket(kind).SendTo(MakeMediaEcho(number, kind, addressee), kServerAddr, port);
        else
            Socket(kind).SendTo(MakeTransferEcho(number, kind, addressee), kServerAddr, port);
    }
    void SendEchoSet() {
        for (int k = 1; k <= kSocketKindCount; ++k) SendEcho(k);
    }
    const char* ip;
    uint32_t number;
    std::vector<std::unique_ptr<TestSocket>> sockets;
};

struct Recorder : UdpRegistryListener {
    struct Heard {
        uint32_t client;
        int kind;
        asio::ip::udp::endpoint from;
    };
    void OnPortHeard(uint32_t c, int kind, const asio::ip::udp::endpoint& from) override {
        heard.push_back({c, kind, from});
        if (onPortHeard) onPortHeard(c);
    }
    void OnAllPortsHeard(uint32_t c) override {
        ++allHeard[c];
        if (onAllHeard) onAllHeard(c);
    }
    // Stand for the core reacting inside the calls.
    std::function<void(uint32_t)> onPortHeard, onAllHeard;
    std::vector<Heard> heard;
    std::map<uint32_t, int> allHeard;
};

// Each case runs with the sockets read on the service's own io_context and, as the server
// runs it, on a loop of their own that hands the datagrams over.
class UdpServiceTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        UdpServiceOptions o;
        o.address = kServerAddr;
        o.ignoreFrom = {kIgnoredAddr};
        o.log = [](std::string_view) {};
        if (GetParam()) {
            o.receiveOn = &loop;
            loopThread = std::thread([this] { loop.run(); });
        }
        std::string error;
        ASSERT_TRUE(service.Start(o, &error)) << error;
    }
    void TearDown() override {
        service.Stop();
        loopWork.reset();
        if (loopThread.joinable()) loopThread.join();
    }

    // Runs the service until `done` holds or about a second has passed.
    bool PumpUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
            if (done()) return true;
        }
        return false;
    }
    // Runs the service until it has read `n` more datagrams.
    bool PumpReceived(uint64_t n) {
        uint64_t target = service.counters().received + n;
        return PumpUntil([&] { return service.counters().received >= target; });
    }
    void Register(FakeClient& c) {
        c.SendEchoSet();
        ASSERT_TRUE(PumpReceived(kSocketKindCount));
        ASSERT_TRUE(service.Find(c.number) && service.Find(c.number)->IsComplete());
        Drain(c);
    }
    static void Drain(FakeClient& c) {
        for (auto& s : c.sockets)
            while (s->TryReceive()) {
            }
    }
    // What arrived at one socket, waiting for it while the service runs.
    std::optional<std::vector<uint8_t>> ReceiveAt(TestSocket& s) {
        std::optional<std::vector<uint8_t>> got;
        PumpUntil([&] { return (got = s.TryReceive()).has_value(); });
        return got;
    }

    // The receiving loop outlives the service's io_context, whose queued hand-overs hold its
    // sockets.
    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> loopWork{loop.get_executor()};
    std::thread loopThread;
    asio::io_context io;
    Recorder recorder;
    UdpService service{io, &recorder};
};

TEST_P(UdpServiceTest, EchoesRegisterAllFourteenPortsAndConfirmOnceComplete) {
    FakeClient a(kClientAddrA, 0x1234);
    a.SendEchoSet();
    ASSERT_TRUE(PumpReceived(kSocketKindCount));

    const ClientPorts* p = service.Find(a.number);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->AddressText(), kClientAddrA);
    for (int k = 1; k <= kSocketKindCount; ++k) EXPECT_EQ(p->Port(k), a.Socket(k).port()) << k;
    EXPECT_TRUE(p->IsComplete());
    ASSERT_EQ(recorder.heard.size(), 14u);
    for (const auto& h : recorder.heard) {
        EXPECT_EQ(h.client, a.number);
        EXPECT_EQ(h.from.port(), a.Socket(h.kind).port());
    }
    EXPECT_EQ(recorder.allHeard[a.number], 1);

    OnlineUser user;
    p->CopyTo(user);
    EXPECT_EQ(user.address, kClientAddrA);
    EXPECT_EQ(user.Port(13), a.Socket(13).port());

    // Only the echo that completed the entry was confirmed; its socket got a 1505 of its form.
    int confirmed = 0;
    for (int k = 1; k <= kSocketKindCount; ++k) {
        if (auto got = a.Socket(k).TryReceive()) {
            ++confirmed;
            EXPECT_EQ(k, kSocketKindCount);
            EXPECT_EQ(got->size(), HeaderSize(FormOfKind(k)));
            EXPECT_EQ(ReadPacketFields(*got, FormOfKind(k))->code, kPacketRelayConfirm);
        }
    }
    EXPECT_EQ(confirmed, 1);

    // Once complete, every echo is confirmed to its source, in the size of its form, and the
    // core hears no new ports (nothing changed) and no second "all heard" within the second.
    a.SendEchoSet();
    ASSERT_TRUE(PumpReceived(kSocketKindCount));
    for (int k = 1; k <= kSocketKindCount; ++k) {
        auto got = ReceiveAt(a.Socket(k));
        ASSERT_TRUE(got) << k;
        EXPECT_EQ(got->size(), HeaderSize(FormOfKind(k))) << k;
        EXPECT_EQ(ReadPacketFields(*got, FormOfKind(k))->code, kPacketRelayConfirm) << k;
    }
    EXPECT_EQ(recorder.heard.size(), 14u);
    EXPECT_EQ(recorder.allHeard[a.number], 1);
}

TEST_P(UdpServiceTest, NewAddressOrPortOfASocketReplacesTheOldOne) {
    FakeClient a(kClientAddrA, 77);
    Register(a);
    recorder.allHeard.clear();
    recorder.heard.clear();

    // The room sound in socket comes back from a new address (a new NAT mapping).
    TestSocket moved(kClientAddrB);
    moved.SendTo(MakeMediaEcho(a.number, 4), kServerAddr, FindSocketKind(4)->serverPort);
    ASSERT_TRUE(PumpReceived(1));
    const ClientPorts* p = service.Find(a.number);
    EXPECT_EQ(p->AddressText(), kClientAddrB);
    EXPECT_EQ(p->Port(4), moved.port());
    EXPECT_EQ(p->Port(3), a.Socket(3).port());
    ASSERT_EQ(recorder.heard.size(), 1u);
    EXPECT_EQ(recorder.heard[0].kind, 4);
    EXPECT_EQ(recorder.allHeard[a.number], 1);  // the core can refresh what it hands out
}

TEST_P(UdpServiceTest, EchoesFromIgnoredAddressesAreIgnored) {
    FakeClient blocked(kIgnoredAddr, 500);
    blocked.SendEchoSet();
    blocked.SendEchoSet();
    ASSERT_TRUE(PumpReceived(2 * kSocketKindCount));
    EXPECT_EQ(service.Find(blocked.number), nullptr);
    EXPECT_TRUE(recorder.heard.empty());
    EXPECT_TRUE(recorder.allHeard.empty());
    for (int k = 1; k <= kSocketKindCount; ++k) EXPECT_FALSE(blocked.Socket(k).TryReceive());
}

TEST_P(UdpServiceTest, ForgottenClientRegistersAfresh) {
    FakeClient a(kClientAddrA, 9);
    Register(a);
    service.Forget(a.number);
    EXPECT_EQ(service.Find(a.number), nullptr);
    a.SendEcho(1);
    ASSERT_TRUE(PumpReceived(1));
    ASSERT_NE(service.Find(a.number), nullptr);
    EXPECT_FALSE(service.Find(a.number)->IsComplete());
}

// The core may end a session (and forget its client) while it is being told about it.
TEST_P(UdpServiceTest, CoreMayForgetAClientFromItsCallbacks) {
    auto forget = [this](uint32_t c) { service.Forget(c); };
    FakeClient a(kClientAddrA, 31);
    // Forgotten on every port heard: no entry stays.
    recorder.onPortHeard = forget;
    a.SendEchoSet();
    ASSERT_TRUE(PumpReceived(kSocketKindCount));
    EXPECT_EQ(service.Find(a.number), nullptr);
    EXPECT_TRUE(recorder.allHeard.empty());

    // Forgotten once complete: told once, then gone; the next echo starts afresh.
    recorder.onPortHeard = nullptr;
    recorder.onAllHeard = forget;
    a.SendEchoSet();
    ASSERT_TRUE(PumpReceived(kSocketKindCount));
    EXPECT_EQ(recorder.allHeard[a.number], 1);
    EXPECT_EQ(service.Find(a.number), nullptr);
    a.SendEcho(1);
    ASSERT_TRUE(PumpReceived(1));
    EXPECT_NE(service.Find(a.number), nullptr);
}

// Data sent from an out socket to the relay port of its stream reaches the addressee's in
// socket whole and unchanged.
TEST_P(UdpServiceTest, RelayedDatagramsArriveCompleteAndUnchanged) {
    FakeClient a(kClientAddrA, 1001), b(kClientAddrB, 2002);
    Register(a);
    Register(b);

    struct Case {
        int outKind;
        size_t size;
    };
    const Case cases[] = {{1, 1048}, {3, 24 + 20},  {5, 1048},  {7, 300},
                          {9, 1048}, {11, 24 + 10}, {13, 1044}, {13, 20}};
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        std::vector<uint8_t> data(c.size);
        for (auto& byte : data) byte = static_cast<uint8_t>(rng());
        // A real header: some code other than echo, sender a, addressee b.
        if (FormOfKind(c.outKind) == HeaderForm::Media) {
            MediaHeader h;
            h.code = 1081;
            h.length = static_cast<uint16_t>(c.size - 24);
            h.value = 42;
            h.sender = a.number;
            h.addressee = b.number;
            h.Pack(data);
        } else {
            TransferHeader h;
            h.code = 1125;
            h.length = static_cast<uint16_t>(c.size - 20);
            h.sender = a.number;
            h.addressee = b.number;
            h.Pack(data);
        }
        a.Socket(c.outKind).SendTo(data, kServerAddr, FindSocketKind(c.outKind)->serverPort);
        auto got = ReceiveAt(b.Socket(c.outKind + 1));
        ASSERT_TRUE(got) << "kind " << c.outKind;
        EXPECT_EQ(*got, data) << "kind " << c.outKind;
    }
    for (int k = 1; k <= kSocketKindCount; ++k) EXPECT_FALSE(b.Socket(k).TryReceive()) << k;
}

TEST_P(UdpServiceTest, EchoNamingAnAddresseeIsPassedOnAndUnknownAddresseesAreDropped) {
    FakeClient a(kClientAddrA, 1001), b(kClientAddrB, 2002);
    Register(a);
    Register(b);

    // A route probe through the relay: a's voice out socket echoes with b as addressee.
    auto probe = MakeMediaEcho(a.number, 11, b.number);
    a.Socket(11).SendTo(probe, kServerAddr, FindSocketKind(11)->serverPort);
    auto got = ReceiveAt(b.Socket(12));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<uint8_t>(probe.begin(), probe.end()));
    Drain(a);  // its own confirmation

    // Data for a client that never registered goes nowhere.
    MediaHeader h;
    h.code = 1081;
    h.sender = a.number;
    h.addressee = 3003;
    uint64_t dropped = service.counters().dropped;
    a.Socket(1).SendTo(h.Packed(), kServerAddr, 8850);
    ASSERT_TRUE(PumpReceived(1));
    EXPECT_EQ(service.counters().dropped, dropped + 1);
    for (int k = 1; k <= kSocketKindCount; ++k) {
        EXPECT_FALSE(a.Socket(k).TryReceive()) << k;
        EXPECT_FALSE(b.Socket(k).TryReceive()) << k;
    }
}

// The relay passes on only what comes from the registered address of the sender it names:
// a forged sender, or a sender that never registered, reaches nobody.
TEST_P(UdpServiceTest, RelayedDatagramsOnlyFromTheSendersRegisteredAddress) {
    FakeClient a(kClientAddrA, 1001), b(kClientAddrB, 2002);
    Register(a);
    Register(b);
    TestSocket stranger("127.0.0.47");
    struct Case {
        const TestSocket* from;
        uint32_t sender;
        bool passes;
    };
    const Case cases[] = {
        {&stranger, a.number, false},       // another host naming a
        {&b.Socket(1), a.number, false},    // a registered client naming another
        {&stranger, 3003, false},           // a sender that never registered
        {&a.Socket(1), a.number, true},     // a itself
    };
    for (const Case& c : cases) {
        MediaHeader h;
        h.code = 1081;
        h.sender = c.sender;
        h.addressee = b.number;
        auto d = h.Packed();
        uint64_t forwarded = service.counters().forwarded;
        c.from->SendTo(d, kServerAddr, 8850);
        ASSERT_TRUE(PumpReceived(1));
        EXPECT_EQ(service.counters().forwarded, forwarded + (c.passes ? 1 : 0)) << c.sender;
        if (c.passes)
            EXPECT_TRUE(ReceiveAt(b.Socket(2))) << c.sender;
        else
            EXPECT_FALSE(b.Socket(2).TryReceive()) << c.sender;
    }
}

// Short, oversized and random datagrams on every port are dropped; the service goes on
// registering and relaying.
TEST_P(UdpServiceTest, HostileDatagramsOnEveryPortAreDroppedAndServiceGoesOn) {
    FakeClient a(kClientAddrA, 1001), b(kClientAddrB, 2002);
    Register(a);
    Register(b);

    TestSocket attacker(kClientAddrA);
    std::mt19937 rng(1);
    uint64_t sent = 0;
    for (uint16_t port : kServerUdpPorts) {
        // Every length below the header, each a truncated echo or relayed packet for b.
        std::array<uint8_t, 24> echo = MakeMediaEcho(b.number, 1, b.number);
        for (size_t n = 0; n < 24; ++n, ++sent)
            attacker.SendTo(std::span<const uint8_t>(echo.data(), n), kServerAddr, port);
        // Oversized, addressed to b.
        std::vector<uint8_t> big(4000, 0);
        MediaHeader h;
        h.code = 1081;
        h.addressee = b.number;
        h.Pack(big);
        attacker.SendTo(big, kServerAddr, port);
        ++sent;
        // A stop for b's transfer socket is never passed on.
        TransferHeader stop;
        stop.code = kPacketStop;
        stop.addressee = b.number;
        attacker.SendTo(stop.Packed(), kServerAddr, port);
        ++sent;
        // Random bytes of random lengths.
        for (int i = 0; i < 40; ++i, ++sent) {
            std::vector<uint8_t> junk(rng() % 1100);
            for (auto& byte : junk) byte = static_cast<uint8_t>(rng());
            attacker.SendTo(junk, kServerAddr, port);
        }
        ASSERT_TRUE(PumpReceived(24 + 1 + 1 + 40));
    }
    EXPECT_GE(service.counters().received, sent);
    // None of the short, oversized or stop packets reached b (random ones may hold a valid
    // header for no registered addressee, which is dropped too).
    for (int k = 1; k <= kSocketKindCount; ++k) EXPECT_FALSE(b.Socket(k).TryReceive()) << k;
    EXPECT_TRUE(service.Find(b.number)->IsComplete());
    EXPECT_EQ(service.Find(b.number)->AddressText(), kClientAddrB);

    std::vector<uint8_t> data(1048, 0x5A);
    MediaHeader h;
    h.code = 1081;
    h.sender = a.number;
    h.addressee = b.number;
    h.Pack(data);
    a.Socket(1).SendTo(data, kServerAddr, 8850);
    auto got = ReceiveAt(b.Socket(2));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
}

INSTANTIATE_TEST_SUITE_P(Reading, UdpServiceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnALoopOfItsOwn" : "OnTheServicesContext";
                         });

TEST(UdpServiceStart, RefusesBadAddressesAndBusyPorts) {
    asio::io_context io;
    Recorder r;
    UdpServiceOptions o;
    o.log = [](std::string_view) {};
    std::string error;

    o.address = "not-an-address";
    EXPECT_FALSE(UdpService(io, &r).Start(o, &error));
    EXPECT_FALSE(error.empty());

    o.address = "127.0.0.46";
    o.ignoreFrom = {"127.0.0.300"};
    EXPECT_FALSE(UdpService(io, &r).Start(o, &error));

    // One port taken: nothing stays bound, so a second attempt after freeing it succeeds.
    o.ignoreFrom.clear();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    auto taken = MakeAddr("127.0.0.46", 9850);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&taken), sizeof taken), 0);
    UdpService s(io, &r);
    EXPECT_FALSE(s.Start(o, &error));
    EXPECT_NE(error.find("9850"), std::string::npos);
    close(fd);
    EXPECT_TRUE(s.Start(o, &error)) << error;
}

}  // namespace
