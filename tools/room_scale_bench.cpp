// Rooms of 100, 300 and 1,000 end to end: the real server, a real holder playing a film and real
// members at positions 1, 101 and 901 (where the room has them); the rest are scripted peers
// (tools/room_peers) that forward by the fan-out rules as real members do. For every member it
// reports the share of the holder's pieces and of its sound blocks (of those it sent and of those
// its capture made: blocks dropped at the holder's queue are lost to everyone) that reached it,
// and its frames per second against the bound the UDP send pause sets for the holder's hundred:
//   1000 / (pieces per frame x (addressees x pause + 15 ms))
//
//   room_scale_bench [--sizes 100,300,1000] [--seconds 30]
//
// The clients run with the options' default pause (5 ms).
//
// Positions count the members other than the holder in client-number order. Real clients take
// their numbers from the clock (millionths of the day), so they are started far enough apart for
// the scripted ranges between them (the room of 1,000 waits about 80 s for that). Run it by hand, outside the test lock's
// other users (it binds the tests' loopback addresses).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ClientIds.h"
#include "tests/e2e/BroadcastKit.h"
#include "tests/e2e/Harness.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;

namespace {

constexpr uint32_t kHighPeers = 1000000;  // above every number of the clock
// Every scripted peer comes from one address: the per-address bound is lifted.
const char* const kConfig = R"({
  "max_connections_per_address": 1000000,
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}]
})";

struct Options {
    std::vector<int> sizes{100, 300, 1000};
    int seconds = 30;
    int pause = 5;  // the options' default UDP pause, which the clients run with
};

struct Row {
    std::string who;
    int position = 0;
    uint64_t pieces = 0, blocks = 0, frames = 0;
    double seconds = 0;
};

// Ends one room's run; the harness takes its processes down on the way out.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

uint64_t Counter(const json& j, const char* name) { return j.value(name, uint64_t{0}); }

class RoomRun {
public:
    RoomRun(const Options& o, int size) : o_(o), size_(size) {}

    void Go() {
        film_ = h_.Root() + "/film.mpg";
        if (!MakeTestFilm(film_, o_.seconds + 30)) Fail("no ffmpeg to make the film");
        if (!h_.StartServer(kConfig)) Fail("the server does not start");
        // Accounts for the real clients (a guest cannot hold the token).
        for (int i = 0; i < 4; ++i) {
            TestClient s(ServerAddress(), 900001 + uint32_t(i));
            if (RegisterAndLogin(s, "member" + std::to_string(i), "pw") != 10000 + i)
                Fail("cannot register an account");
        }
        // The real clients: the holder, then A (position 1), B (101) and C (901) when the room
        // reaches them, each started once the clock has passed the scripted range before it.
        // The numbers wrap at midnight: the whole sequence has to fit before it.
        if (ClientNumberNow() > kHighPeers - 5000) Fail("too close to midnight");
        Client* holder = Start();
        Client* a = Start();
        real_ = {{"holder", holder}, {"member 1", a}};
        uint32_t last = Number(a);
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        int placed = 1;  // members other than the holder so far
        for (int position : {101, 901}) {
            if (size_ < position) break;
            const uint32_t between = uint32_t(position - placed - 1);
            ranges.emplace_back(last + 1, between);
            // The clock's number moves by one every 86.4 ms: 800 numbers take 69 s.
            if (!WaitFor([&] { return ClientNumberNow() > last + between + 1; }, Ms(150000)))
                Fail("the clock does not move");
            Client* c = Start();
            if (Number(c) <= last + between) Fail("a member started too early");
            real_.emplace_back("member " + std::to_string(position), c);
            last = Number(c);
            placed = position;
        }
        // The rest above every number of the clock.
        if (size_ > placed) ranges.emplace_back(kHighPeers, uint32_t(size_ - placed));
        size_t scripted = 0;
        std::vector<std::string> args{"--server", ServerAddress(), "--bind", HostAddress(60),
                                      "--room", "101"};
        for (auto [first, count] : ranges) {
            if (count == 0) continue;
            args.push_back("--numbers");
            args.push_back(std::to_string(first) + ":" + std::to_string(count));
            scripted += count;
        }
        std::string error;
        if (!peers_.Start(Harness::BuildDir() + "/tools/room_peers", args,
                          h_.Root() + "/peers.log", error))
            Fail(error);
        const std::string ready = "{\"ready\":" + std::to_string(scripted) + "}";
        if (!WaitFor([&] { return peers_.Log().find(ready) != std::string::npos; }, Ms(180000)))
            Fail("the scripted peers did not all enter:\n" + peers_.Log());
        for (auto& [name, c] : real_)
            if (!PickFirstRoom(c)) Fail(name + " cannot enter");
        for (auto& [name, c] : real_)
            if (!WaitFor([&] { return Rows(c, "1016").size() == size_t(size_) + 2; }, Ms(120000)))
                Fail(name + " lists " + std::to_string(Rows(c, "1016").size()) + " rows");

        if (holder->Click(kRoom, kApply)["ok"] != true) Fail("no token button");
        if (!WaitFor([&] { return Enabled(holder, kFile); }, Ms(10000))) Fail("no token");
        if (!PlayFilm(holder, film_)) Fail("the film does not play");
        std::this_thread::sleep_for(std::chrono::seconds(o_.seconds));
        // The holder's counts before it withdraws: what it still sends after that (the frame and
        // the sound blocks under way) is no longer taken by the members. What is under way
        // lands before the members' counts are read.
        holderStats_ = holder->Request({{"cmd", "stats"}});
        if (holder->Click(kRoom, kApply)["ok"] != true) Fail("no token button");
        std::this_thread::sleep_for(std::chrono::seconds(4));
        for (auto& [name, c] : real_)
            if (c != holder) Add(name, c->Request({{"cmd", "stats"}}));
        peers_.Stop(Ms(10000));
        std::istringstream log(peers_.Log());
        for (std::string line; std::getline(log, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.contains("number")) continue;
            Row r;
            r.who = "peer";
            r.position = j.value("position", 0);
            r.pieces = Counter(j, "pieces") - Counter(j, "duplicates");
            r.blocks = Counter(j, "blocks");
            r.frames = Counter(j, "frames");
            r.seconds = j.value("seconds", 0.0);
            rows_.push_back(r);
            for (auto& [sender, n] : j["senders"].items())
                if (std::stoul(sender) == Number(holder)) ++fromHolder_;
        }
        Print();
    }

private:
    Client* Start() {
        const std::string profile = h_.Root() + "/profile" + std::to_string(started_++);
        std::filesystem::create_directories(profile);
        std::ofstream(profile + "/Tolvane.ini")
            << "[media]\nsound_out_file=" << profile << "/out.wav\n";
        ClientOptions c;
        c.profile = profile;
        Client* client = h_.StartClient(c);
        if (!client || !LogIn(client, 10000 + started_ - 1)) Fail("a client does not start");
        return client;
    }

