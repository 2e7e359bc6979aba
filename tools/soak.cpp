// Soak run: the real server and ten headless clients in one room, for --minutes N (default 30).
// The members chat all the time; every minute the token passes to the next member, who plays a
// film to the room; two members keep leaving and coming back (one closes its room window and
// enters again, one quits its program and starts anew). At the start and at the end it prints
// the RSS, threads and open files of every process, and what was lost or logged as an error.
//
//   soak [--minutes N] [--clients N] [--net A.B.C] [--keep] [--trace]
//
// --trace prints, after every token pass, which threads and descriptors the first two members
// have gained since their start.
//
// Everything runs on A.B.C.1 (server) and A.B.C.10+ (clients), 127.0.9 by default. For a block
// 127.0.K it holds the lock file the end-to-end runs take for that block, so a test run beside
// it picks another block. The run ends with a verdict: no process grew beyond the allowance
// from its figures after the warm-up round (every steady member has played the film and given
// the token back once) to the end, no chat line was lost, nothing was logged as an error.
// Exit status 0 when it holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Gbk.h"
#include "tests/e2e/BroadcastKit.h"
#include "tests/e2e/Harness.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

// SIGINT or SIGTERM ends the run early; the report and the shutdown still happen.
std::atomic<bool> stopRequested{false};
void RequestStop(int) { stopRequested = true; }

const char* const kConfig = R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "长跑"}]
})";
// The room's public chat pane, and the pane where a member's own lines show.
const std::string kChatPane = "1021", kOwnPane = "1020", kAudience = "1016", kClose = "1065";

// Qt's pool threads, by the name Qt gives them.
const std::string kPooled = "Thread (pooled)";

struct Usage {
    long rssKb = 0;
    int threads = 0;
    int files = 0;
    int pooled = 0;  // of `threads`
};

// Growth from the warm-up figures to the end that is still noise: the allocator keeps freed
// pages; a few threads and descriptors live for one transfer or one peer link. Qt's pool
// threads (each with an eventfd) come and go up to the pool's cap and idle out after 30 s,
// so they are judged against that cap and left out of the thread and descriptor counts.
constexpr long kRssAllowKb = 16 * 1024;
constexpr int kRssAllowPercent = 10, kThreadAllow = 2, kFileAllow = 3;

// What grew beyond the allowance from `base` to `end`, "" when nothing did.
std::string Growth(const Usage& base, const Usage& end) {
    std::string out;
    const long rssAllow = std::max(kRssAllowKb, base.rssKb * kRssAllowPercent / 100);
    if (end.rssKb - base.rssKb > rssAllow)
        out += " RSS +" + std::to_string(end.rssKb - base.rssKb) + " kB;";
    const int threads = (end.threads - end.pooled) - (base.threads - base.pooled);
    if (threads > kThreadAllow) out += " threads +" + std::to_string(threads) + ";";
    const int files = (end.files - end.pooled) - (base.files - base.pooled);
    if (files > kFileAllow) out += " fds +" + std::to_string(files) + ";";
    if (end.pooled > int(std::max(1u, std::thread::hardware_concurrency())))
        out += " " + std::to_string(end.pooled) + " pool threads;";
    return out;
}

Usage UsageOf(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") status >> u.rssKb;
        if (key == "Threads:") status >> u.threads;
        std::getline(status, key);
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        if (name == kPooled) ++u.pooled;
    }
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++u.files;
    return u;
}

// What a process's threads are called and what its descriptors point at, counted by kind
// ("socket", "anon_inode:[eventfd]", a file path), to tell which of them grow.
std::map<std::string, int> KindsOf(pid_t pid) {
    std::map<std::string, int> kinds;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        ++kinds["thread " + name];
    }
    for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string target = std::filesystem::read_symlink(it->path(), ec).string();
        if (target.rfind("socket:", 0) == 0) target = "socket";
        if (target.rfind("pipe:", 0) == 0) target = "pipe";
        ++kinds["fd " + target];
    }
    return kinds;
}

