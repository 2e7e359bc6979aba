// Transfer goodput against its pacing bound. Run by hand:
//   transfer_bench [seconds=12] [address=127.0.0.1] [default|fastest] [holders]
// One receiver downloads a file of random bytes from 1, 2 and 4 holders over the real UDP
// transfer sockets on loopback, at the default options (request interval 900 ms, UDP pause
// 5 ms) and at the fastest (100 ms, 1 ms). The receiver runs in a process of its own so that its
// CPU time can be measured. Per row: the goodput, the pacing bound (the lesser of what the
// requests ask per second and what the holders' send pauses allow), their ratio and the
// receiver's CPU time per megabyte. The file is sized to take about `seconds` at the bound.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/session/SessionTables.h"
#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferUdpLink.h"
#include "client/udp/UdpTransport.h"
#include "common/Gbk.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both sides must use this id: the offer the receiver downloads, the jobs the holders register and
// the records exchanged in Meet are tied together by it.
constexpr uint32_t kFileId = 4242;
constexpr uint32_t kReceiver = 1000;

// udpPauseMs is applied twice, as the udpUploadSpeed option and through SetUdpSendPause, and the
// bound is worked out from the same two numbers.
struct Setting {
    const char* name;
    int intervalMs;
    int udpPauseMs;
};

// One client: its tables, its UDP side and its transfer host.
struct Peer {
    // The order matters: the transport is built on the tables, the links on both, and the host on
    // the links. A failed bind ends the process with status 2 at once, without running
    // destructors.
    Peer(uint32_t self, const std::string& address, const Setting& s, const std::string& folder) {
        tables.clientNumber = self;
        udp = std::make_unique<UdpTransport>(tables, UdpServerLink{}, address);
        if (!udp->BindSocket()) {
            std::fprintf(stderr, "cannot bind the UDP sockets on %s\n", address.c_str());
            std::_Exit(2);
        }
        OptionData o;
        o.downloadSpeed = s.intervalMs;
        o.udpUploadSpeed = s.udpPauseMs;
        o.downloadFolder = folder;
        TransferHostLinks links;
        FillUdpTransferLinks(links, tables, *udp);
        links.options = [o] { return o; };
        links.profileFolder = folder;
        host = std::make_unique<TransferHost>(std::move(links));
        ConnectTransferPackets(*udp, *host);
    }
    // The host goes first, while the transport it was linked to still exists.
    ~Peer() {
        host.reset();
        udp->Shutdown();
    }
    // Describes this peer as others must see it. Socket kinds count from 1, so the loop includes
    // kSocketKindCount itself.
    OnlineUser Record(const std::string& address) {
        OnlineUser u;
        u.clientNumber = tables.clientNumber;
        u.address = address;
        for (int k = 1; k <= kSocketKindCount; ++k) u.SetPort(k, udp->Sockets().Port(k));
        return u;
    }
    // Makes the other side known in two steps, first as an online user and then as a party to the
    // file. The lock covers just the table insert and is released before the host is called.
    void Meet(const OnlineUser& other, float percentage) {
        {
            std::lock_guard g(tables.lock);
            tables.onlineUsers[other.clientNumber] = other;
        }
        TransferRecord r;
        r.fileId = kFileId;
        r.clientNumber = other.clientNumber;
        r.percentage = percentage;
        host->ProcessStartTransFile(r.Packed());
    }

    // Declared in order of dependence: members are destroyed in reverse, so the tables outlive the
    // transport and the host.
    SessionTables tables;
    std::unique_ptr<UdpTransport> udp;
    std::unique_ptr<TransferHost> host;
};

// A short write is treated as a failure and ends the process with status 3.
void WriteAll(int fd, const void* p, size_t n) {
    if (::write(fd, p, n) != static_cast<ssize_t>(n)) std::_Exit(3);
}
// Loops because a pipe may hand over a value in pieces. End of file also exits with status 3, so a
// process whose partner has died stops instead of waiting.
void ReadAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
        const ssize_t r = ::read(fd, b, n);
        if (r <= 0) std::_Exit(3);
        b += r;
        n -= static_cast<size_t>(r);
    }
}

