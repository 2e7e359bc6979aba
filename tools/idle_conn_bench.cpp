// Idle-connection benchmark of tolvane-server: opens N connections that never greet (every
// other one sends a header claiming a 64 KiB payload and three bytes of it), spread over
// source addresses of 127.0.50.x so the per-address cap is not what stops them, then measures
// an honest session's round trips (room list request to answer) while they are held. Reports
// the server's resident memory before, while held and after they are gone, how many the server
// still held at the greeting deadline, and the round-trip times.
//
//   idle_conn_bench [--idle 9000] [--per-address 200] [--rounds 200] [--greeting-s 10]
//                   [--address 127.0.45.1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ServerEndpoints.h"
#include "protocol/ServerMsg.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Finds the VmRSS line of the process's status file; stol skips the blanks before the number and
// stops at the unit after it. Returns -1 when there is no such line, as for a process that has
// gone.
long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Each entry of the fd directory is one open descriptor. The error code overloads keep a vanished
// process from throwing; the count then ends where the error came, at 0 if the directory could not
// be opened.
int OpenFds(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Binds to the source address before connecting, so the server sees `from` as the peer; port 0
// lets the kernel pick the port. On Linux the whole 127 network is local, so these addresses need
// no setup. The caller owns the returned descriptor; -1 means failure.
int Connect(const std::string& server, const std::string& from) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in local = Addr(from, 0);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a = Addr(server, kServerTcpPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the benchmark.
bool SendAll(int s, const std::vector<uint8_t>& b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = ::send(s, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The timeout applies to each wait for more data, not to the whole read, so bytes that trickle in
// can stretch it. False on timeout, on error and when the peer closes early.
bool ReadExact(int s, uint8_t* out, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        ssize_t r = recv(s, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Reads messages until one of `code` arrives.
bool WaitFor(int s, uint16_t code, int ms = 10000) {
    for (;;) {
        uint8_t head[kServerMsgHeaderSize];
        if (!ReadExact(s, head, sizeof head, ms)) return false;
        auto h = ServerMsgHeader::Unpack(head);
        // The payload is read even for a message that is not wanted; otherwise the next header
        // would be taken from the middle of it.
        std::vector<uint8_t> payload(h->length);
        if (h->length && !ReadExact(s, payload.data(), payload.size(), ms)) return false;
        if (h->code == code) return true;
    }
}

// Takes a copy because it sorts. With 200 values and p = 0.99 the index is 198, the second
// largest; the cap keeps p = 1 from running past the end.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int idleCount = 9000, perAddress = 200, rounds = 200, greeting = 10;
    std::string address = "127.0.45.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--idle")
            idleCount = std::stoi(v);
        else if (a == "--per-address")
            perAddress = std::stoi(v);
        else if (a == "--rounds")
            rounds = std::stoi(v);
        else if (a == "--greeting-s")
            greeting = std::stoi(v);
        else if (a == "--address")
            address = v;
        else
            return std::fprintf(stderr, "unknown option %s\n", a.c_str()), 2;
    }
    // Done before the fork, so the server inherits the raised limit as well; it needs a descriptor
    // for each held connection just as this process does.
    if (rlimit r{}; getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;  // thousands of sockets
        setrlimit(RLIMIT_NOFILE, &r);
    }
    std::string config = "/tmp/tolvane-idle-bench-" + std::to_string(getpid()) + ".json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(config) << "{\"greeting_seconds\": " << greeting
                          << ", \"max_connections_per_address\": " << perAddress
                          << ", \"rooms\": [{\"id\": 1, \"name\": \"bench\"}]}";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(TOLVANE_SERVER_BINARY, TOLVANE_SERVER_BINARY, "--address", address.c_str(), "--db",
              ":memory:", "--config", config.c_str(), "--fast-hash", static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit skips the exit handlers and buffers copied from
        // the parent, which then gives up after its connection attempts.
        _exit(127);
    }
    int probe = -1;
    // 200 tries with 25 ms between them give the server about 5 s to start listening.
    for (int i = 0; i < 200 && probe < 0; ++i) {
        probe = Connect(address, address);
        if (probe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (probe < 0) {
        std::cerr << "server did not start\n";
        kill(pid, SIGTERM);
        return 1;
    }
    close(probe);
    // Gives the server time to drop the probe before its starting memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rssStart = RssKb(pid);

    // The honest session.
    int honest = Connect(address, address);
    int one = 1;
    // Without this, small requests could be held back to be merged, and the delay would show up in
    // the round trips.
    setsockopt(honest, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SendAll(honest, BuildServerMsg(MakeServerMsgHeader(MSG_GREETING, 777), {}));

    const auto openStart = Clock::now();
    std::vector<int> idle;
    auto claim = MakeServerMsgHeader(MSG_GREETING, 1).Packed();
    // Both length bytes at 0xFF claim a payload of 65535 bytes, of which only three are ever sent.
    claim[2] = 0xFF;
    claim[3] = 0xFF;
    const std::vector<uint8_t> claimed(claim.begin(), claim.end());
    int refused = 0;
    for (int i = 0; i < idleCount; ++i) {
        std::string from = "127.0.50." + std::to_string(1 + (i / perAddress) % 250);
        int s = Connect(address, from);
        if (s < 0) {
            ++refused;
            continue;
        }
        // Odd connections leave a message half sent; even ones send nothing at all.
        if (i % 2) {
            SendAll(s, claimed);
            SendAll(s, {'a', 'b', 'c'});
        }
        idle.push_back(s);
    }
    const double openS = std::chrono::duration<double>(Clock::now() - openStart).count();

    std::vector<double> rtt;
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        SendAll(honest, BuildServerMsg(MakeServerMsgHeader(MSG_ROOM_LIST), {}));
        if (!WaitFor(honest, MSG_ROOM_LIST)) {
            ++lost;
            continue;
        }
        rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    // Read while the idle sockets are still open on this side and before the wait for the
    // deadline.
    const long rssHeld = RssKb(pid);
    const int fdsHeld = OpenFds(pid);

    // After the greeting deadline the server has closed them all.
    std::this_thread::sleep_for(std::chrono::seconds(greeting + 2));
    int closedByServer = 0;
    for (int s : idle) {
        pollfd p{s, POLLIN, 0};
        char b[16];
        // A read of 0 bytes is an orderly close by the server. A socket with nothing to report,
        // with data or with an error is not counted.
        if (poll(&p, 1, 0) > 0 && recv(s, b, sizeof b, MSG_DONTWAIT) == 0) ++closedByServer;
        close(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rssAfter = RssKb(pid);
    const int fdsAfter = OpenFds(pid);
    // The honest session greeted and talked, so it is still open.
    SendAll(honest, BuildServerMsg(MakeServerMsgHeader(MSG_ROOM_LIST), {}));
    const bool honestAlive = WaitFor(honest, MSG_ROOM_LIST);
    close(honest);
    // The server's memory and descriptors had to be read before this, since its /proc entries go
    // away. waitpid reaps it, and only then is its config file removed.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(config.c_str());

    std::printf("idle connections opened: %zu of %d in %.2f s (refused at connect: %d)\n",
                idle.size(), idleCount, openS, refused);
    std::printf("server descriptors while held: %d; after: %d\n", fdsHeld, fdsAfter);
    std::printf("server RSS: start %ld KiB, while held %ld KiB, after %ld KiB\n", rssStart,
                rssHeld, rssAfter);
    std::printf("closed by the server after the %d s greeting deadline: %d of %zu\n", greeting,
                closedByServer, idle.size());
    // Lost rounds are not in rtt. With none answered, Percentile gives 0, and max_element is
    // skipped because it would return the end iterator.
    std::printf("honest round trips while held: %zu (lost %d): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                rtt.size(), lost, Percentile(rtt, 0.5), Percentile(rtt, 0.99),
                rtt.empty() ? 0.0 : *std::max_element(rtt.begin(), rtt.end()));
    std::printf("honest session still answered afterwards: %s\n", honestAlive ? "yes" : "no");
    return 0;
}