// The kinds that changed since `before`, as " name +n;".
std::string KindsChanged(const std::map<std::string, int>& before, pid_t pid) {
    std::map<std::string, int> now = KindsOf(pid);
    for (auto& [k, v] : now) {
        auto b = before.find(k);
        if (b != before.end()) v -= b->second;
    }
    for (auto& [k, v] : before) now.try_emplace(k, -v);
    std::string out;
    for (auto& [k, v] : now)
        if (v != 0) out += " " + k + (v > 0 ? " +" : " ") + std::to_string(v) + ";";
    return out;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Entries of a client's error log (each starts with CR LF and a time).
int ErrorEntries(const std::string& profile) {
    const std::string log = ReadAll(profile + "/log.txt");
    int n = 0;
    for (size_t p = log.find("\r\n"); p != std::string::npos; p = log.find("\r\n", p + 2)) ++n;
    return n;
}

// Lines of the server's log that tell of trouble: what it dropped or refused (one line, or a
// count of more like it), a client it closed for flooding. Each line starts with a date and time.
int ServerTroubleLines(const std::string& log) {
    int n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string text = line.size() > 20 ? line.substr(20) : line;
        if (text.starts_with("dropped ") || text.starts_with("refused ") ||
            text.find(" more like this in ") != std::string::npos ||
            text.find("keeps flooding") != std::string::npos)
            ++n;
    }
    return n;
}

// Lines of the clients' stdout/stderr (root/clientN-M.log) other than the notices of the
// headless platform and environment; each kind once in `kinds`.
int StderrTrouble(const std::string& root, std::vector<std::string>& kinds) {
    static const char* const kNotices[] = {"This plugin does not support propagateSizeHints()",
                                           "This plugin does not support raise()",
                                           "QStandardPaths: XDG_RUNTIME_DIR not set"};
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("client") || !name.ends_with(".log")) continue;
        std::istringstream in(ReadAll(it->path().string()));
        for (std::string line; std::getline(in, line);) {
            bool notice = line.empty();
            for (const char* k : kNotices) notice = notice || line.starts_with(k);
            if (notice) continue;
            ++n;
            const bool known = std::any_of(kinds.begin(), kinds.end(), [&](const std::string& k) {
                return k.ends_with(": " + line);
            });
            if (!known && kinds.size() < 20) kinds.push_back(name + ": " + line);
        }
    }
    return n;
}

// Eight seconds of silence at 8000 Hz, 16-bit mono: the microphone of every member.
void WriteSilentWav(const std::string& path) {
    const uint32_t bytes = 8000 * 2 * 8;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out << "data";
    u32(bytes);
    std::string zeros(bytes, '\0');
    out.write(zeros.data(), zeros.size());
}

struct Member {
    int index = 0;
    int userId = 0;
    std::string nick;
    std::string profile;
    std::unique_ptr<Client> client;
    Usage atStart;
    std::optional<Usage> base;  // after the warm-up round, or at the start of a later process
    std::map<std::string, int> kindsAtStart;
    std::vector<Usage> samples;  // after each token pass, for the middle of the run
    std::vector<std::string> owed;  // lines said while it was in the room, not checked yet
    int starts = 0;
    bool inRoom = false;
    bool restarted = false;  // its start figures wait for the next token pass
};

class Soak {
public:
    Soak(std::string net, int clients, bool keep, bool trace)
        : net_(std::move(net)), count_(clients), keep_(keep), trace_(trace) {
        char pattern[] = "/tmp/tolvane-soak-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~Soak() {
        for (auto& m : members_)
            if (m.client) m.client->Quit(Ms(15000));
        if (server_) server_->Stop(Ms(5000));
        if (!keep_) std::filesystem::remove_all(root_);
        else std::printf("kept %s\n", root_.c_str());
    }

