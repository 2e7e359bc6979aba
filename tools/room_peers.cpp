// Scripted room members for fan-out checks: many lightweight peers on one address, each with its
// own server session (a guest) and one UDP socket that stands for all fourteen of its sockets.
// They register their ports, enter a room, answer route probes and count the room video pieces
// and sound blocks they receive, by sender. They keep the room's member table and token holder
// from the server's messages and, like real members, take pieces and blocks only from the holder
// or from their parent in the stream's fan-out tree (video by 100, sound by kSoundFanOut), and
// pass each one on to their own children in it (at once: the peers stand for members, not for
// their send pause). Nothing is decoded, drawn or played. Every packet addressed to a peer is
// counted, by sender; `refused` counts those a real member would have dropped.
//
//   room_peers --server 127.0.0.1 --bind 127.0.0.60 --room 101 --numbers FIRST:COUNT [...]
//              [--seconds N] [--no-forward]
//
// Prints {"ready":N} once every peer is in the room, then runs until SIGTERM/SIGINT (or N
// seconds) and prints one JSON line per peer:
//   {"number":n,"position":k,"pieces":p,"duplicates":d,"frames":f,"blocks":b,
//    "block_duplicates":bd,"refused":r,
//    "forwarded_pieces":fp,"forwarded_blocks":fb,"first_frame":i,"last_frame":j,
//    "seconds":s,"senders":{"<client>":pieces,...},"block_senders":{...}}
// `frames` counts frames of which every piece arrived, `blocks` distinct sound sequences,
// `position` the place among the members other than the holder (from 1), `seconds` the time
// from the first to the last piece.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "client/media/SoundPackets.h"
#include "client/media/VideoPackets.h"
#include "protocol/ServerEndpoints.h"
#include "protocol/ServerMsg.h"
#include "protocol/PacketHeaders.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    bool forward = true;
};

// The room as the server tells it, shared by every peer of the process (they all hear the same
// messages; updates are idempotent).
struct Room {
    struct Member {
        sockaddr_in video{}, sound{};
    };
    std::map<uint32_t, Member> members;
    uint32_t holder = 0;
    uint64_t version = 0;  // bumped on every change, so peers recompute their block lazily

    void Enter(const OnlineUser& u) {
        if (u.clientNumber == 0) return;
        Member m;
        m.video = PortAddress(u, kRoomVideoInKind);
        m.sound = PortAddress(u, kRoomAudioInKind);
        members[u.clientNumber] = m;
        ++version;
    }
    void Leave(uint32_t client) {
        if (members.erase(client)) ++version;
    }
    void SetHolder(uint32_t client) {
        if (holder != client) ++version;
        holder = client;
    }
    std::vector<uint32_t> Numbers() const {
        std::vector<uint32_t> out;
        for (auto& [n, m] : members) out.push_back(n);
        return out;
    }

private:
    static constexpr int kRoomVideoInKind = 2, kRoomAudioInKind = 4;
    static sockaddr_in PortAddress(const OnlineUser& u, int kind) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(u.Port(kind)));
        inet_pton(AF_INET, u.address.c_str(), &a.sin_addr);
        return a;
    }
};