    static uint32_t Number(Client* c) { return c->State().value("client_number", 0u); }

    void Add(const std::string& name, const json& s) {
        Row r;
        r.who = name;
        r.position = std::stoi(name.substr(name.find(' ') + 1));
        r.pieces = Counter(s, "pieces_received");
        r.blocks = Counter(s, "audio_received");
        r.frames = Counter(s, "frames_drawn");
        r.seconds = double(o_.seconds);
        rows_.push_back(r);
    }

    void Print() {
        const uint64_t pieces = Counter(holderStats_, "pieces_sent");
        const uint64_t captured = Counter(holderStats_, "audio_captured");
        const uint64_t blocks = Counter(holderStats_, "audio_sent");
        const uint64_t frames = Counter(holderStats_, "frames_sent");
        const uint64_t dropped = Counter(holderStats_, "audio_dropped");
        const double ppf = frames ? double(pieces) / double(frames) : 0;
        const int addressees = std::min(size_, 100);
        const double bound = ppf > 0 ? 1000.0 / (ppf * (addressees * o_.pause + 15.0)) : 0;
        std::printf("\nroom of %d members (pause %d ms, %d s): the holder sent %llu frames, %llu "
                    "pieces (%.2f a frame); it captured %llu sound blocks (%.1f/s), sent %llu, "
                    "dropped %llu at its queue; the most addressees of one piece or block %llu; "
                    "%d members got pieces from it\n",
                    size_, o_.pause, o_.seconds, (unsigned long long)frames,
                    (unsigned long long)pieces, ppf, (unsigned long long)captured,
                    double(captured) / o_.seconds, (unsigned long long)blocks,
                    (unsigned long long)dropped,
                    (unsigned long long)Counter(holderStats_, "max_addressees"), fromHolder_);
        std::printf("fps bound 1000/(%.2f x (%d x %d + 15)) = %.3f\n", ppf, addressees, o_.pause,
                    bound);
        std::sort(rows_.begin(), rows_.end(),
                  [](const Row& x, const Row& y) { return x.position < y.position; });
        // A member may take a piece or block or two sent between the holder's count and its
        // withdrawal: shares are held to 100 %.
        auto share = [](uint64_t got, uint64_t of) {
            return of ? std::min(1.0, double(got) / double(of)) : 0.0;
        };
        double minPieces = 1e9, minSent = 1e9, minCaptured = 1e9, minFps = 1e9;
        for (const Row& r : rows_) {
            const double sp = share(r.pieces, pieces);
            const double sb = share(r.blocks, blocks), sc = share(r.blocks, captured);
            const double fps = r.seconds > 0 ? double(r.frames) / r.seconds : 0;
            minPieces = std::min(minPieces, sp);
            minSent = std::min(minSent, sb);
            minCaptured = std::min(minCaptured, sc);
            minFps = std::min(minFps, fps);
            if (r.who != "peer")
                std::printf("  %-12s position %4d: pieces %5.1f%%  blocks %5.1f%% of sent, "
                            "%5.1f%% of captured  %.3f fps (%.0f%% of the bound)\n",
                            r.who.c_str(), r.position, 100 * sp, 100 * sb, 100 * sc, fps,
                            bound > 0 ? 100 * fps / bound : 0);
        }
        std::printf("  all %zu members: least pieces %.1f%%, least blocks %.1f%% of sent and "
                    "%.1f%% of captured, least %.3f fps (%.0f%% of the bound)\n",
                    rows_.size(), 100 * minPieces, 100 * minSent, 100 * minCaptured, minFps,
                    bound > 0 ? 100 * minFps / bound : 0);
        std::fflush(stdout);
    }

    const Options& o_;
    int size_;
    Harness h_;
    ChildProcess peers_;
    std::string film_;
    int started_ = 0;
    std::vector<std::pair<std::string, Client*>> real_;
    json holderStats_;
    std::vector<Row> rows_;
    int fromHolder_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    setenv("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR, 0);  // the film script
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--seconds") {
            o.seconds = std::stoi(v);
        } else if (a == "--sizes") {
            o.sizes.clear();
            std::stringstream in(v);
            for (std::string n; std::getline(in, n, ',');) o.sizes.push_back(std::stoi(n));
        } else {
            Fail("unknown argument " + a);
        }
    }
    int failed = 0;
    for (int size : o.sizes) try {
            RoomRun(o, size).Go();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "room_scale_bench: room of %d: %s\n", size, e.what());
            ++failed;
        }
    return failed ? 1 : 0;
}
