// Quitting ends within a few seconds: against a server address whose connections never
// complete, and with the relay role running.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/support/FakeScreenSaver.h"

using namespace e2e;

namespace {

const std::string kDeadHost = e2e::HostAddress(200);
constexpr uint16_t kServerPort = 8848;

sockaddr_in Address(const char* host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

// A listener that never accepts, with its accept queue filled by pending connects: the
// kernel drops further SYNs, so a connect to it hangs.
struct FullQueue {
    int listener = -1;
    std::vector<int> pending;

    bool Open() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = Address(kDeadHost.c_str(), kServerPort);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 0) != 0)
            return false;
        // Connect until one stays pending.
        for (int i = 0; i < 8; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            pending.push_back(fd);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) return true;
        }
        return false;
    }
    ~FullQueue() {
        for (int fd : pending) close(fd);
        if (listener >= 0) close(listener);
    }
};

// A connect from `from` to the dead address is in progress (SYN sent, no answer).
bool ConnectHanging(const std::string& from) {
    in_addr self{}, peer{};
    inet_pton(AF_INET, from.c_str(), &self);
    inet_pton(AF_INET, kDeadHost.c_str(), &peer);
    char want[64];
    snprintf(want, sizeof want, "%08X:", self.s_addr);
    char remote[64];
    snprintf(remote, sizeof remote, "%08X:%04X", peer.s_addr, kServerPort);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (local.rfind(want, 0) == 0 && rem == remote && state == "02") return true;
    }
    return false;
}

}  // namespace

TEST(ShutdownE2E, QuitEndsWithinBoundsWhileConnectHangs) {
    FullQueue dead;
    ASSERT_TRUE(dead.Open()) << "could not fill the accept queue of " << kDeadHost;

    Harness h;
    ClientOptions options;
    options.useServer = false;
    options.extraArgs = {"--server", kDeadHost};
    Client* c = h.StartClient(options);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(WaitFor([&] { return ConnectHanging(c->BindAddress()); }, Ms(20000)))
        << "the client never tried to connect\n" << c->Logs();

    auto start = std::chrono::steady_clock::now();
    bool ended = c->Quit(Ms(20000));
    auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(ended) << c->Logs();
    EXPECT_LT(took.count(), 10000) << c->Logs();
}

// The relay role runs its fourteen sockets and a member has registered with it; quit still
// ends within a few seconds.
TEST(ShutdownE2E, ARelayClientQuitsWithinSeconds) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    Harness h;
    // The server hears no UDP from the member, so it registers with the relay client.
    ASSERT_TRUE(h.StartServer(R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}],
  "relay_policy": "auto", "ignore_udp_from": [")" +
                              HostAddress(3) + R"("]
})"));
    ClientOptions ro;
    ro.host = 2;
    Client* relay = h.StartClient(ro);
    ASSERT_NE(relay, nullptr);
    ASSERT_TRUE(EnterAsGuest(relay)) << relay->Logs();
    ASSERT_TRUE(WaitFor([&] { return relay->State()["relay_role"] == 3; }, Ms(15000)))
        << relay->State();
    ClientOptions mo;
    mo.host = 3;
    Client* member = h.StartClient(mo);
    ASSERT_NE(member, nullptr);
    ASSERT_TRUE(EnterAsGuest(member)) << member->Logs();
    ASSERT_TRUE(
        WaitFor([&] { return member->State()["relay_confirmed"] == json::array({HostAddress(2)}); },
                Ms(30000)))
        << member->State();
    // Both in the room: the member's probes reach the relay client through its relay sockets.
    for (Client* c : {relay, member}) {
        ASSERT_TRUE(PickFirstRoom(c));
        ASSERT_TRUE(c->WaitForWindow("CCinemaDlg"));
    }
    // Busy when it quits: it holds the member's registration and the member probes its route.
    ASSERT_TRUE(WaitFor(
        [&] {
            return relay->State()["relay_registrations"].get<int>() >= 1 &&
                   !member->State()["routes"].empty();
        },
        Ms(30000)))
        << relay->State() << member->State();

    auto start = std::chrono::steady_clock::now();
    bool ended = relay->Quit(Ms(20000));
    auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(ended) << relay->Logs();
    EXPECT_LT(took.count(), 5000) << relay->Logs();
}

// The desktop's screen saver is held off once the client is in and let go when it quits.
TEST(ShutdownE2E, TheScreenSaverIsOffWhileTheClientRunsAndOnAgainAfter) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    PrivateBus bus;
    if (bus.Address().empty()) GTEST_SKIP() << "no dbus-daemon here";
    ASSERT_TRUE(bus.OfferScreenSaver());
    Harness h;
    ASSERT_TRUE(h.StartServer(R"({"groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}]})"));
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string kept = old ? old : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
    Client* c = h.StartClient();
    if (old)
        setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(bus.Service().Calls().empty()) << "held off before the client is in";
    ASSERT_TRUE(EnterAsGuest(c)) << c->Logs();
    const std::vector<std::string> held{"Inhibit Tolvane"};
    ASSERT_TRUE(WaitFor([&] { return bus.Service().Calls() == held; }, Ms(10000)))
        << bus.Service().Calls().size() << " calls";
    EXPECT_TRUE(c->Quit(Ms(15000))) << c->Logs();
    EXPECT_EQ(bus.Service().Calls(),
              (std::vector<std::string>{
                  "Inhibit Tolvane",
                  "UnInhibit " + std::to_string(FakeScreenSaverService::kCookie)}));
}