    bool Setup();
    void Run(std::chrono::minutes length);
    int Report();

private:
    std::string Address(int host) const { return net_ + "." + std::to_string(host); }
    bool StartClient(Member& m);
    bool JoinRoom(Member& m);
    void Say(Member& m);
    void PassToken();
    void Rotate();
    void Sample();
    void TakeStartOfRestarted(Member& m);
    void CheckLines(Member& m);
    void CheckLinesEverywhere();
    bool Verdict(int errors, int stderrTrouble, int serverTrouble);
    void Problem(const std::string& what) {
        std::printf("  ! %s\n", what.c_str());
        std::fflush(stdout);
        problems_.push_back(what);
    }

    std::string net_;
    int count_;
    bool keep_;
    bool trace_;
    std::vector<Usage> serverSamples_;
    std::optional<Usage> serverBase_;
    int warmUpPasses_ = 0;  // token passes until every steady member has held it and given it back
    uint64_t linesOwed_ = 0, linesShown_ = 0;
    std::string root_, film_;
    std::unique_ptr<ChildProcess> server_;
    Usage serverAtStart_;
    std::vector<Member> members_;
    std::mt19937 rng_{12345};
    int holder_ = -1;
    int lineNo_ = 0;
    int rotation_ = 0;
    std::vector<std::string> problems_;
    std::map<std::string, uint64_t> counts_;
    Clock::time_point lastStart_{};
};

