// libFuzzer target: datagrams of any content on any of the sixteen ports of a running
// UdpService (on this process's own loopback address), with two clients registered so that
// forwarding paths are reached. Input: records of [port index][length, 2 bytes][bytes].
// Every input meets the same table, as every datagram meets the server's: the numbers an input
// registered are forgotten after it (their sessions ended), and clients 1 and 2 echo again when
// an input moved them. A small table bound keeps its full path within one input's reach.
// An input is at most kMaxDatagrams datagrams: the service keeps no state a longer run could
// reach, and without the bound the corpus fills with long runs of empty datagrams, rewarded
// only for their hit counts, until each input costs many times what a short one does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <span>

#include "server/UdpService.h"
#include "tests/fuzz/FuzzSockets.h"

namespace {

constexpr uint32_t kClients[] = {1, 2};
constexpr int kMaxDatagrams = 64;

// Datagrams sent before the service reads them: few enough that its receive buffers (the
// system's default size) never overflow, so that every one is read.
constexpr uint64_t kBatch = 32;

int BoundSocket(const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fuzz::HarnessFault("UDP socket");
    int big = 1 << 22;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

// Whether the datagram went out.
bool SendTo(int fd, std::span<const uint8_t> data, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, fuzz::OwnLoopbackAddress().c_str(), &a.sin_addr);
    return sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a),
                  sizeof a) >= 0;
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
    std::vector<int> clientSockets;  // kind k of client n at (n - 1) * 14 + k - 1
    ClientPorts registered[2];

    World() {
        UdpServiceOptions o;
        o.address = fuzz::OwnLoopbackAddress();
        o.log = [](std::string_view) {};
        o.maxClients = 16;
        std::string error;
        if (!service.Start(o, &error)) fuzz::HarnessFault(("service: " + error).c_str());
        sender = BoundSocket("127.0.0.51");
        for (uint32_t number : kClients)
            for (int k = 1; k <= kSocketKindCount; ++k)
                clientSockets.push_back(BoundSocket(number == 1 ? "127.0.0.52" : "127.0.0.53"));
        for (uint32_t number : kClients) Register(number);
    }

    // The client registers all fourteen sockets.
    void Register(uint32_t number) {
        service.Forget(number);
        for (int k = 1; k <= kSocketKindCount; ++k) {
            const int fd = clientSockets[(number - 1) * kSocketKindCount + (k - 1)];
            if (FormOfKind(k) == HeaderForm::Media)
                SendTo(fd, MakeMediaEcho(number, k), FindSocketKind(k)->serverPort);
            else
                SendTo(fd, MakeTransferEcho(number, k), FindSocketKind(k)->serverPort);
        }
        Pump(kSocketKindCount);
        const ClientPorts* c = service.Find(number);
        if (!c || !c->IsComplete()) fuzz::HarnessFault("registration");
        registered[number - 1] = *c;
    }

    // Back to the table every input starts from.
    void Restore(const std::set<uint32_t>& senders) {
        for (uint32_t number : senders)
            if (number != kClients[0] && number != kClients[1]) service.Forget(number);
        for (uint32_t number : kClients) {
            const ClientPorts* c = service.Find(number);
            const ClientPorts& want = registered[number - 1];
            if (!c || c->address != want.address || c->ports != want.ports) Register(number);
        }
    }

    // Runs the service's handlers as datagrams arrive until it has read `datagrams` more; a
    // datagram the system lost is given up on after a while.
    void Pump(uint64_t datagrams) {
        const uint64_t target = service.counters().received + datagrams;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (service.counters().received < target && std::chrono::steady_clock::now() < end) {
            if (io.stopped()) io.restart();
            io.run_one_for(std::chrono::milliseconds(5));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    std::span<const uint8_t> rest(data, size);
    uint64_t sent = 0;
    std::set<uint32_t> senders;
    for (int datagrams = 0; rest.size() >= 3 && datagrams < kMaxDatagrams; ++datagrams) {
        const uint16_t port = kServerUdpPorts[rest[0] % kServerUdpPorts.size()];
        size_t n = (rest[1] | rest[2] << 8) % 1200;
        rest = rest.subspan(3);
        n = std::min(n, rest.size());
        for (HeaderForm form : {HeaderForm::Media, HeaderForm::Transfer})
            if (auto f = ReadPacketFields(rest.first(n), form)) senders.insert(f->sender);
        if (SendTo(world.sender, rest.first(n), port) && ++sent == kBatch) {
            world.Pump(sent);
            sent = 0;
        }
        rest = rest.subspan(n);
    }
    world.Pump(sent);
    world.Restore(senders);
    for (int fd : world.clientSockets) Drain(fd);
    Drain(world.sender);
    return 0;
}
