// libFuzzer target: datagrams of any content on any of the sixteen ports of a running
// UdpService (127.0.0.50), with two clients registered so that forwarding paths are reached.
// Input: records of [port index][length, 2 bytes][bytes].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "server/UdpService.h"

namespace {

constexpr const char* kServerAddr = "127.0.0.50";

int BoundSocket(const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int big = 1 << 22;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

void SendTo(int fd, std::span<const uint8_t> data, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kServerAddr, &a.sin_addr);
    sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void Drain(int fd) {
    uint8_t buf[70000];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}

struct Listener : UdpRegistryListener {
    void OnAllPortsHeard(uint32_t) override {}
};

struct World {
    asio::io_context io;
    Listener listener;
    UdpService service{io, &listener};
    int sender = -1;
    std::vector<int> clientSockets;

    World() {
        UdpServiceOptions o;
        o.address = kServerAddr;
        o.log = [](std::string_view) {};
        if (!service.Start(o)) std::abort();
        sender = BoundSocket("127.0.0.51");
        // Clients 1 and 2 register all fourteen sockets.
        for (uint32_t number : {1u, 2u}) {
            for (int k = 1; k <= kSocketKindCount; ++k) {
                int fd = BoundSocket(number == 1 ? "127.0.0.52" : "127.0.0.53");
                clientSockets.push_back(fd);
                if (FormOfKind(k) == HeaderForm::Media)
                    SendTo(fd, MakeMediaEcho(number, k), FindSocketKind(k)->serverPort);
                else
                    SendTo(fd, MakeTransferEcho(number, k), FindSocketKind(k)->serverPort);
            }
        }
        Pump(2 * kSocketKindCount);
    }

    void Pump(uint64_t datagrams) {
        const uint64_t target = service.counters().received + datagrams;
        for (int i = 0; i < 10000 && service.counters().received < target; ++i) {
            io.poll();
            if (service.counters().received < target) usleep(10);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    std::span<const uint8_t> rest(data, size);
    uint64_t sent = 0;
    while (rest.size() >= 3) {
        const uint16_t port = kServerUdpPorts[rest[0] % kServerUdpPorts.size()];
        size_t n = (rest[1] | rest[2] << 8) % 1200;
        rest = rest.subspan(3);
        n = std::min(n, rest.size());
        SendTo(world.sender, rest.first(n), port);
        rest = rest.subspan(n);
        ++sent;
    }
    world.Pump(sent);
    for (int fd : world.clientSockets) Drain(fd);
    Drain(world.sender);
    return 0;
}
