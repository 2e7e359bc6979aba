// Load benchmark of tolvane-server: N scripted sessions on loopback register, log in, enter
// rooms of 100, keep alive and chat. Reports the forwarding latency (send to receipt of each
// copy), the copies received a second, the server's CPU seconds per 10,000 forwarded messages
// and its resident memory.
//
//   server_load_bench [--sessions 2000] [--room-size 100] [--seconds 20] [--chat-ms 2000]
//                     [--keepalive-s 30] [--threads 0] [--server-threads 0]
//                     [--address 127.0.44.1] [--server-log PATH]
//   server_load_bench --table [--sizes 1000,2000,5000,10000,15000,19000,20000] [--compare 1]
//                     [--compare-server PATH] [--splits 4:8,8:7] [--repeat 3] ...
//
// --threads: the benchmark's own client threads (0: half the cores, so that its reading does not
// queue behind the server's loops); --server-threads: the server's event loops (0: one per core).
// --splits LOOPS:THREADS,... puts a row for each split of the machine between the server's loops
// and the client threads side by side at each size (0 as either: that side's default), and
// --repeat N runs each row N times. A size beyond what the open-file limit of a process allows is
// reported as such instead of run. --table runs each size with --server-threads loops and, side by side, with
// --compare loops (0: no comparison), and prints one row per run. --server runs another server
// binary; --compare-server puts that binary's rows ("then") beside this one's instead of the
// --compare loops, for a before and after in one run.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ServerEndpoints.h"
#include "protocol/ServerMsg.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

struct Options {
    int sessions = 2000;
    int roomSize = 100;
    int seconds = 20;
    int chatMs = 2000;
    int keepAliveS = 30;
    int threads = 0;  // 0: half the cores
    int serverThreads = 0;  // 0: the server's default
    std::string address = "127.0.44.1";
    bool quiet = false;  // table rows only
    std::string serverLog = "/dev/null";
    std::string server = TOLVANE_SERVER_BINARY;
};

// What one run measured.
struct Result {
    int ready = 0, failed = 0;
    uint64_t chats = 0, delivered = 0;
    double expectedShare = 0;  // copies received of those the chats sent should give
    double copiesPerS = 0, p50Ms = 0, p99Ms = 0, cpuPer10k = 0, rssMb = 0;
};

// Counters of one client thread (touched by that thread only) and the shared progress.
struct Stats {
    std::vector<uint32_t> latencyUs;
    uint64_t chatsSent = 0, delivered = 0, keepAlives = 0;
};
std::atomic<int> g_ready{0}, g_failed{0};
std::atomic<bool> g_measuring{false};

Clock::time_point g_start;

long StatusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return 0;
}

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos || close + 2 > s.size()) return 0;  // the server is gone
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class BenchSession : public std::enable_shared_from_this<BenchSession> {
public:
    BenchSession(asio::io_context& io, const Options& o, Stats& st, int index)
        : io_(io),
          o_(o),
          st_(st),
          socket_(io),
          chat_(io),
          keep_(io),
          cn_(static_cast<uint32_t>(1000000 + index)),
          room_(1 + index / o.roomSize) {}

    void Start(const tcp::endpoint& server) {
        socket_.async_connect(server, [self = shared_from_this()](asio::error_code ec) {
            if (ec) return self->Fail("connect: " + ec.message());
            self->socket_.set_option(tcp::no_delay(true));
            self->socket_.non_blocking(true);
            self->Send(Header(MSG_GREETING, static_cast<int32_t>(self->cn_)));
            UserInfo u;
            u.nickname = "bench" + std::to_string(self->cn_);
            u.password = "pw";
            self->Send(Header(MSG_REGISTER, static_cast<int32_t>(self->cn_)), u.Packed());
            self->Read();
        });
    }

    void StartTraffic() {
        std::uniform_int_distribution<int> spread(0, o_.chatMs);
        std::mt19937 rng(cn_);
        ArmChat(std::chrono::milliseconds(spread(rng)));
        ArmKeepAlive();
    }
    void StopTraffic() {
        chat_.cancel();
        keep_.cancel();
    }

private:
    static ServerMsgHeader Header(uint16_t code, int32_t a1 = 0, int32_t a2 = 0,
                                  std::string text = {}, uint32_t s = 0, uint32_t r = 0) {
        return MakeServerMsgHeader(code, a1, a2, text, s, r);
    }
    void Fail(const std::string& why) {
        if (!failed_) {
            failed_ = true;
            if (++g_failed <= 5) std::cerr << "session " << cn_ << ": " << why << "\n";
        }
    }
    void Send(const ServerMsgHeader& h, std::span<const uint8_t> payload = {}) {
        queue_.push_back(BuildServerMsg(h, payload));
        if (queue_.size() == 1) WriteNext();
    }
    void WriteNext() {
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](asio::error_code ec, size_t) {
                              if (ec) return self->Fail("write: " + ec.message());
                              self->queue_.pop_front();
                              if (!self->queue_.empty()) self->WriteNext();
                          });
    }
    // Waits for input, then reads what is there into the thread's one buffer and cuts whole
    // messages out; only a message's unfinished part stays with the session. (A 64 KiB buffer of
    // each session's own, filled afresh for every read, cost the benchmark more than its reading.)
    // A copy's receipt is the time its read returned, so that the handling of the messages read
    // with it does not count as the server's latency.
    void Read() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](asio::error_code ec) {
            if (ec) return self->Fail("read: " + ec.message());
            self->Drain();
        });
    }
    void Drain() {
        static thread_local std::vector<uint8_t> chunk(65536);
        for (;;) {
            asio::error_code ec;
            const size_t n = socket_.read_some(asio::buffer(chunk), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return Read();
            if (ec) return Fail("read: " + ec.message());
            const int64_t readUs =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_start)
                    .count();
            // Whole messages straight from the chunk; only an unfinished one is kept.
            std::span<const uint8_t> in(chunk.data(), n);
            if (!in_.empty()) {
                in_.insert(in_.end(), in.begin(), in.end());
                in = in_;
            }
            size_t at = 0;
            while (in.size() - at >= kServerMsgHeaderSize) {
                const size_t len = in[at + 2] | in[at + 3] << 8;
                if (in.size() - at < kServerMsgHeaderSize + len) break;
                Handle(in.subspan(at, kServerMsgHeaderSize),
                       in.subspan(at + kServerMsgHeaderSize, len), readUs);
                if (failed_) return;
                at += kServerMsgHeaderSize + len;
            }
            if (in_.empty())
                in_.assign(in.begin() + static_cast<ptrdiff_t>(at), in.end());
            else
                in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
        }
    }
    void Handle(std::span<const uint8_t> head, std::span<const uint8_t> payload, int64_t readUs) {
        auto h = *ServerMsgHeader::Unpack(head);
        int32_t cn = static_cast<int32_t>(cn_);
        switch (h.code) {
            case MSG_REGISTER:
                userId_ = h.arg1;
                Send(Header(MSG_LOGIN, cn, userId_, "pw"));
                break;
            case MSG_REGISTER_REFUSED:
            case MSG_LOGIN_REFUSED:
                Fail("refused");
                break;
            case MSG_LOGIN:
                if (!loggedIn_) {
                    loggedIn_ = true;
                    Send(Header(MSG_ENTER_ROOM, cn, room_));
                }
                break;
            case MSG_ENTER_ROOM:
                if (payload.empty()) return Fail("room refused");
                Send(Header(MSG_ROOM_ENTERED, cn, room_));
                ++g_ready;
                break;
            case MSG_ROOM_CHAT: {
                // The sending time is the text of the line (at 13 of the record).
                constexpr size_t kTextAt = 13;
                if (!g_measuring || payload.size() <= kTextAt) break;
                const char* text = reinterpret_cast<const char*>(payload.data() + kTextAt);
                int64_t sent = 0;
                auto [end, err] = std::from_chars(text, text + (payload.size() - kTextAt), sent);
                if (err != std::errc()) break;
                st_.latencyUs.push_back(static_cast<uint32_t>(std::max<int64_t>(0, readUs - sent)));
                ++st_.delivered;
                break;
            }
            default:
                break;
        }
    }
    void ArmChat(Clock::duration after) {
        chat_.expires_after(after);
        chat_.async_wait([self = shared_from_this()](asio::error_code ec) {
            if (ec || self->failed_) return;
            FriendMessage m;
            m.value1 = static_cast<int32_t>(self->cn_);
            auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_start)
                           .count();
            m.text = std::to_string(now);
            self->Send(Header(MSG_ROOM_CHAT, self->room_, 0, {}, self->cn_, 0), m.Packed());
            ++self->st_.chatsSent;
            self->ArmChat(std::chrono::milliseconds(self->o_.chatMs));
        });
    }
    void ArmKeepAlive() {
        keep_.expires_after(std::chrono::seconds(o_.keepAliveS));
        keep_.async_wait([self = shared_from_this()](asio::error_code ec) {
            if (ec || self->failed_) return;
            self->Send(Header(MSG_LOGIN, static_cast<int32_t>(self->cn_), self->userId_, "pw"));
            ++self->st_.keepAlives;
            self->ArmKeepAlive();
        });
    }

    asio::io_context& io_;
    const Options& o_;
    Stats& st_;
    tcp::socket socket_;
    asio::steady_timer chat_, keep_;
    uint32_t cn_;
    int room_;
    int userId_ = 0;
    bool loggedIn_ = false, failed_ = false;
    std::vector<uint8_t> in_;  // an unfinished message
    std::deque<std::vector<uint8_t>> queue_;
};

