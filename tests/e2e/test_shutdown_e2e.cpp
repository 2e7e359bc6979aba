// Shutdown against a server address whose connections never complete.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

constexpr const char* kDeadHost = "127.0.0.200";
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
        sockaddr_in a = Address(kDeadHost, kServerPort);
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
    inet_pton(AF_INET, kDeadHost, &peer);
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
