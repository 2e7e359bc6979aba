// What keeps one client or one address from stalling or misleading the others: the message
// rate, the greeting deadline, failed-login back-off, registrations per address, details sent
// once per change, password work off the event thread in each session's order, summarised
// log lines; and against the real binary, UDP registration only from the session's host and
// idle connections that cannot crowd out an honest session.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "server/LogSummary.h"
#include "tests/server/CoreHarness.h"
#include "tests/server/ServerHarness.h"

namespace {

using std::chrono::seconds;

// A link from an address of the test's choice.
struct AddressedLink : FakeLink {
    explicit AddressedLink(std::string a = "127.0.0.1") : address(std::move(a)) {}
    std::string address;
    std::string RemoteAddress() const override { return address; }
    size_t Count(uint16_t code) const {
        return std::count_if(sent.begin(), sent.end(), [&](const std::vector<uint8_t>& m) {
            return ServerMsgHeader::Unpack(m)->code == code;
        });
    }
    std::vector<uint16_t> Codes() const {
        std::vector<uint16_t> out;
        for (auto& m : sent) out.push_back(ServerMsgHeader::Unpack(m)->code);
        return out;
    }
};

struct Limits : CoreFixture {
    std::string ExtraConfig() const override {
        return R"(,"message_rate":10,"message_burst":20,"flood_close_drops":50,)"
               R"("greeting_seconds":5,"registrations_per_address_per_hour":3,"admins":{"10000":7})";
    }
    std::deque<AddressedLink> links;
    uint64_t Greeted(uint32_t cn, const std::string& address = "127.0.0.1") {
        AddressedLink& l = links.emplace_back(address);
        uint64_t id = core->Connect(&l, t0);
        core->Receive(id, Header(MSG_GREETING, static_cast<int32_t>(cn)), {}, t0);
        return id;
    }
    AddressedLink& LinkOf(size_t i) { return links[i]; }
    void SendRegister(uint64_t id, uint32_t cn, const char* password = "pw") {
        UserInfo u;
        u.nickname = "n";
        u.password = password;
        core->Receive(id, Header(MSG_REGISTER, cn), u.Packed(), now);
    }
    // Registers a user on the session; its id, or 0 when refused.
    int Register(uint64_t id, uint32_t cn, AddressedLink& l, const char* password = "pw") {
        size_t before = l.sent.size();
        SendRegister(id, cn, password);
        if (l.sent.size() == before) return -1;
        auto h = ServerMsgHeader::Unpack(l.sent.back());
        return h->code == MSG_REGISTER ? h->arg1 : 0;
    }
    // The text of the answer to a login (empty when it was accepted).
    std::optional<std::string> Login(uint64_t id, uint32_t cn, AddressedLink& l, int user,
                                     const char* password) {
        size_t before = l.sent.size();
        core->Receive(id, Header(MSG_LOGIN, cn, user, password), {}, now);
        if (l.sent.size() == before) return std::nullopt;
        auto h = ServerMsgHeader::Unpack(l.sent[before]);
        if (h->code == MSG_LOGIN) return std::string();
        return h->code == MSG_LOGIN_REFUSED ? std::optional(h->text) : std::nullopt;
    }
    ServerCore::Clock::time_point now = t0;
};

TEST_F(Limits, MessagesBeyondTheRateAreDroppedAndAFloodingSessionIsClosed) {
    uint64_t a = Greeted(1), b = Greeted(2);
    AddressedLink &la = LinkOf(0), &lb = LinkOf(1);
    // The greeting took one token of the burst of 20.
    for (int i = 0; i < 25; ++i) core->Receive(a, Header(MSG_ROOM_LIST), {}, t0);
    EXPECT_EQ(la.Count(MSG_ROOM_LIST), 19u);
    // Half a second refills five.
    for (int i = 0; i < 10; ++i) core->Receive(a, Header(MSG_ROOM_LIST), {}, t0 + std::chrono::milliseconds(500));
    EXPECT_EQ(la.Count(MSG_ROOM_LIST), 24u);
    EXPECT_FALSE(la.closed);
    // The other session is not touched by a's rate.
    core->Receive(b, Header(MSG_ROOM_LIST), {}, t0);
    EXPECT_EQ(lb.Count(MSG_ROOM_LIST), 1u);
    // Fifty drops within ten seconds close the session; the drops are one line and a count.
    for (int i = 0; i < 40; ++i) core->Receive(a, Header(MSG_ROOM_LIST), {}, t0 + std::chrono::milliseconds(500));
    EXPECT_TRUE(la.closed);
    EXPECT_FALSE(lb.closed);
    auto dropLines = std::count_if(logLines.begin(), logLines.end(), [](const std::string& l) {
        return l.find("over the rate of 10") != std::string::npos;
    });
    EXPECT_EQ(dropLines, 1);
    core->Tick(t0 + seconds(12));
    ASSERT_FALSE(logLines.empty());
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
        return l.starts_with("49 more like this in 10 s, the last: dropped 1041");
    }));
}