class Peer {
public:
    Peer(const Options& o, Room& room, uint32_t number, bool asksMembers)
        : o_(o), room_(room), number_(number), asksMembers_(asksMembers) {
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
            OnRoomMessage(*h, std::span<const uint8_t>(in_).subspan(used + kServerMsgHeaderSize,
                                                                    h->length));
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
            } else if (h->code == kCinemaVideoCode && h->addressee == number_) {
                // Counted whoever sent it (a wrong sender shows in `senders`); passed on only
                // when a real member would take it.
                CountPiece(*h);
                if (Accept(h->sender, false))
                    Forward(std::span<const uint8_t>(d, static_cast<size_t>(n)), false);
            } else if (h->code == kCinemaAudioCode && h->addressee == number_) {
                ++blockSenders_[h->sender];
                if (!blocks_.insert(h->value).second) ++blockDuplicates_;
                if (Accept(h->sender, true))
                    Forward(std::span<const uint8_t>(d, static_cast<size_t>(n)), true);
            }
        }
    }

    nlohmann::json Report() const {
        nlohmann::json senders = nlohmann::json::object();
        for (auto& [sender, count] : bySender_) senders[std::to_string(sender)] = count;
        nlohmann::json blockSenders = nlohmann::json::object();
        for (auto& [sender, count] : blockSenders_) blockSenders[std::to_string(sender)] = count;
        int frames = 0;
        for (auto& [id, f] : frames_)
            if (f.count > 0 && static_cast<int>(f.indexes.size()) == f.count) ++frames;
        const double seconds =
            pieces_ ? std::chrono::duration<double>(lastPiece_ - firstPiece_).count() : 0.0;
        return {{"number", number_},
                {"position", position_},
                {"pieces", pieces_},
                {"duplicates", duplicates_},
                {"frames", frames},
                {"blocks", blocks_.size()},
                {"block_duplicates", blockDuplicates_},
                {"refused", refused_},
                {"forwarded_pieces", forwardedPieces_},
                {"forwarded_blocks", forwardedBlocks_},
                {"first_frame", frames_.empty() ? 0u : frames_.begin()->first},
                {"last_frame", frames_.empty() ? 0u : frames_.rbegin()->first},
                {"seconds", seconds},
                {"senders", senders},
                {"block_senders", blockSenders}};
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
                // One peer asks who was there before; everyone hears who comes after.
                if (asksMembers_) Send(MakeServerMsgHeader(MSG_ROOM_USERS, self, o_.room));
                inRoom_ = true;
                return;
            default:
                return;  // the room's traffic is read and let go
        }
    }

    void OnRoomMessage(const ServerMsgHeader& h, std::span<const uint8_t> payload) {
        switch (h.code) {
            case MSG_ROOM_ENTERED:
                if (auto u = OnlineUser::Unpack(payload)) room_.Enter(*u);
                return;
            case MSG_ROOM_USERS:
                if (auto t = UserTriple::Unpack(payload))
                    for (const OnlineUser& u : t->users) room_.Enter(u);
                return;
            case MSG_LEAVE_ROOM:
                room_.Leave(static_cast<uint32_t>(h.arg1));
                return;
            case MSG_TOKEN_LIST:
                if (auto t = TokenList::Unpack(payload)) {
                    uint32_t holder = 0;
                    for (const TokenEntry& e : t->entries)
                        if (e.clientNumber != 0) {
                            holder = e.clientNumber;
                            break;
                        }
                    room_.SetHolder(holder);
                }
                return;
            default:
                return;
        }
    }

    // This peer's children and the one sender it takes each stream from, by the fan-out rule
    // of the real members: video by the hundred, sound down the narrower sound tree.
    void Refresh() {
        if (seenVersion_ == room_.version) return;
        seenVersion_ = room_.version;
        const std::vector<uint32_t> numbers = room_.Numbers();
        for (bool sound : {false, true}) {
            const size_t fanOut = sound ? kSoundFanOut : kFanOutBlock;
            Stream& s = streams_[sound];
            s.children = FanOutTargets(numbers, number_, room_.holder, fanOut);
            s.parent = FanOutParent(numbers, number_, room_.holder, fanOut);
        }
        position_ = 0;
        std::vector<uint32_t> others;
        for (uint32_t n : numbers)
            if (n != room_.holder) others.push_back(n);
        for (size_t i = 0; i < others.size(); ++i)
            if (others[i] == number_) position_ = static_cast<int>(i) + 1;
    }

    bool Accept(uint32_t sender, bool sound) {
        Refresh();
        if (room_.holder != 0 && (sender == room_.holder || sender == streams_[sound].parent))
            return true;
        ++refused_;
        return false;
    }

    void Forward(std::span<const uint8_t> packet, bool sound) {
        const std::vector<uint32_t>& children = streams_[sound].children;
        if (!o_.forward || children.empty()) return;
        std::vector<uint8_t> out(packet.begin(), packet.end());
        for (uint32_t target : children) {
            auto it = room_.members.find(target);
            if (it == room_.members.end()) continue;
            SetPacketPeers(out, number_, target);
            const sockaddr_in& to = sound ? it->second.sound : it->second.video;
            if (sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(out.size()))
                ++(sound ? forwardedBlocks_ : forwardedPieces_);
        }
    }

    void CountPiece(const MediaHeader& h) {
        const auto now = Clock::now();
        if (pieces_ == 0) firstPiece_ = now;
        lastPiece_ = now;
        ++pieces_;
        ++bySender_[h.sender];
        Frame& f = frames_[h.value];
        f.count = h.extra[0] >> 4;
        if (!f.indexes.insert(h.extra[0] & 0x0F).second) ++duplicates_;
    }

    const Options& o_;
    Room& room_;
    uint32_t number_;
    bool asksMembers_;
    int tcp_ = -1, udp_ = -1;
    std::vector<uint8_t> in_;
    bool confirmed_ = false, inRoom_ = false;
    Clock::time_point lastEchoes_{};
    uint64_t pieces_ = 0, duplicates_ = 0, blockDuplicates_ = 0;
    std::map<uint32_t, uint64_t> bySender_, blockSenders_;
    std::map<uint32_t, Frame> frames_;
    std::set<uint32_t> blocks_;
    uint64_t refused_ = 0, forwardedPieces_ = 0, forwardedBlocks_ = 0;
    Clock::time_point firstPiece_{}, lastPiece_{};
    uint64_t seenVersion_ = ~0ull;
    struct Stream {
        std::vector<uint32_t> children;
        uint32_t parent = 0;
    };
    Stream streams_[2];  // video, sound
    int position_ = 0;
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
        } else if (a == "--no-forward") {
            o.forward = false;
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
    Room room;
    std::vector<std::unique_ptr<Peer>> peers;
    for (auto [first, count] : o.ranges)
        for (uint32_t i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<Peer>(o, room, first + i, peers.empty()));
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
