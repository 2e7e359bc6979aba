// The fan-out in a room of two hundred: the holder reaches its hundred, and a real member whose
// block lies beyond them passes every piece on to that block. The sound goes down its tree of
// ten: the holder serves positions 1 … 10 and the member at position j serves 10j+1 … 10j+10.
// The rest of the room are scripted peers (tools/room_peers) that count what reaches them, by
// sender.
//
// Members other than the holder in client-number order:
//   1        real member A (the forwarder: it serves 101 … 200, and sound to 11 … 20)
//   2 … 100  scripted peers A+1 … A+99          (from the holder)
//   101      real member B                       (from A; it draws the film; sound from A+9)
//   102 … 200 scripted peers 1000000 … 1000098   (from A)
// Client numbers come from the time of day, so B is started once the clock has passed A+99.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/platform/QtGbk.h"
#include "protocol/ClientIds.h"
#include "tests/e2e/BroadcastKit.h"
#include "tests/e2e/Harness.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;

namespace {

const std::string kServer = e2e::ServerAddress();
const std::string kPeerAddress = e2e::HostAddress(60);
constexpr uint32_t kHighPeers = 1000000;  // above every number of the clock
const char* const kConfig = R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}]
})";

struct PeerCount {
    uint64_t pieces = 0, duplicates = 0, frames = 0, blocks = 0, blockDuplicates = 0;
    std::map<uint32_t, uint64_t> senders, blockSenders;
};

class FanOutE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        film_ = h_.Root() + "/film.mpg";
        if (!MakeTestFilm(film_, 20)) GTEST_SKIP() << "no ffmpeg to make the test film";
        ASSERT_TRUE(h_.StartServer(kConfig));
        for (int i = 0; i < 3; ++i) {
            TestClient s(kServer, 900001 + uint32_t(i));
            ASSERT_EQ(RegisterAndLogin(s, Gbk::FromUtf8(kNicks[i]), "pw"), 10000 + i);
        }
    }

    Client* Start(int i) {
        const std::string profile = h_.Root() + "/profile" + std::to_string(i);
        std::filesystem::create_directories(profile);
        std::ofstream(profile + "/Tolvane.ini")
            << "[media]\nsound_out_file=" << profile << "/out.wav\n";
        ClientOptions o;
        o.profile = profile;
        Client* c = h_.StartClient(o);
        if (c && !LogIn(c, 10000 + i)) return nullptr;
        return c;
    }

    static uint32_t Number(Client* c) { return c->State().value("client_number", 0u); }

    // The peers' counts once the tool has ended.
    std::map<uint32_t, PeerCount> PeerCounts() {
        std::map<uint32_t, PeerCount> out;
        std::istringstream log(peers_.Log());
        for (std::string line; std::getline(log, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.contains("number")) continue;
            PeerCount& p = out[j["number"].get<uint32_t>()];
            p.pieces = j["pieces"];
            p.duplicates = j["duplicates"];
            p.frames = j["frames"];
            p.blocks = j["blocks"];
            p.blockDuplicates = j["block_duplicates"];
            for (auto& [sender, n] : j["senders"].items())
                p.senders[uint32_t(std::stoul(sender))] = n;
            for (auto& [sender, n] : j["block_senders"].items())
                p.blockSenders[uint32_t(std::stoul(sender))] = n;
        }
        return out;
    }

    static constexpr const char* kNicks[] = {"甲放映", "乙转发", "丙远座"};
    Harness h_;
    ChildProcess peers_;
    std::string film_;
};

}  // namespace