TEST_F(Limits, AConnectionThatDoesNotGreetIsClosedAfterItsDeadline) {
    AddressedLink silent, greeted;
    uint64_t s = core->Connect(&silent, t0);
    uint64_t g = core->Connect(&greeted, t0);
    core->Receive(g, Header(MSG_GREETING, 9), {}, t0);
    core->Receive(s, Header(MSG_ROOM_LIST), {}, t0 + seconds(2));  // not a greeting
    core->Tick(t0 + seconds(4));
    EXPECT_FALSE(silent.closed);
    core->Tick(t0 + seconds(6));
    EXPECT_TRUE(silent.closed);
    EXPECT_FALSE(greeted.closed);
    core->Disconnect(s, t0 + seconds(6));
    EXPECT_EQ(core->SessionCount(), 1u);
}

// Ten failures within two minutes lock the account, whatever addresses they came from, and
// the address they came from, for five minutes; others go on as before.
TEST_F(Limits, FailedLoginsLockTheAccountAndTheAddressForAWhile) {
    uint64_t owner = Greeted(1, "10.0.0.1");
    AddressedLink& lo = LinkOf(0);
    int user = Register(owner, 1, lo, "right");
    ASSERT_GT(user, 0);
    int other = Register(owner, 1, lo, "other");
    ASSERT_GT(other, 0);
    const std::string tooMany = GbkText("失败过多，请稍后再试");

    // Guesses from ten addresses, one each.
    for (int i = 0; i < 10; ++i) {
        uint64_t g = Greeted(100 + i, "10.0.1." + std::to_string(i));
        EXPECT_EQ(Login(g, 100 + i, links.back(), user, "guess"), GbkText("密码错误！")) << i;
    }
    uint64_t fresh = Greeted(200, "10.0.2.1");
    AddressedLink& lf = links.back();
    EXPECT_EQ(Login(fresh, 200, lf, user, "right"), tooMany);
    EXPECT_EQ(Login(fresh, 200, lf, other, "other"), std::string());  // another account: fine

    // Ten failures from one address, on accounts that do not exist, lock that address.
    uint64_t prober = Greeted(300, "10.0.3.1");
    AddressedLink& lp = links.back();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Login(prober, 300, lp, 20000 + i, "x"), GbkText("账号不存在！")) << i;
    EXPECT_EQ(Login(prober, 300, lp, other, "other"), tooMany);

    // After the lockout both work again.
    now = t0 + seconds(301);
    EXPECT_EQ(Login(fresh, 200, lf, user, "right"), std::string());
    EXPECT_EQ(Login(prober, 300, lp, other, "other"), std::string());
}

TEST_F(Limits, RegistrationsPerAddressAreBoundedWithinTheHour) {
    uint64_t a = Greeted(1, "10.0.0.1"), b = Greeted(2, "10.0.0.2");
    AddressedLink &la = LinkOf(0), &lb = LinkOf(1);
    for (int i = 0; i < 3; ++i) EXPECT_GT(Register(a, 1, la), 0) << i;
    EXPECT_EQ(Register(a, 1, la), 0);
    EXPECT_GT(Register(b, 2, lb), 0);
    now = t0 + std::chrono::minutes(61);
    EXPECT_GT(Register(a, 1, la), 0);
}

// Ports the UDP side learned, as the tests set them.
struct PortTable : UdpDirectory {
    std::map<uint32_t, ClientPorts> ports;
    const ClientPorts* Find(uint32_t cn) const override {
        auto it = ports.find(cn);
        return it == ports.end() ? nullptr : &it->second;
    }
    void Forget(uint32_t cn) override { ports.erase(cn); }
    void Set(uint32_t cn, const std::string& address, uint16_t firstPort) {
        ClientPorts& p = ports[cn];
        p.clientNumber = cn;
        p.address = asio::ip::make_address_v4(address);
        for (int k = 0; k < kSocketKindCount; ++k) p.ports[k] = static_cast<uint16_t>(firstPort + k);
    }
};