// The client threads a value of --threads stands for.
int ClientThreads(int asked) {
    if (asked > 0) return asked;
    return std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 2);
}

uint32_t Percentile(std::vector<uint32_t>& v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
}


Result RunOnce(const Options& o) {
    g_ready = 0;
    g_failed = 0;
    g_measuring = false;
    Result res;
    int rooms = (o.sessions + o.roomSize - 1) / o.roomSize;
    std::string config = "/tmp/tolvane-bench-" + std::to_string(getpid()) + ".json";
    {
        std::ofstream c(config);
        // Every session comes from one address: lift the per-address bounds.
        c << "{\"max_connections_per_address\": 1000000, "
             "\"registrations_per_address_per_hour\": 1000000, \"rooms\": [";
        for (int i = 1; i <= rooms; ++i)
            c << (i > 1 ? "," : "") << "{\"id\": " << i << ", \"name\": \"bench" << i << "\"}";
        c << "]}";
    }
    const std::string serverThreads = std::to_string(o.serverThreads);  // 0: one per core
    pid_t pid = fork();
    if (pid == 0) {
        int null = open(o.serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 2);
        execl(o.server.c_str(), o.server.c_str(), "--address", o.address.c_str(),
              "--db", ":memory:", "--config", config.c_str(), "--fast-hash", "--threads",
              serverThreads.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    asio::io_context probeIo(1);
    tcp::endpoint server(asio::ip::make_address_v4(o.address), kServerTcpPort);
    for (int i = 0;; ++i) {
        tcp::socket probe(probeIo);
        asio::error_code ec;
        probe.connect(server, ec);
        if (!ec) break;
        if (i > 200) {
            std::cerr << "server did not start\n";
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            res.failed = o.sessions;
            return res;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The scripted clients run on several threads so that they are not what limits the figures.
    g_start = Clock::now();
    const int threads = std::max(1, std::min(ClientThreads(o.threads), o.sessions));
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<Stats> stats(static_cast<size_t>(threads));
    std::vector<std::vector<std::shared_ptr<BenchSession>>> sessions(static_cast<size_t>(threads));
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> guards;
    for (int t = 0; t < threads; ++t) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        guards.emplace_back(ios.back()->get_executor());
    }
    for (int i = 0; i < o.sessions; ++i) {
        size_t t = static_cast<size_t>(i % threads);
        sessions[t].push_back(std::make_shared<BenchSession>(*ios[t], o, stats[t], i));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { ios[static_cast<size_t>(t)]->run(); });

    // The sessions connect in waves, each once the last is in: a burst of all of them at once
    // overflows the listening socket's queue, which measures the kernel, not the server.
    constexpr int kWave = 1000;
    auto setupStart = Clock::now();
    for (int from = 0; from < o.sessions; from += kWave) {
        const int to = std::min(o.sessions, from + kWave);
        for (int i = from; i < to; ++i) {
            const size_t t = static_cast<size_t>(i % threads);
            asio::post(*ios[t], [s = sessions[t][static_cast<size_t>(i / threads)], server] {
                s->Start(server);
            });
        }
        while (g_ready + g_failed < to && Clock::now() - setupStart < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double setupS = std::chrono::duration<double>(Clock::now() - setupStart).count();
    if (!o.quiet)
        std::printf(
            "sessions ready: %d of %d (failed %d) in %.2f s; %d rooms of %d; %d client threads\n",
            g_ready.load(), o.sessions, g_failed.load(), setupS, rooms, o.roomSize, threads);

    double cpu0 = CpuSeconds(pid);
    g_measuring = true;
    auto each = [&](auto fn) {
        for (int t = 0; t < threads; ++t)
            asio::post(*ios[static_cast<size_t>(t)], [&, t, fn] {
                for (auto& s : sessions[static_cast<size_t>(t)]) fn(*s);
            });
    };
    auto trafficStart = Clock::now();
    each([](BenchSession& s) { s.StartTraffic(); });
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    each([](BenchSession& s) { s.StopTraffic(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // copies still on the way
    double cpu1 = CpuSeconds(pid);
    res.rssMb = static_cast<double>(StatusKb(pid, "VmRSS")) / 1024.0;
    double wall = std::chrono::duration<double>(Clock::now() - trafficStart).count();
    for (auto& g : guards) g.reset();
    for (auto& io : ios) io->stop();
    for (auto& w : workers) w.join();

    Stats all;
    for (Stats& s : stats) {
        all.latencyUs.insert(all.latencyUs.end(), s.latencyUs.begin(), s.latencyUs.end());
        all.chatsSent += s.chatsSent;
        all.delivered += s.delivered;
        all.keepAlives += s.keepAlives;
    }
    uint64_t delivered = all.delivered;
    uint32_t p50 = Percentile(all.latencyUs, 0.50), p99 = Percentile(all.latencyUs, 0.99);
    double cpuPer10k = delivered ? (cpu1 - cpu0) / (static_cast<double>(delivered) / 10000.0) : 0;
    res.ready = g_ready;
    res.failed = g_failed;
    res.chats = all.chatsSent;
    res.delivered = delivered;
    res.expectedShare = all.chatsSent ? static_cast<double>(delivered) /
                                            (static_cast<double>(all.chatsSent) * (o.roomSize - 1))
                                      : 0;
    res.copiesPerS = static_cast<double>(delivered) / wall;
    res.p50Ms = p50 / 1000.0;
    res.p99Ms = p99 / 1000.0;
    res.cpuPer10k = cpuPer10k;
    if (!o.quiet) {
        std::printf(
            "chat lines sent: %llu, forwarded copies received: %llu (%.0f/s, %.1f %% of the "
            "copies), keep-alives: %llu\n",
            static_cast<unsigned long long>(all.chatsSent),
            static_cast<unsigned long long>(delivered), res.copiesPerS,
            100.0 * res.expectedShare, static_cast<unsigned long long>(all.keepAlives));
        std::printf("forwarding latency: p50 %.3f ms, p99 %.3f ms\n", p50 / 1000.0, p99 / 1000.0);
        std::printf(
            "server CPU: %.2f s over %.1f s, %.4f CPU s per 10,000 forwarded messages; RSS %.0f "
            "MB\n",
            cpu1 - cpu0, wall, cpuPer10k, res.rssMb);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        std::fprintf(stderr, "the server ended during the run (status %d)\n", status);
        res.failed = std::max(res.failed, 1);
    } else {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    unlink(config.c_str());
    return res;
}

std::vector<int> Sizes(const std::string& list) {
    std::vector<int> sizes;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoi(item));
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool table = false;
    int compare = 1;
    std::string compareServer;
    std::string sizes = "1000,2000,5000,10000,15000,19000,20000";
    std::string splits;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--table") {
            table = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << a << " needs a value\n";
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--sessions")
            o.sessions = std::stoi(v);
        else if (a == "--room-size")
            o.roomSize = std::stoi(v);
        else if (a == "--seconds")
            o.seconds = std::stoi(v);
        else if (a == "--chat-ms")
            o.chatMs = std::stoi(v);
        else if (a == "--keepalive-s")
            o.keepAliveS = std::stoi(v);
        else if (a == "--address")
            o.address = v;
        else if (a == "--threads")
            o.threads = std::stoi(v);
        else if (a == "--server-threads")
            o.serverThreads = std::stoi(v);
        else if (a == "--server-log")
            o.serverLog = v;
        else if (a == "--server")
            o.server = v;
        else if (a == "--compare-server")
            compareServer = v;
        else if (a == "--sizes")
            sizes = v;
        else if (a == "--compare")
            compare = std::stoi(v);
        else if (a == "--splits")
            splits = v;
        else if (a == "--repeat")
            repeat = std::max(1, std::stoi(v));
        else {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        }
    }
    // A socket for each session and files to spare; beyond the hard limit where that may be.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    const rlim_t wanted = 1 << 16;
    rlimit more{wanted, wanted};
    if (r.rlim_max >= wanted || setrlimit(RLIMIT_NOFILE, &more) != 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }

    if (!table) return RunOnce(o).failed ? 1 : 0;

    // Each run on an address of its own, so that no connection of the last one is in the way.
    auto address = asio::ip::make_address_v4(o.address).to_uint();
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("rooms of %d, a chat line from each session every %d ms, %d s a run; %u cores, "
                "load average %.2f %.2f %.2f\n",
                o.roomSize, o.chatMs, o.seconds, std::thread::hardware_concurrency(), load[0],
                load[1], load[2]);
    std::printf("%-10s %7s %9s %8s %10s %10s %10s %9s %12s %8s\n", "loops", "clients", "sessions",
                "ready", "p50 ms", "p99 ms", "copies/s", "copies %", "CPU s/10k", "RSS MB");
    bool failed = false;
    // Each row: a label, the server binary, its loops and the benchmark's client threads.
    struct Variant {
        std::string label, server;
        int loops, clients;
    };
    auto loopsLabel = [](int loops) { return loops > 0 ? std::to_string(loops) : std::string("cores"); };
    std::vector<Variant> variants;
    if (!splits.empty()) {
        std::istringstream in(splits);
        for (std::string item; std::getline(in, item, ',');) {
            const auto colon = item.find(':');
            const int loops = std::stoi(item.substr(0, colon));
            const int clients = colon == std::string::npos ? o.threads : std::stoi(item.substr(colon + 1));
            variants.push_back({loopsLabel(loops), o.server, loops, clients});
        }
    } else {
        if (!compareServer.empty()) {
            variants.push_back(
                {"then " + loopsLabel(o.serverThreads), compareServer, o.serverThreads, o.threads});
        } else if (compare > 0) {
            variants.push_back({loopsLabel(compare), o.server, compare, o.threads});
        }
        variants.push_back({loopsLabel(o.serverThreads), o.server, o.serverThreads, o.threads});
    }
    // The server and the benchmark each hold a socket for every session, besides their own
    // files (the server's listeners, loops and database).
    getrlimit(RLIMIT_NOFILE, &r);
    constexpr rlim_t kSpareFiles = 400;
    for (int n : Sizes(sizes)) {
        if (r.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(n) + kSpareFiles > r.rlim_max) {
            std::printf("%-10s %7s %9d   not run: a process may open %llu files here\n", "-", "-", n,
                        static_cast<unsigned long long>(r.rlim_max));
            continue;
        }
        for (const Variant& v : variants) {
            for (int k = 0; k < repeat; ++k) {
                Options run = o;
                run.sessions = n;
                run.serverThreads = v.loops;
                run.threads = v.clients;
                run.server = v.server;
                run.quiet = true;
                run.address = asio::ip::address_v4(address++).to_string();
                Result res = RunOnce(run);
                failed = failed || res.failed;
                std::printf("%-10s %7d %9d %8d %10.2f %10.2f %10.0f %9.1f %12.4f %8.0f\n",
                            v.label.c_str(), ClientThreads(v.clients), n, res.ready, res.p50Ms,
                            res.p99Ms, res.copiesPerS, 100.0 * res.expectedShare, res.cpuPer10k,
                            res.rssMb);
                std::fflush(stdout);
            }
        }
    }
    getloadavg(load, 3);
    std::printf("load average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return failed ? 1 : 0;
}