TEST_F(FanOutE2E, AMemberServesTheBlockBeyondTheHoldersHundred) {
    Client* holder = Start(0);
    ASSERT_NE(holder, nullptr);
    Client* a = Start(1);
    ASSERT_NE(a, nullptr);
    const uint32_t numberH = Number(holder), numberA = Number(a);
    ASSERT_LT(numberH, numberA);
    if (numberA + 200 > 999999) GTEST_SKIP() << "too close to midnight for the clock's numbers";

    // 99 peers right behind A, 99 above every clock number.
    std::string error;
    ASSERT_TRUE(peers_.Start(
        Harness::BuildDir() + "/tools/room_peers",
        {"--server", kServer, "--bind", kPeerAddress, "--room", "101", "--numbers",
         std::to_string(numberA + 1) + ":99", "--numbers", std::to_string(kHighPeers) + ":99"},
        h_.Root() + "/peers.log", error))
        << error;

    // B: once the clock is past the low peers.
    ASSERT_TRUE(WaitFor([&] { return ClientNumberNow() > numberA + 100; }, Ms(30000)));
    Client* b = Start(2);
    ASSERT_NE(b, nullptr);
    const uint32_t numberB = Number(b);
    ASSERT_GT(numberB, numberA + 99);
    ASSERT_LT(numberB, kHighPeers);

    ASSERT_TRUE(WaitFor([&] { return peers_.Log().find("{\"ready\":198}") != std::string::npos; },
                        Ms(60000)))
        << peers_.Log();
    Client* real[] = {holder, a, b};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(EnterRoom(real[i], kNicks[i])) << real[i]->Logs();
    // Everyone lists all 201 members behind "所有人".
    for (Client* c : real)
        ASSERT_TRUE(WaitFor([&] { return Rows(c, "1016").size() == 202; }, Ms(30000)))
            << c->Name() << " lists " << Rows(c, "1016").size();

    // The holder plays the film.
    ASSERT_EQ(holder->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return Enabled(holder, kFile); }, Ms(10000)));
    ASSERT_TRUE(PlayFilm(holder, film_));
    // Counting starts once the chain runs end to end (a member still waiting for the token list
    // refuses the first pieces of a holder it does not know yet).
    ASSERT_TRUE(WaitFor([&] { return GetStats(b).drawn > 0; }, Ms(20000)));
    const Stats before = GetStats(b);
    // Every datagram is followed by the UDP send pause (5 ms by default): a hundred addressees
    // make a piece take half a second, so this room sees about one frame in two seconds.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    // The holder withdraws. The frame under way still goes out, but the members no longer take
    // it; A passes each piece it took on over half a second: wait until the counters have stood
    // still for three seconds.
    const uint64_t sentBeforeWithdrawal = GetStats(holder).sent;
    const json holderStats = holder->Request({{"cmd", "stats"}});
    ASSERT_EQ(holder->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return Rows(a, kToken).empty(); }, Ms(10000)));
    auto counters = [&] {
        json j = a->Request({{"cmd", "stats"}});
        return std::vector<uint64_t>{GetStats(holder).sent, j.value("pieces_received", 0ull),
                                     j.value("pieces_forwarded", 0ull), GetStats(b).drawn,
                                     j.value("audio_received", 0ull),
                                     j.value("audio_forwarded", 0ull),
                                     j.value("audio_dropped", 0ull)};
    };
    std::vector<uint64_t> settled = counters();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int still = 0; still < 6 && std::chrono::steady_clock::now() < bound; ++still) {
        std::this_thread::sleep_for(Ms(500));
        if (std::vector<uint64_t> now = counters(); now != settled) still = -1, settled = now;
    }
    // The holder numbers its frames from 1 in sending order (and counts a frame as sent a moment
    // after its last piece left): B has to draw every frame after the one it showed first, up to
    // the last one finished before the withdrawal.
    const uint64_t sent = sentBeforeWithdrawal - before.lastId, receivedA = settled[1],
                   forwardedA = settled[2];
    const Stats atB = GetStats(b);
    peers_.Stop(Ms(5000));
    std::map<uint32_t, PeerCount> counts = PeerCounts();
    ASSERT_EQ(counts.size(), 198u) << peers_.Log();

    // A got every piece from the holder and passed each one to all hundred of its block.
    std::cout << "holder sent " << sent << " frames after B's first; A received " << receivedA
              << " pieces and forwarded " << forwardedA << "; B drew " << atB.drawn - before.drawn
              << "\n";
    ASSERT_GE(sent, 3u);
    EXPECT_EQ(forwardedA, 100 * receivedA);
    // B, beyond the first hundred, draws the film from what A passed on.
    EXPECT_GE(atB.drawn - before.drawn, sent);
    EXPECT_EQ(atB.dropped, before.dropped);

    // Sound: the holder sends each block it captures to its ten at once, so (nearly) nothing is
    // dropped at its queue, and every member hears (nearly) every block.
    const uint64_t captured = holderStats.value("audio_captured", 0ull);
    const uint64_t droppedAtHolder = holderStats.value("audio_dropped", 0ull);
    std::cout << "holder captured " << captured << " sound blocks, sent "
              << holderStats.value("audio_sent", 0ull) << ", dropped " << droppedAtHolder
              << "; A received " << settled[4] << " and forwarded " << settled[5] << "\n";
    ASSERT_GE(captured, 100u);  // 15 s of film at one block in 60 ms
    EXPECT_LE(droppedAtHolder, captured / 20);
    const uint64_t receivedSoundA = settled[4], forwardedSoundA = settled[5],
                   droppedAtA = settled[6];
    EXPECT_GE(double(receivedSoundA), 0.95 * double(captured));
    EXPECT_LE(droppedAtA, receivedSoundA / 20);
    EXPECT_EQ(forwardedSoundA, 10 * (receivedSoundA - droppedAtA));
    const json atBSound = b->Request({{"cmd", "stats"}});
    EXPECT_GE(double(atBSound.value("audio_received", 0ull)), 0.95 * double(captured));

    // The sound parent of the member at `position`, by the layout above.
    auto numberAt = [&](uint64_t position) -> uint32_t {
        if (position == 1) return numberA;
        if (position <= 100) return numberA + uint32_t(position - 1);
        if (position == 101) return numberB;
        return kHighPeers + uint32_t(position - 102);
    };
    auto soundParent = [&](uint64_t position) {
        return position <= 10 ? numberH : numberAt((position - 1) / 10);
    };
    for (auto& [number, p] : counts) {
        const bool fromHolder = number < kHighPeers;
        const uint32_t expected = fromHolder ? numberH : numberA;
        EXPECT_EQ(p.duplicates, 0u) << number;
        const uint64_t position = fromHolder ? number - numberA + 1 : number - kHighPeers + 102;
        EXPECT_EQ(p.blockDuplicates, 0u) << number;
        ASSERT_EQ(p.blockSenders.size(), 1u) << number << " heard sound from more than one";
        EXPECT_EQ(p.blockSenders.begin()->first, soundParent(position)) << number;
        EXPECT_GE(double(p.blocks), 0.95 * double(captured)) << number;
        ASSERT_EQ(p.senders.size(), 1u) << number << " heard from more than one sender";
        EXPECT_EQ(p.senders.begin()->first, expected) << number;
        if (fromHolder) {
            // The holder's hundred get what A got from it (and more if A refused the first).
            EXPECT_GE(p.pieces, receivedA) << number;
        } else {
            // A's block gets what A took; loopback loses nothing, a busy machine only a few.
            EXPECT_GE(double(p.pieces), 0.99 * double(receivedA)) << number;
            EXPECT_LE(p.pieces, receivedA) << number;
        }
    }
}