// A client echoes every second, maybe from new ports each time: its room hears each new set of
// details once and at most once a second; unchanged details are not sent again, nor are they
// on every transfer announcement.
TEST_F(Limits, DetailsGoOutOncePerChangeAndAtMostOnceASecond) {
    PortTable table;
    core->SetUdpDirectory(&table);
    uint64_t a = Greeted(1), b = Greeted(2), c = Greeted(3);
    AddressedLink &lb = LinkOf(1), &lc = LinkOf(2);
    for (auto [id, cn] : {std::pair{a, 1}, std::pair{b, 2}, std::pair{c, 3}}) {
        core->Receive(id, Header(MSG_ENTER_ROOM, cn, 7), {}, t0);
        core->Receive(id, Header(MSG_ROOM_ENTERED, cn, 7), {}, t0);
    }
    auto detailsOfA = [](const AddressedLink& l) {
        std::vector<uint16_t> firstPorts;
        for (auto& m : l.sent)
            if (ServerMsgHeader::Unpack(m)->code == MSG_USER_DETAILS) {
                auto u = OnlineUser::Unpack(std::span<const uint8_t>(m).subspan(40));
                if (u->clientNumber == 1) firstPorts.push_back(u->Port(1));
            }
        return firstPorts;
    };
    lb.sent.clear();
    table.Set(1, "127.0.0.1", 5000);
    for (int i = 0; i < 5; ++i) core->OnAllPortsHeard(1);
    EXPECT_EQ(detailsOfA(lb), (std::vector<uint16_t>{5000}));
    // New ports on every echo within the second: held back, then one 1055 with the latest.
    for (uint16_t p : {6000, 7000, 8000}) {
        table.Set(1, "127.0.0.1", p);
        core->OnAllPortsHeard(1);
    }
    EXPECT_EQ(detailsOfA(lb), (std::vector<uint16_t>{5000}));
    core->Tick(t0 + seconds(1));
    EXPECT_EQ(detailsOfA(lb), (std::vector<uint16_t>{5000, 8000}));
    EXPECT_EQ(detailsOfA(lc), (std::vector<uint16_t>{5000, 8000}));
    core->Tick(t0 + seconds(2));
    EXPECT_EQ(detailsOfA(lb).size(), 2u);

    // Transfer partners: the details come with the first announcement, not with every one.
    FriendOffer o;
    o.fileId = 77;
    o.fileName = "f.mpg";
    o.fileSize = 10;
    auto start = [&](uint64_t id, uint32_t cn) {
        o.clientNumber = cn;
        core->Receive(id, Header(MSG_START_TRANSFER, 0, 0, {}, cn), o.Packed(), t0 + seconds(2));
    };
    start(b, 2);
    lb.sent.clear();
    lc.sent.clear();
    start(c, 3);
    for (int i = 0; i < 5; ++i) start(c, 3);
    // Each hears the other's details with the first announcement only.
    EXPECT_EQ(lc.Count(MSG_USER_DETAILS), 1u);
    EXPECT_EQ(lb.Count(MSG_USER_DETAILS), 1u);
    EXPECT_EQ(lb.Count(MSG_START_TRANSFER), 6u);
    core->SetUdpDirectory(nullptr);
}

// A runner that keeps the work until the test lets it run, as a busy worker pool would.
struct HeldRunner : WorkRunner {
    std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs;
    void Run(std::function<void()> work, std::function<void()> done) override {
        jobs.emplace_back(std::move(work), std::move(done));
    }
    void RunAll() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job.first();
            job.second();
        }
    }
};

struct DeferredWork : Limits {
    HeldRunner runner;
    void SetUp() override {
        Limits::SetUp();
        core->SetWorkRunner(&runner);
    }
    void TearDown() override { core->SetWorkRunner(nullptr); }
};