bool Soak::Setup() {
    film_ = root_ + "/film.mpg";
    if (!MakeTestFilm(film_, 20)) {
        std::fprintf(stderr, "soak: cannot make the test film (ffmpeg, TOLVANE_SOURCE_DIR)\n");
        return false;
    }
    WriteSilentWav(root_ + "/mic.wav");
    std::ofstream(root_ + "/server.json") << kConfig;
    server_ = std::make_unique<ChildProcess>();
    std::string error;
    if (!server_->Start(Harness::ServerExe(),
                        {"--address", Address(1), "--db", ":memory:", "--config",
                         root_ + "/server.json", "--fast-hash"},
                        root_ + "/server.log", error)) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return false;
    }
    bool up = WaitFor(
        [&] {
            try {
                TestClient probe(Address(1), 0);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        Ms(20000), Ms(100));
    if (!up) {
        std::fprintf(stderr, "soak: the server did not start\n%s\n", server_->Log().c_str());
        return false;
    }
    for (int i = 0; i < count_; ++i) {
        Member m;
        m.index = i;
        m.nick = "成员" + std::to_string(i);
        TestClient s(Address(1), 900001 + uint32_t(i), Address(2));
        m.userId = RegisterAndLogin(s, Gbk::FromUtf8(m.nick), "pw");
        if (m.userId == 0) {
            std::fprintf(stderr, "soak: registration %d failed\n", i);
            return false;
        }
        m.profile = root_ + "/profile" + std::to_string(i);
        std::filesystem::create_directories(m.profile);
        std::ofstream(m.profile + "/Tolvane.ini")
            << "[media]\nsound_out_file=" << m.profile << "/out.wav\nsound_in_file=" << root_
            << "/mic.wav\ncamera=lavfi:testsrc\n";
        members_.push_back(std::move(m));
    }
    for (Member& m : members_)
        if (!StartClient(m) || !JoinRoom(m)) return false;
    for (Member& m : members_)
        if (!WaitFor([&] { return Rows(m.client.get(), kAudience).size() == members_.size() + 1; },
                     Ms(30000))) {
            std::fprintf(stderr, "soak: %s does not see everyone\n", m.nick.c_str());
            return false;
        }
    // The first figures once everyone is in and the first film plays.
    PassToken();
    std::this_thread::sleep_for(Ms(5000));
    serverAtStart_ = UsageOf(server_->Pid());
    for (Member& m : members_) {
        m.atStart = UsageOf(m.client->Process().Pid());
        m.kindsAtStart = KindsOf(m.client->Process().Pid());
    }
    return true;
}

bool Soak::StartClient(Member& m) {
    // Client numbers come from the time of day in steps of 86.4 ms: starts are spaced.
    std::this_thread::sleep_until(lastStart_ + Ms(200));
    const std::string name = "client" + std::to_string(m.index) + "-" + std::to_string(m.starts++);
    const std::string control = root_ + "/" + name + ".sock";
    m.client = std::make_unique<Client>(name, m.profile, Address(10 + m.index), control);
    std::string error;
    if (!m.client->Process().Start(Harness::ClientExe(),
                                   {"--headless", "--profile", m.profile, "--bind",
                                    Address(10 + m.index), "--control", control, "--server",
                                    Address(1)},
                                   root_ + "/" + name + ".log", error) ||
        !m.client->Control().Connect(control, Ms(30000),
                                     [&] { return m.client->Process().Running(); })) {
        std::fprintf(stderr, "soak: %s did not start: %s\n", name.c_str(), error.c_str());
        return false;
    }
    WaitFor([&] { return m.client->State().value("client_number", 0) != 0; }, Ms(15000), Ms(20));
    lastStart_ = Clock::now();
    if (!LogIn(m.client.get(), m.userId)) {
        std::fprintf(stderr, "soak: %s did not log in\n%s\n", name.c_str(),
                     m.client->Logs().c_str());
        return false;
    }
    ++counts_["client starts"];
    return true;
}

bool Soak::JoinRoom(Member& m) {
    m.inRoom = EnterRoom(m.client.get(), m.nick);
    if (!m.inRoom) Problem(m.nick + " did not get into the room");
    else ++counts_["room entries"];
    return m.inRoom;
}

void Soak::Say(Member& m) {
    // Closed by ';' so that no line's text is the start of another's.
    const std::string line = "soak line #" + std::to_string(++lineNo_) + ";";
    m.client->Set(kRoom, "1001", line);
    m.client->Request({{"cmd", "activate"}, {"window", kRoom}, {"id", "1001"}, {"key", "enter"}});
    ++counts_["chat lines"];
    // The sayer shows its own lines in its own pane, the others in the public one.
    for (Member& o : members_)
        if (o.inRoom) o.owed.push_back((o.index == m.index ? "o" : "p") + line);
}

// Every line owed to `m` shows in its pane: waits for the newest, then counts the others.
void Soak::CheckLines(Member& m) {
    if (m.owed.empty() || !m.inRoom) {
        m.owed.clear();
        return;
    }
    auto shown = [&](const std::string& owed) {
        const json got = m.client->Get(kRoom, owed[0] == 'o' ? kOwnPane : kChatPane);
        std::vector<std::string> lines;
        for (auto& l : got.value("lines", json::array())) lines.push_back(l.get<std::string>());
        return lines;
    };
    auto has = [](const std::vector<std::string>& lines, const std::string& owed) {
        for (const std::string& l : lines)
            if (l.find(owed.substr(1)) != std::string::npos) return true;
        return false;
    };
    WaitFor([&] { return has(shown(m.owed.back()), m.owed.back()); }, Ms(15000), Ms(200));
    const std::vector<std::string> own = shown("o"), pub = shown("p");
    size_t missing = 0;
    std::string first;
    for (const std::string& o : m.owed) {
        if (has(o[0] == 'o' ? own : pub, o)) continue;
        if (missing++ == 0) first = o.substr(1);
    }
    linesOwed_ += m.owed.size();
    linesShown_ += m.owed.size() - missing;
    if (missing > 0)
        Problem(m.nick + " never showed " + std::to_string(missing) + " of " +
                std::to_string(m.owed.size()) + " lines, the first \"" + first + "\"");
    m.owed.clear();
}

void Soak::CheckLinesEverywhere() {
    for (Member& m : members_) CheckLines(m);
}

// The holder gives the token back; the next of the steady members takes it and plays the film.
void Soak::PassToken() {
    const int steady = std::max(1, count_ - 2);
    if (holder_ >= 0) {
        Client* old = members_[size_t(holder_)].client.get();
        old->Click(kRoom, kApply);
        if (!WaitFor([&] { return Rows(old, kToken).empty(); }, Ms(15000)))
            Problem(members_[size_t(holder_)].nick + " could not give the token back");
    }
    holder_ = (holder_ + 1) % steady;
    Member& h = members_[size_t(holder_)];
    Client* c = h.client.get();
    c->Click(kRoom, kApply);
    const std::vector<std::string> row{h.nick + "<<>>"};
    if (!WaitFor([&] { return Rows(c, kToken) == row; }, Ms(15000))) {
        Problem(h.nick + " did not get the token");
        return;
    }
    ++counts_["token passes"];
    if (!WaitFor([&] { return Enabled(c, kFile); }, Ms(10000)) || !PlayFilm(c, film_)) {
        Problem(h.nick + " could not play the film");
        return;
    }
    ++counts_["films played"];
}

// The last two members take turns: one closes its room window and enters again, one quits its
// program and starts again.
void Soak::Rotate() {
    if (count_ < 3) return;
    Member& m = members_[size_t(count_ - 1 - (rotation_++ % 2))];
    CheckLines(m);  // its panes go with the window
    if (m.index == count_ - 2) {
        m.client->Click(kRoom, kClose);
        if (!WaitFor([&] { return !m.client->HasWindow(kRoom); }, Ms(10000)))
            Problem(m.nick + "'s room window did not close");
        m.inRoom = false;
        ++counts_["room leaves"];
        JoinRoom(m);
    } else {
        m.inRoom = false;
        if (!m.client->Quit(Ms(20000))) Problem(m.nick + " did not quit by itself");
        ++counts_["client quits"];
        // A new process is still opening its ports and peer links right after entering.
        if (StartClient(m) && JoinRoom(m)) m.restarted = true;
    }
}

// The figures of every process after a token pass; with --trace also which threads and
// descriptors the first two members gained or lost since their start.
void Soak::TakeStartOfRestarted(Member& m) {
    if (!m.restarted) return;
    m.restarted = false;
    const pid_t pid = m.client->Process().Pid();
    m.atStart = UsageOf(pid);
    m.base = m.atStart;
    m.kindsAtStart = KindsOf(pid);
    m.samples.clear();
}

void Soak::Sample() {
    serverSamples_.push_back(UsageOf(server_->Pid()));
    const bool warmedUp = !serverBase_ && counts_["token passes"] >= uint64_t(warmUpPasses_);
    if (warmedUp) serverBase_ = serverSamples_.back();
    for (Member& m : members_) {
        TakeStartOfRestarted(m);
        m.samples.push_back(UsageOf(m.client->Process().Pid()));
        if (warmedUp && !m.base) m.base = m.samples.back();
    }
    if (!trace_) return;
    for (Member& m : members_) {
        if (m.index > 1) continue;
        const Usage u = m.samples.back();
        std::printf("    %s: RSS %ld kB, %d threads, %d fds;%s\n", m.nick.c_str(), u.rssKb,
                    u.threads, u.files, KindsChanged(m.kindsAtStart, m.client->Process().Pid()).c_str());
    }
    std::fflush(stdout);
}

void Soak::Run(std::chrono::minutes length) {
    const auto start = Clock::now(), end = start + length;
    auto nextToken = start + std::chrono::minutes(1);
    auto nextRotate = start + std::chrono::seconds(90);
    auto nextCheck = start + std::chrono::seconds(30);
    std::uniform_int_distribution<int> anyone(0, count_ - 1);
    // A holder's film and its share settle after the pass: the round ends as the first holds again.
    warmUpPasses_ = std::max(1, count_ - 2) + 1;
    while (Clock::now() < end && !stopRequested) {
        Member& m = members_[size_t(anyone(rng_))];
        if (m.inRoom) Say(m);
        const auto now = Clock::now();
        if (now >= nextCheck) {
            CheckLinesEverywhere();
            nextCheck = now + std::chrono::seconds(30);
        }
        if (now >= nextToken) {
            PassToken();
            Sample();
            nextToken += std::chrono::minutes(1);
            std::printf("  %3lld min: %llu lines, %llu passes, %zu problems\n",
                        (long long)std::chrono::duration_cast<std::chrono::minutes>(now - start).count(),
                        (unsigned long long)counts_["chat lines"],
                        (unsigned long long)counts_["token passes"], problems_.size());
            std::fflush(stdout);
        }
        if (now >= nextRotate) {
            Rotate();
            nextRotate = Clock::now() + std::chrono::seconds(90);
        }
        std::this_thread::sleep_for(Ms(1500));
    }
    CheckLinesEverywhere();
}

int Soak::Report() {
    // Start, middle and end: growth that levels off shows as middle close to end.
    std::printf("\n%-10s %8s %23s %14s %14s %6s\n", "process", "pid", "RSS kB st/mid/end",
                "thr st/mid/end", "fd st/mid/end", "errors");
    auto row = [](const std::string& name, pid_t pid, const Usage& a, const std::vector<Usage>& mids,
                  const Usage& b, int errors) {
        const Usage m = mids.empty() ? a : mids[mids.size() / 2];
        std::printf("%-10s %8d %7ld/%7ld/%7ld %4d/%4d/%4d %4d/%4d/%4d %6d\n", name.c_str(), int(pid),
                    a.rssKb, m.rssKb, b.rssKb, a.threads, m.threads, b.threads, a.files, m.files,
                    b.files, errors);
    };
    row("server", server_->Pid(), serverAtStart_, serverSamples_, UsageOf(server_->Pid()), 0);
    int errors = 0;
    for (Member& m : members_) {
        TakeStartOfRestarted(m);  // back in the room after the last token pass
        const int e = ErrorEntries(m.profile);
        errors += e;
        row("client" + std::to_string(m.index) + (m.starts > 1 ? "*" : ""),
            m.client->Process().Pid(), m.atStart, m.samples, UsageOf(m.client->Process().Pid()), e);
    }
    std::printf("(mid: after the middle token pass of the process's life; * restarted during the\n"
                "   run: its start figures are of its latest process, taken at the first token\n"
                "   pass after it was back in the room; its errors count every process)\n");
    std::printf("\nthreads (by name) and descriptors (by target) gained since the start:\n");
    for (Member& m : members_)
        std::printf("client%d%s\n", m.index,
                    KindsChanged(m.kindsAtStart, m.client->Process().Pid()).c_str());
    std::printf("\n");
    for (auto& [k, v] : counts_) std::printf("%-14s %llu\n", k.c_str(), (unsigned long long)v);
    const std::string serverLog = ReadAll(root_ + "/server.log");
    const int serverTrouble = ServerTroubleLines(serverLog);
    std::printf("server log     %zu bytes, %d lines of trouble\n", serverLog.size(), serverTrouble);
    std::vector<std::string> stderrKinds;
    const int stderrTrouble = StderrTrouble(root_, stderrKinds);
    std::printf("client stderr  %d lines besides the headless notices\n", stderrTrouble);
    for (const std::string& k : stderrKinds) std::printf("  %s\n", k.c_str());
    std::printf("error entries  %d\n", errors);
    std::printf("problems       %zu\n", problems_.size());
    for (const std::string& p : problems_) std::printf("  %s\n", p.c_str());
    if (errors > 0)
        for (Member& m : members_)
            if (ErrorEntries(m.profile) > 0)
                std::printf("---- %s log.txt\n%s\n", m.nick.c_str(),
                            ReadAll(m.profile + "/log.txt").c_str());
    return Verdict(errors, stderrTrouble, serverTrouble) ? 0 : 1;
}

bool Soak::Verdict(int errors, int stderrTrouble, int serverTrouble) {
    std::printf("\nverdict: growth from the figures after the warm-up round (%d token passes; a\n"
                "   restarted member's from its latest start) to the end, allowed RSS +max(%ld kB,\n"
                "   %d%%), threads +%d, fds +%d (both without Qt's pool threads and their eventfds;\n"
                "   the pool within its cap)\n",
                warmUpPasses_, kRssAllowKb, kRssAllowPercent, kThreadAllow, kFileAllow);
    int grown = 0;
    auto judge = [&](const std::string& name, const std::optional<Usage>& base, const Usage& start,
                     const Usage& end) {
        const Usage& from = base ? *base : start;
        const std::string growth = Growth(from, end);
        std::printf("  %-9s RSS %+7ld kB, threads %+3d, fds %+3d, pool threads %2d -> %2d%s  %s\n",
                    name.c_str(), end.rssKb - from.rssKb,
                    (end.threads - end.pooled) - (from.threads - from.pooled),
                    (end.files - end.pooled) - (from.files - from.pooled), from.pooled, end.pooled,
                    base ? "" : " (from the start: no warm-up round)",
                    growth.empty() ? "ok" : ("GREW:" + growth).c_str());
        if (!growth.empty()) ++grown;
    };
    if (server_) judge("server", serverBase_, serverAtStart_, UsageOf(server_->Pid()));
    for (Member& m : members_)
        if (m.client)
            judge("client" + std::to_string(m.index), m.base, m.atStart,
                  UsageOf(m.client->Process().Pid()));
    const uint64_t lost = linesOwed_ - linesShown_;
    std::printf("  chat lines: %llu sent, %llu owed to members in the room, %llu shown, %llu lost\n",
                (unsigned long long)counts_["chat lines"], (unsigned long long)linesOwed_,
                (unsigned long long)linesShown_, (unsigned long long)lost);
    const int logged = errors + stderrTrouble + serverTrouble;
    std::printf("  errors logged: %d (clients' error logs %d, clients' stderr %d, server %d); "
                "problems %zu\n",
                logged, errors, stderrTrouble, serverTrouble, problems_.size());
    const bool pass =
        grown == 0 && lost == 0 && logged == 0 && problems_.empty() && counts_["chat lines"] > 0;
    std::printf("VERDICT: %s (%d processes grew, %llu lines lost, %d errors logged, %zu problems)\n",
                pass ? "PASS" : "FAIL", grown, (unsigned long long)lost, logged, problems_.size());
    std::fflush(stdout);
    return pass;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 30, clients = 10;
    std::string net = "127.0.9";
    bool keep = false, trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc) minutes = std::atoi(argv[++i]);
        else if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
        else if (a == "--net" && i + 1 < argc) net = argv[++i];
        else if (a == "--keep") keep = true;
        else if (a == "--trace") trace = true;
        else {
            std::fprintf(stderr, "usage: soak [--minutes N] [--clients N] [--net A.B.C] [--keep] [--trace]\n");
            return 2;
        }
    }
    // A test run that looks for a free block skips one whose lock file is held.
    if (unsigned k = 0; std::sscanf(net.c_str(), "127.0.%u", &k) == 1 && k < 256) {
        const std::string path = "/tmp/tolvane-e2e-net-" + std::to_string(k) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "soak: %s.x is in use (%s held); pick another --net\n",
                         net.c_str(), path.c_str());
            return 2;
        }
        // Held until the process ends.
    }
    if (!std::getenv("TOLVANE_SOURCE_DIR")) setenv("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    signal(SIGINT, RequestStop);
    signal(SIGTERM, RequestStop);
    std::printf("soak: %d clients, %d minutes, on %s.x\n", clients, minutes, net.c_str());
    std::fflush(stdout);
    Soak soak(net, clients, keep, trace);
    if (!soak.Setup()) {
        soak.Report();
        return 1;
    }
    std::printf("soak: everyone is in the room\n");
    std::fflush(stdout);
    soak.Run(std::chrono::minutes(minutes));
    return soak.Report();
}