// User plus system time of all threads of this process: 1.25 s and 0.5 s give 1.75. Holders in the
// same process would be counted too.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Crosses the pipe as raw bytes, so it must stay free of pointers and of members that own memory.
struct Result {
    double seconds = 0, cpuSeconds = 0;
    uint32_t ok = 0;
    uint64_t requests = 0, dropped = 0;
};

// The receiver's side, in the child process.
[[noreturn]] void Receive(int in, int out, const std::string& address, const Setting& s,
                          int holders, const std::string& folder, const std::string& source,
                          uint32_t size) {
    // The pause is set after the fork in each process, because a setting made in one does not
    // reach the other.
    SetUdpSendPause(s.udpPauseMs);
    Peer me(kReceiver, address, s, folder + "recv/");
    OnlineUser mine = me.Record(address);
    // The receiver's ports go out before any holder is read. The parent waits for them before it
    // builds its holders, so swapping the two steps would leave both processes waiting.
    WriteAll(out, &mine.ports, sizeof(mine.ports));
    for (int i = 0; i < holders; ++i) {
        OnlineUser h;
        ReadAll(in, &h.clientNumber, sizeof(h.clientNumber));
        ReadAll(in, &h.ports, sizeof(h.ports));
        h.address = address;
        me.Meet(h, 100.0f);
    }
    FriendOffer film;
    film.fileId = kFileId;
    film.fileName = "bench.bin";
    film.fileSize = size;
    // Measuring starts after all holders are known, which keeps socket setup and the exchange of
    // ports out of the figures.
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    auto down = me.host->Download(film);
    me.host->StartWorkers();
    // After 600 seconds the loop gives up, and the row then shows NO.
    const auto limit = t0 + std::chrono::seconds(600);
    // The last pack's arrival is seen within one poll (20 ms).
    while (!down.job->Complete() && Clock::now() < limit) {
        down.job->UpdatePercent();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Time and CPU are read before the workers stop and the files are compared, so neither step is
    // charged to the transfer.
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpuSeconds = CpuSeconds() - cpu0;
    me.host->StopWorkers();
    std::ifstream a(source, std::ios::binary), b(down.job->LocalPath(), std::ios::binary);
    const std::string x{std::istreambuf_iterator<char>(a), {}}, y{std::istreambuf_iterator<char>(b), {}};
    // Success needs a complete job and a byte-for-byte match with the source.
    r.ok = down.job->Complete() && x == y;
    r.requests = down.job->Counters().requestsSent.load();
    r.dropped = down.job->Counters().packsDropped.load();
    WriteAll(out, &r, sizeof(r));
    // Leaves without flushing stdio. The child inherited the parent's output buffer, and a normal
    // exit could print its pending text a second time.
    std::_Exit(0);
}

// The bound in packs per second.
double BoundPacks(const Setting& s, int holders) {
    // The request side counts 100 packs per request sleep. The send side, at a 5 ms pause, gives 1
    // * 1000 / 10 = 100 packs per second for one holder and 400 for four.
    const double asked = 100.0 * 1000.0 / TransferHost::RequestSleepMs(s.intervalMs, holders);
    const double sent = holders * 1000.0 / (2.0 * s.udpPauseMs);
    return std::min(asked, sent);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 12.0;
    const std::string address = argc > 2 ? argv[2] : "127.0.0.1";
    const std::vector<Setting> allSettings = {{"default", 900, 5}, {"fastest", 100, 1}};
    // A name that matches neither setting leaves the list empty, and then just the header is
    // printed.
    const std::string only = argc > 3 ? argv[3] : "";  // "default" or "fastest"
    std::vector<Setting> settings;
    for (const Setting& s : allSettings)
        if (only.empty() || only == s.name) settings.push_back(s);
    std::vector<int> holderCounts = {1, 2, 4};
    if (argc > 4) holderCounts = {std::atoi(argv[4])};
    // The process id keeps two runs apart. The trailing slash is needed because file names are
    // simply appended.
    const std::string root =
        (std::filesystem::temp_directory_path() / ("transfer_bench." + std::to_string(getpid())))
            .string() + "/";

    std::printf("%-8s %7s %9s %12s %11s %6s %10s %9s %5s\n", "options", "holders", "size MB",
                "goodput KB/s", "bound KB/s", "ratio", "CPU ms/MB", "dup packs", "ok");
    for (const Setting& s : settings) {
        for (int holders : holderCounts) {
            const double bound = BoundPacks(s, holders);
            // The cast cuts to whole packs before multiplying: 100 packs per second for 12 seconds
            // is 1200 packs, plus 123 bytes.
            const uint32_t size = static_cast<uint32_t>(bound * seconds) * kPackSize + 123;
            // Clears the previous round, so the receiver cannot find an earlier download.
            std::filesystem::remove_all(root);
            std::filesystem::create_directories(root + "recv/");
            const std::string source = root + "bench.bin";
            {
                std::vector<char> bytes(size);
                std::mt19937 rng(7);
                for (auto& c : bytes) c = static_cast<char>(rng());
                // The temporary stream closes at the end of this statement, so the file is
                // complete before the fork.
                std::ofstream(source, std::ios::binary).write(bytes.data(), bytes.size());
            }
            int toChild[2], toParent[2];
            if (pipe(toChild) || pipe(toParent)) return 3;
            // The child is forked before this process starts any thread.
            const pid_t child = fork();
            if (child == 0) {
                // Each process closes the ends it does not use. If a reader kept its own copy of
                // the write end, it would not see end of file when the other process dies.
                close(toChild[1]);
                close(toParent[0]);
                Receive(toChild[0], toParent[1], address, s, holders, root, source, size);
            }
            close(toChild[0]);
            close(toParent[1]);
            SetUdpSendPause(s.udpPauseMs);
            OnlineUser receiver;
            receiver.clientNumber = kReceiver;
            receiver.address = address;
            // Blocks until the child has bound its sockets.
            ReadAll(toParent[0], &receiver.ports, sizeof(receiver.ports));
            std::vector<std::unique_ptr<Peer>> peers;
            for (int i = 0; i < holders; ++i) {
                auto p = std::make_unique<Peer>(2000 + i, address, s, root);
                // The job is set up as a finished copy of the source and registered before Meet,
                // so the host holds it when the receiver's record arrives.
                auto job = std::make_shared<CTransFile>(*p->host, kFileId);
                job->SetFileName("bench.bin");
                job->SetWholeFile(true);
                job->SetFileSize(size);
                job->SetSaveFile(source);
                job->MarkWhole();
                p->host->RegisterJob(job);
                p->Meet(receiver, 0.0f);
                job->StartTrans(false);
                OnlineUser mine = p->Record(address);
                // Sent after StartTrans, so the receiver learns of a holder once its job has been
                // started. Number, then ports, is the order in which Receive reads them.
                WriteAll(toChild[1], &mine.clientNumber, sizeof(mine.clientNumber));
                WriteAll(toChild[1], &mine.ports, sizeof(mine.ports));
                peers.push_back(std::move(p));
            }
            Result r;
            // Waits for the whole download; the child is then reaped and its exit status ignored,
            // since a full Result has arrived.
            ReadAll(toParent[0], &r, sizeof(r));
            waitpid(child, nullptr, 0);
            // This round's holders are gone before the next round deletes their source file and
            // forks again.
            peers.clear();
            close(toChild[1]);
            close(toParent[0]);
            const double mb = size / 1048576.0;
            // KB here is 1024 bytes on both sides of the ratio.
            const double goodput = size / 1024.0 / r.seconds;
            const double boundKb = bound * kPackSize / 1024.0;
            std::printf("%-8s %7d %9.2f %12.1f %11.1f %6.3f %10.1f %9llu %5s\n", s.name, holders,
                        mb, goodput, boundKb, goodput / boundKb, r.cpuSeconds * 1000.0 / mb,
                        static_cast<unsigned long long>(r.dropped), r.ok ? "yes" : "NO");
            // Shows the row at once and empties the buffer before the next fork.
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(root);
    return 0;
}