TEST_F(DeferredWork, PasswordWorkRunsOffTheEventThreadAndAnswersKeepEachSessionsOrder) {
    uint64_t a = Greeted(1), b = Greeted(2);
    AddressedLink &la = LinkOf(0), &lb = LinkOf(1);
    SendRegister(a, 1);
    // While a's hashing waits, its next messages wait behind it; b is answered at once.
    core->Receive(a, Header(MSG_VERSIONS, 0, 0, {}, 1), {}, t0);
    core->Receive(a, Header(MSG_ROOM_LIST), {}, t0);
    core->Receive(b, Header(MSG_ROOM_LIST), {}, t0);
    EXPECT_TRUE(la.sent.empty());
    EXPECT_EQ(lb.Count(MSG_ROOM_LIST), 1u);
    ASSERT_EQ(runner.jobs.size(), 1u);
    runner.RunAll();
    EXPECT_EQ(la.Codes(), (std::vector<uint16_t>{MSG_REGISTER, MSG_VERSIONS, MSG_ROOM_LIST}));
    int user = ServerMsgHeader::Unpack(la.sent[0])->arg1;

    // A login whose session ends before the check is done answers nobody.
    core->Receive(b, Header(MSG_LOGIN, 2, user, "pw"), {}, t0);
    core->Disconnect(b, t0);
    runner.RunAll();
    EXPECT_FALSE(lb.Got(MSG_LOGIN));
    // A login, then its keep-alive before the check is done: both answered, in order.
    la.sent.clear();
    core->Receive(a, Header(MSG_LOGIN, 1, user, "pw"), {}, t0);
    core->Receive(a, Header(MSG_LOGIN, 1, user, "pw"), {}, t0);
    EXPECT_EQ(runner.jobs.size(), 1u);
    runner.RunAll();
    EXPECT_EQ(la.Count(MSG_LOGIN), 2u);
    EXPECT_TRUE(runner.jobs.empty());  // the keep-alive needed no hashing
}

// A room password takes effect at once for every later entry, also while its hash is still
// being made, and then from the hash.
TEST_F(DeferredWork, ANewRoomPasswordHoldsForEntriesBeforeAndAfterItsHashIsMade) {
    uint64_t admin = Greeted(1), guest = Greeted(2);
    AddressedLink &la = LinkOf(0), &lg = LinkOf(1);
    SendRegister(admin, 1);
    runner.RunAll();
    ASSERT_TRUE(la.Got(MSG_REGISTER));
    int user = ServerMsgHeader::Unpack(la.sent.back())->arg1;
    core->Receive(admin, Header(MSG_LOGIN, 1, user, "pw"), {}, t0);
    runner.RunAll();
    ASSERT_EQ(user, 10000);
    ASSERT_TRUE(la.Got(MSG_LOGIN));
    core->Receive(admin, Header(MSG_SET_ROOM_PASSWORD, 7, 0, "lock"), {}, t0);
    auto enter = [&](const char* password) {
        lg.sent.clear();
        core->Receive(guest, Header(MSG_ENTER_ROOM, 2, 7, password), {}, t0);
        runner.RunAll();
        auto answer = lg.Last(MSG_ENTER_ROOM);
        return lg.Got(MSG_ENTER_ROOM) && !answer.empty();
    };
    ASSERT_EQ(runner.jobs.size(), 1u);  // the hash is not made yet
    EXPECT_FALSE(enter("wrong"));
    EXPECT_TRUE(enter("lock"));
    EXPECT_FALSE(enter("wrong"));  // the first RunAll made the hash
    EXPECT_TRUE(enter("lock"));
    // Cleared: anyone enters, before and after.
    core->Receive(admin, Header(MSG_SET_ROOM_PASSWORD, 7, 0, ""), {}, t0);
    EXPECT_TRUE(enter("anything"));
    EXPECT_TRUE(enter(""));
}

TEST_F(Limits, AnEchoRegistersOnlyFromTheHostOfItsSession) {
    Greeted(5, "10.0.0.5");
    EXPECT_TRUE(core->AcceptsEcho(5, asio::ip::make_address_v4("10.0.0.5")));
    EXPECT_FALSE(core->AcceptsEcho(5, asio::ip::make_address_v4("10.0.0.6")));
    EXPECT_FALSE(core->AcceptsEcho(6, asio::ip::make_address_v4("10.0.0.5")));
}

TEST(LogSummaryTest, AlikeLinesAreCountedAndSummarisedOncePerInterval) {
    std::vector<std::string> out;
    LogSummary log([&](std::string_view l) { out.emplace_back(l); }, seconds(10));
    auto t = LogSummary::Clock::now();
    log.Write("dropped 1083 from client 5: too long", t);
    for (int i = 0; i < 1000; ++i)
        log.Write("dropped 1083 from client " + std::to_string(i) + ": too long", t + seconds(1));
    log.Write("dropped a greeting from 1.2.3.4", t + seconds(2));  // another kind
    EXPECT_EQ(out, (std::vector<std::string>{"dropped 1083 from client 5: too long",
                                             "dropped a greeting from 1.2.3.4"}));
    log.Flush(t + seconds(9));
    EXPECT_EQ(out.size(), 2u);
    log.Flush(t + seconds(10));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], "1000 more like this in 10 s, the last: dropped 1083 from client 999: too long");
    // The next one of the kind starts a new interval and is written at once.
    log.Write("dropped 1083 from client 7: too long", t + seconds(11));
    EXPECT_EQ(out.size(), 4u);
}

