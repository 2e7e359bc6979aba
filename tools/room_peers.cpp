// Scripted room members for fan-out checks: many lightweight peers on one address, each with its
// own server session (a guest) and one UDP socket that stands for all fourteen of its sockets.
// They register their ports, enter a room, answer route probes and count the room video pieces
// they receive, by sender. Nothing is decoded or drawn.
//
//   room_peers --server 127.0.0.1 --bind 127.0.0.60 --room 101 --numbers FIRST:COUNT [...]
//              [--seconds N]
//
// Prints {"ready":N} once every peer is in the room, then runs until SIGTERM/SIGINT (or N
// seconds) and prints one JSON line per peer:
//   {"number":n,"pieces":p,"duplicates":d,"frames":f,"senders":{"<client>":pieces,...}}
// `frames` counts frames of which every piece arrived.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "protocol/ServerEndpoints.h"
#include "protocol/ServerMsg.h"
#include "protocol/PacketHeaders.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kRoomVideoCode = 1081;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

sockaddr_in Address(const std::string& host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", host.c_str());
        std::exit(2);
    }
    return a;
}

struct Options {
    std::string server = "127.0.0.1", bind = "127.0.0.60";
    int room = 101;
    int seconds = 0;                                    // 0: until a signal
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // first, count
};

class Peer {
public:
    Peer(const Options& o, uint32_t number) : o_(o), number_(number) {
        tcp_ = socket(AF_INET, SOCK_STREAM, 0);
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local = Address(o.bind, 0);
        if (tcp_ < 0 || udp_ < 0 ||
            bind(tcp_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            Fail("socket");
        sockaddr_in server = Address(o.server, kServerTcpPort);
        if (connect(tcp_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            Fail("connect");
        int one = 1;
        setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(tcp_, F_SETFL, fcntl(tcp_, F_GETFL) | O_NONBLOCK);
        Send(MakeServerMsgHeader(MSG_GREETING, static_cast<int32_t>(number_)));
        Register();
    }
    ~Peer() {
        close(tcp_);
        close(udp_);
    }
    Peer(const Peer&) = delete;

    int TcpFd() const { return tcp_; }
    int UdpFd() const { return udp_; }
    bool InRoom() const { return inRoom_; }

    // Until the server confirms the ports, the echoes go again every second.
    void Tick(Clock::time_point now) {
        if (!confirmed_ && now - lastEchoes_ > std::chrono::seconds(1)) Register();
    }

    void ReadTcp() {
        uint8_t buffer[16384];
        for (;;) {
            ssize_t n = recv(tcp_, buffer, sizeof buffer, 0);
            if (n == 0) Fail("the server closed the session");
            if (n < 0) break;
            in_.insert(in_.end(), buffer, buffer + n);
        }
        size_t used = 0;
        while (in_.size() - used >= kServerMsgHeaderSize) {
            auto h = ServerMsgHeader::Unpack(std::span<const uint8_t>(in_).subspan(used));
            if (!h || in_.size() - used < kServerMsgHeaderSize + h->length) break;
            OnMessage(*h, h->length > 0);
            used += kServerMsgHeaderSize + h->length;
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(used));
    }

    void ReadUdp() {
        uint8_t d[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n =
                recvfrom(udp_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) return;
            auto h = MediaHeader::Unpack(std::span<const uint8_t>(d, static_cast<size_t>(n)));
            if (!h) continue;
            if (h->code == kPacketEcho && h->addressee == 0 && h->sender != 0) {
                // A route probe: answering keeps the prober's route to this peer direct.
                auto echo = MakeMediaEcho(number_, PartnerKind(static_cast<int>(h->value)));
                sendto(udp_, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       fromLength);
            } else if (h->code == kRoomVideoCode && h->addressee == number_) {
                CountPiece(*h);
            }
        }
    }

    nlohmann::json Report() const {
        nlohmann::json senders = nlohmann::json::object();
        for (auto& [sender, count] : bySender_) senders[std::to_string(sender)] = count;
        int frames = 0;
        for (auto& [id, f] : frames_)
            if (f.count > 0 && static_cast<int>(f.indexes.size()) == f.count) ++frames;
        return {{"number", number_},
                {"pieces", pieces_},
                {"duplicates", duplicates_},
                {"frames", frames},
                {"senders", senders}};
    }

private:
    struct Frame {
        int count = 0;
        std::set<int> indexes;
    };

    [[noreturn]] void Fail(const char* what) const {
        std::fprintf(stderr, "peer %u: %s: %s\n", number_, what, std::strerror(errno));
        std::exit(1);
    }

    void Send(const ServerMsgHeader& h) {
        std::vector<uint8_t> m = BuildServerMsg(h);
        size_t done = 0;
        // The session carries a few small requests; a full send buffer is only waited out.
        while (done < m.size()) {
            ssize_t n = ::send(tcp_, m.data() + done, m.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) Fail("send");
            if (n > 0) done += static_cast<size_t>(n);
        }
    }

    // One echo per socket kind, all from the one socket: every kind gets its port.
    void Register() {
        for (int k = 1; k <= kSocketKindCount; ++k) {
            sockaddr_in to = Address(o_.server, kRegistrationPortByKind[k]);
            if (FormOfKind(k) == HeaderForm::Media) {
                auto e = MakeMediaEcho(number_, k);
                sendto(udp_, e.data(), e.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            } else {
                auto e = MakeTransferEcho(number_, k);
                sendto(udp_, e.data(), e.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        }
        lastEchoes_ = Clock::now();
    }

    void OnMessage(const ServerMsgHeader& h, bool hasPayload) {
        const auto self = static_cast<int32_t>(number_);
        switch (h.code) {
            case MSG_UDP_CONFIRMED:
                if (confirmed_) return;
                confirmed_ = true;
                // The ports are known now, so the room's members get them with the entry.
                Send(MakeServerMsgHeader(MSG_ENTER_ROOM, self, o_.room));
                return;
            case MSG_ENTER_ROOM:
                if (!hasPayload) {
                    std::fprintf(stderr, "peer %u: room %d refused: %s\n", number_, o_.room,
                                 h.text.c_str());
                    std::exit(1);
                }
                Send(MakeServerMsgHeader(MSG_ROOM_ENTERED, self, o_.room));
                inRoom_ = true;
                return;
            default:
                return;  // the room's traffic is read and let go
        }
    }

    void CountPiece(const MediaHeader& h) {
        ++pieces_;
        ++bySender_[h.sender];
        Frame& f = frames_[h.value];
        f.count = h.extra[0] >> 4;
        if (!f.indexes.insert(h.extra[0] & 0x0F).second) ++duplicates_;
    }

    const Options& o_;
    uint32_t number_;
    int tcp_ = -1, udp_ = -1;
    std::vector<uint8_t> in_;
    bool confirmed_ = false, inRoom_ = false;
    Clock::time_point lastEchoes_{};
    uint64_t pieces_ = 0, duplicates_ = 0;
    std::map<uint32_t, uint64_t> bySender_;
    std::map<uint32_t, Frame> frames_;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--server") {
            o.server = value();
        } else if (a == "--bind") {
            o.bind = value();
        } else if (a == "--room") {
            o.room = std::stoi(value());
        } else if (a == "--seconds") {
            o.seconds = std::stoi(value());
        } else if (a == "--numbers") {
            std::string v = value();
            auto colon = v.find(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "--numbers takes FIRST:COUNT\n");
                std::exit(2);
            }
            o.ranges.emplace_back(std::stoul(v.substr(0, colon)), std::stoul(v.substr(colon + 1)));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            std::exit(2);
        }
    }
    if (o.ranges.empty()) {
        std::fprintf(stderr, "no --numbers given\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    int ep = epoll_create1(0);
    std::vector<std::unique_ptr<Peer>> peers;
    for (auto [first, count] : o.ranges)
        for (uint32_t i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<Peer>(o, first + i));
            const uint64_t index = peers.size() - 1;
            for (int fd : {peers.back()->TcpFd(), peers.back()->UdpFd()}) {
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.u64 = index << 1 | (fd == peers.back()->UdpFd() ? 1 : 0);
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            }
        }

    const auto start = Clock::now();
    bool ready = false;
    std::vector<epoll_event> events(512);
    while (!g_stop) {
        if (o.seconds > 0 && Clock::now() - start > std::chrono::seconds(o.seconds)) break;
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Peer& p = *peers[events[i].data.u64 >> 1];
            if (events[i].data.u64 & 1)
                p.ReadUdp();
            else
                p.ReadTcp();
        }
        const auto now = Clock::now();
        for (auto& p : peers) p->Tick(now);
        if (!ready) {
            ready = true;
            for (auto& p : peers) ready = ready && p->InRoom();
            if (ready) {
                std::printf("{\"ready\":%zu}\n", peers.size());
                std::fflush(stdout);
            }
        }
    }
    for (auto& p : peers) std::printf("%s\n", p->Report().dump().c_str());
    std::fflush(stdout);
    return 0;
}