// ---------------------------------------------------------------- against the real binary

TEST(ServerLimits, AHostWithoutTheSessionCannotTakeOverAClientsUdpRegistration) {
    TestServer server(TestAddress(40), kTestConfig);
    const std::string addr = server.address(), attackerAddr = "127.0.35.1";
    TestClient victim(server, 400001), member(server, 400002);
    ASSERT_TRUE(EnterRoom(victim, 101));
    ASSERT_TRUE(EnterRoom(member, 101));
    // Fourteen echoes naming the victim from a host that has no session of that number.
    member.Drain();
    TestUdpClient attacker(attackerAddr, 400001);
    attacker.EchoAll(addr);
    EXPECT_TRUE(victim.Quiet(MSG_UDP_CONFIRMED, 800));
    EXPECT_TRUE(member.Quiet(MSG_USER_DETAILS, 200));
    // The victim's own echoes register it, with its own address and ports.
    TestUdpClient own(addr, 400001);
    own.EchoAll(addr);
    ASSERT_TRUE(victim.Wait(MSG_UDP_CONFIRMED));
    auto details = member.Wait(MSG_USER_DETAILS);
    ASSERT_TRUE(details);
    auto rec = OnlineUser::Unpack(details->payload);
    EXPECT_EQ(rec->address, addr);
    EXPECT_EQ(rec->Port(1), own.Port(1));
    // The attacker's echoes now change nothing, and nothing relayed to the victim reaches it.
    attacker.EchoAll(addr);
    EXPECT_TRUE(member.Quiet(MSG_USER_DETAILS, 500));
    TestUdpClient sender(addr, 400002);
    sender.EchoAll(addr);
    ASSERT_TRUE(member.Wait(MSG_UDP_CONFIRMED));
    MediaHeader video;
    video.code = 1081;
    video.sender = 400002;
    video.addressee = 400001;
    auto d = video.Packed();
    sender.SendFrom(1, addr, kRelayPortRoomVideo, d);
    EXPECT_TRUE(own.Receive(2));
    EXPECT_FALSE(attacker.Receive(2, 300));
}

// Connections that never greet, some claiming a whole 64 KiB payload, are held cheaply and
// closed at their deadline, while an honest session is answered as usual; one address opens
// only so many.
TEST(ServerLimits, IdleConnectionsAreClosedAtTheirDeadlineAndDoNotCrowdOutOthers) {
    const std::string config = R"({"greeting_seconds": 2, "max_connections_per_address": 100,
        "rooms": [{"id": 101, "name": "r"}]})";
    TestServer server(TestAddress(41), config);
    const std::string addr = server.address();
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local = SockAddr("127.0.36." + std::to_string(1 + i / 100), 0);
        bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in a = SockAddr(addr, kServerTcpPort);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
        if (i % 2) {
            // A header that claims 65535 payload bytes, and a few of them.
            auto h = MakeServerMsgHeader(MSG_GREETING, 1).Packed();
            h[2] = 0xFF;
            h[3] = 0xFF;
            ::send(s, h.data(), h.size(), MSG_NOSIGNAL);
            ::send(s, "abc", 3, MSG_NOSIGNAL);
        }
        idle.push_back(s);
    }
    // The 101st connection from one address is closed at once; other addresses are not.
    TestClient refused(addr, 0, "127.0.36.1");
    EXPECT_TRUE(refused.Closed(3000));

    TestClient honest(server, 410001);
    EXPECT_GT(RegisterAndLogin(honest, "honest"), 0);
    for (int i = 0; i < 5; ++i) {
        honest.Send(TestClient::Header(MSG_ROOM_LIST));
        EXPECT_TRUE(honest.Wait(MSG_ROOM_LIST)) << i;
    }
    // Every idle connection is closed by the server after its deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t closed = 0;
    for (int s : idle) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{s, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char b[64];
            if (recv(s, b, sizeof b, 0) <= 0) {
                ++closed;
                break;
            }
        }
        close(s);
    }
    EXPECT_EQ(closed, idle.size());
    // The honest session outlived them.
    honest.Send(TestClient::Header(MSG_ROOM_LIST));
    EXPECT_TRUE(honest.Wait(MSG_ROOM_LIST));
}

}  // namespace
