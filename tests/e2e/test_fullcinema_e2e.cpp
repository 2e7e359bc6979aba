// The full-screen room against the real server: the holder applies with a film and a name and
// plays it; the members download it in ordered mode, watch the buffering line rise, start
// playing once its first 5013 packs are there and play it to its end with the sound heard.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "client/media/WavFile.h"
#include "client/platform/LocalFiles.h"
#include "client/platform/QtGbk.h"
#include "tests/e2e/FileKit.h"
#include "tests/e2e/Harness.h"
#include "tests/media/MediaTestKit.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::string kMain = "CTolvaneDlg", kFull = "CFullCinemaDlg", kNameDlg = "CInputMovieNameDlg";
// The long film: twice the 5013 packs playing waits for, so that at the fastest pacing the
// download still runs for many seconds after the watch (a pass every 5 s) finds it playable.
constexpr int kFilmSeconds = 40, kFilmKbits = 2000, kFrameRate = 25;
const char* const kConfig = R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 201, "name": "全屏厅", "kind": 2, "group": 1}]
})";

// A film of 320x240 at 25 pictures a second with a 440 Hz tone, at a fixed rate.
bool MakeFilm(const std::string& path, int seconds, int kbits = 4000) {
    const std::string rate = std::to_string(kbits) + "k";
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
        std::to_string(seconds) +
        " -c:v mpeg1video -b:v " + rate + " -minrate " + rate + " -maxrate " + rate +
        " -bufsize " + std::to_string(kbits / 2) + "k "
        "-c:a mp2 -b:a 128k -f mpeg '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The room's player and a film's transfer; an empty object (not null, whose value() throws)
// while there is none.
json Player(Client* c) {
    for (auto& p : c->State().value("player", json::array()))
        if (p["window"] == kFull) return p;
    return json::object();
}

json FilmJob(Client* c, const std::string& name) {
    for (auto& t : c->State().value("transfers", json::array()))
        if (t.value("name", "") == name) return t;
    return json::object();
}

std::string Status(Client* c) { return c->Get(kFull, "status").value("text", ""); }

class FullCinemaE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        ASSERT_TRUE(h_.StartServer(kConfig));
    }

    // A client with the fastest pacing (or the given pause after each pack it uploads), its own
    // download folder and a WAV file as its sound.
    Client* Start(std::string* wav, int uploadPauseMs = 1) {
        ClientOptions o;
        o.profile = h_.Root() + "/profile" + std::to_string(++profiles_);
        fs::create_directories(o.profile);
        OptionData fast;
        fast.downloadSpeed = 100;
        fast.udpUploadSpeed = uploadPauseMs;
        fast.tcpUploadSpeed = uploadPauseMs == 1 ? 1 : 2 * uploadPauseMs;
        fast.downloadFolder = o.profile + "/down/";
        EXPECT_TRUE(fast.Save(o.profile));
        *wav = o.profile + "/out.wav";
        std::ofstream(o.profile + "/Tolvane.ini") << "[media]\nsound_out_file=" << *wav << "\n";
        return h_.StartClient(o);
    }

    // Into the room through the rooms folder, until `members` rows (everyone's row too) show.
    bool Enter(Client* c, size_t members) {
        if (!PickFirstRoom(c) || !c->WaitForWindow(kFull)) return false;
        return c->WaitForControl(kFull, "1016", [&](const json& l) {
            return l.value("items", json::array()).size() >= members;
        });
    }

    // The holder applies with `film` named `name` through the film-name dialog; it plays.
    ::testing::AssertionResult Apply(Client* holder, const std::string& film,
                                     const std::string& name) {
        if (holder->Click(kFull, "1015")["ok"] != true || !holder->WaitForWindow(kNameDlg))
            return ::testing::AssertionFailure() << "no film-name dialog";
        holder->Set(kNameDlg, "1007", film);
        holder->Set(kNameDlg, "1009", name);
        holder->Click(kNameDlg, "1");
        if (!WaitFor(
                [&] {
                    json p = Player(holder);
                    return p.value("source", "") == film && p.value("state", 0) == 3;
                },
                Ms(20000)))
            return ::testing::AssertionFailure() << Player(holder) << holder->Logs();
        return ::testing::AssertionSuccess();
    }

    Harness h_;
    int profiles_ = 0;
};

// A damaged film fails with a clear line at the holder and at the member, and the room goes on;
// then a holder that uploads slower than the film plays: the member's player waits at the end of
// the data, goes on when more arrives and plays the film to its real end, never ending while it
// still downloads. Last a film that keeps its index at its end: the member's player connects
// until the last packs are there, and the room's timer sets it back meanwhile.
TEST_F(FullCinemaE2E, DamagedFilmFailsClearlyASlowDownloadWaitsAndAWaitingPlayerIsSetBack) {
    constexpr int kSeconds = 8, kKbits = 8000;
    const std::string film = h_.Root() + "/slow-reel.mpg";
    if (!MakeFilm(film, kSeconds, kKbits)) GTEST_SKIP() << "no ffmpeg to make the test film";
    ASSERT_GT(fs::file_size(film), size_t(7000 * 1024)) << "too little beyond the first 5013 packs";
    // MP4 as written without moving its index to the front.
    const std::string indexAtEnd = h_.Root() + "/index-at-end.mp4";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                           "testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 12 "
                           "-c:v mpeg4 -b:v 8000k -minrate 8000k -maxrate 8000k -bufsize 4000k "
                           "-c:a aac -f mp4 '" + indexAtEnd + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    // Beyond the playable start (at most a watch pass late) and the 1024 packs the rewind needs,
    // at least three timer periods of the download before the index arrives.
    ASSERT_GT(fs::file_size(indexAtEnd), size_t((5013 + 1400 + 1024 + 3 * 1250) * 1024));
    const std::string damaged = h_.Root() + "/damaged.mpg";
    WriteDamagedFilm(damaged);
    {
        TestClient reg(ServerAddress(), 920003);
        ASSERT_EQ(RegisterAndLogin(reg, Gbk::FromUtf8("放映员"), "pw"), 10000);
    }
    // 2 ms after each UDP pack (two pauses) and 4 ms after each TCP pack: about 250 KB/s, a
    // quarter of the film's 1 MB a second.
    std::string wav[2];
    Client* holder = Start(&wav[0], 2);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(LogIn(holder, 10000)) << holder->Logs();
    ASSERT_TRUE(Enter(holder, 2));
    Client* member = Start(&wav[1]);
    ASSERT_NE(member, nullptr);
    ASSERT_TRUE(EnterAsGuest(member)) << member->Logs();
    ASSERT_TRUE(Enter(member, 3));

    // The next film's offer: the member answers the question about the film before it with the
    // preselected choice (that download goes) when it comes.
    const std::string kConfirm = "CNewVideoConfirmDlg";
    auto takeOffer = [&](const std::string& name) {
        return WaitFor(
            [&] {
                if (member->HasWindow(kConfirm)) member->Click(kConfirm, "1");
                return !FilmJob(member, name).empty() && !member->HasWindow(kConfirm);
            },
            Ms(30000), Ms(200));
    };

    auto withdraw = [&] {
        return holder->Click(kFull, "1015")["ok"] == true &&
               holder->WaitForControl(kFull, "1015",
                                      [](const json& b) { return b["text"] == "申请"; });
    };

    // The damaged film: both players fail and say so, and the line stays while the member's
    // watch goes on finding the download complete; withdrawing frees the room.
    ASSERT_EQ(holder->Click(kFull, "1015")["ok"], true);
    ASSERT_TRUE(holder->WaitForWindow(kNameDlg));
    holder->Set(kNameDlg, "1007", damaged);
    holder->Set(kNameDlg, "1009", "坏片");
    holder->Click(kNameDlg, "1");
    ASSERT_TRUE(WaitFor([&] { return Player(holder).value("state", 0) == 5; }, Ms(20000)))
        << Player(holder);
    EXPECT_FALSE(Player(holder).value("error", "").empty());
    auto failedLine = [](const json& l) {
        return l["text"] == "电影文件已损坏，无法播放！" && l.value("visible", false);
    };
    EXPECT_TRUE(holder->WaitForControl(kFull, "status", failedLine)) << holder->Get(kFull, "status");
    ASSERT_TRUE(WaitFor(
        [&] {
            json p = Player(member);
            return p.value("state", 0) == 5 &&
                   p.value("source", "") == FilmJob(member, "damaged.mpg").value("path", "-");
        },
        Ms(60000)))
        << Player(member) << FilmJob(member, "damaged.mpg") << member->Logs();
    EXPECT_FALSE(Player(member).value("error", "").empty());
    EXPECT_TRUE(FilmJob(member, "damaged.mpg").value("complete", false));
    EXPECT_TRUE(member->WaitForControl(kFull, "status", failedLine)) << member->Get(kFull, "status");
    // More than one pass of the watch (5 s), each of which finds the download complete.
    EXPECT_FALSE(member->WaitForControl(kFull, "status", [&](const json& l) { return !failedLine(l); },
                                        Ms(7000)))
        << member->Get(kFull, "status");
    ASSERT_TRUE(withdraw());

    ASSERT_TRUE(Apply(holder, film, "慢片"));
    ASSERT_TRUE(takeOffer("slow-reel.mpg")) << member->Logs();
    struct {
        bool waitedWhileDownloading = false, endedEarly = false;
        int bufferingAtFirstWait = -1;
    } seen;
    ASSERT_TRUE(WaitFor(
        [&] {
            json p = Player(member);
            json job = FilmJob(member, "slow-reel.mpg");
            const bool complete = job.value("complete", false);
            const int buffering = p.value("buffering_count", 0);
            if (!complete && p.value("end_count", 0) > 0) seen.endedEarly = true;
            if (!complete && p.value("state", 0) == 2 && p.value("position", 0) > 1000) {
                seen.waitedWhileDownloading = true;
                if (seen.bufferingAtFirstWait < 0) seen.bufferingAtFirstWait = buffering;
            }
            return complete && p.value("end_count", 0) >= 1;
        },
        Ms(240000), Ms(100)))
        << Player(member) << FilmJob(member, "slow-reel.mpg") << member->Logs();
    EXPECT_TRUE(seen.waitedWhileDownloading) << "the download never fell behind the player";
    EXPECT_FALSE(seen.endedEarly) << "the player ended while the film still downloaded";
    // How often it waits depends on how far the download falls behind on this machine; one wait
    // counted as buffering, then the end reached with the pictures, is what the user sees.
    EXPECT_GE(seen.bufferingAtFirstWait, 1) << "the wait at the data's end was not counted";
    json p = Player(member);
    EXPECT_EQ(p.value("end_count", 0), 1) << p;
    EXPECT_GT(p.value("pictures_drawn", 0), uint64_t(kSeconds * kFrameRate * 95 / 100)) << p;
    EXPECT_TRUE(FilmJob(member, "slow-reel.mpg").value("ordered", false));
    EXPECT_EQ(Sha256(FilmJob(member, "slow-reel.mpg")["path"]), Sha256(film));

    // The film with its index at its end.
    ASSERT_TRUE(withdraw());
    ASSERT_TRUE(Apply(holder, indexAtEnd, "索引在后"));
    ASSERT_TRUE(takeOffer("index-at-end.mp4")) << member->Logs();
    struct {
        bool connectingWhileDownloading = false, setBackWhileConnecting = false;
    } waited;
    ASSERT_TRUE(WaitFor(
        [&] {
            json p = Player(member);
            json job = FilmJob(member, "index-at-end.mp4");
            if (p.value("source", "") != job.value("path", "-")) return false;
            if (!job.value("complete", false) && p.value("state", 0) == 1) {
                waited.connectingWhileDownloading = true;
                if (p.value("seek_count", 0) > 0) waited.setBackWhileConnecting = true;
            }
            return job.value("complete", false) && p.value("state", 0) == 3 &&
                   p.value("pictures_drawn", 0) > 0;
        },
        Ms(240000), Ms(200)))
        << Player(member) << FilmJob(member, "index-at-end.mp4") << member->Logs();
    EXPECT_TRUE(waited.connectingWhileDownloading) << "the player opened before the index came";
    EXPECT_TRUE(waited.setBackWhileConnecting) << "the timer never set the waiting player back";
    EXPECT_TRUE(FilmJob(member, "index-at-end.mp4").value("ordered", false));
}

TEST_F(FullCinemaE2E, MembersPlayTheHoldersFilmWhileItDownloads) {
    const std::string film = h_.Root() + "/night-train.mpg";
    if (!MakeFilm(film, kFilmSeconds, kFilmKbits)) GTEST_SKIP() << "no ffmpeg to make the test film";
    const uint32_t filmPacks = uint32_t((fs::file_size(film) + 1023) / 1024);
    ASSERT_GT(filmPacks, 2u * 5013u);

    {
        TestClient reg(ServerAddress(), 920001);
        ASSERT_EQ(RegisterAndLogin(reg, Gbk::FromUtf8("放映员"), "pw"), 10000);
    }

    std::string wavs[3];
    Client* members[2];
    for (int i = 0; i < 2; ++i) {
        members[i] = Start(&wavs[i + 1]);
        ASSERT_NE(members[i], nullptr);
        ASSERT_TRUE(EnterAsGuest(members[i])) << members[i]->Logs();
        ASSERT_TRUE(Enter(members[i], size_t(2 + i))) << members[i]->Logs();
    }
    Client* holder = Start(&wavs[0]);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(LogIn(holder, 10000)) << holder->Logs();
    ASSERT_TRUE(Enter(holder, 4)) << holder->Logs();

    // Applying: the film-name dialog with a film that is not there, then the film and its name.
    ASSERT_EQ(holder->Click(kFull, "1015")["ok"], true);
    ASSERT_TRUE(holder->WaitForWindow(kNameDlg));
    ASSERT_EQ(holder->Set(kNameDlg, "1007", h_.Root() + "/missing.mpg")["ok"], true);
    ASSERT_EQ(holder->Set(kNameDlg, "1009", "夜车")["ok"], true);
    ASSERT_EQ(holder->Click(kNameDlg, "1")["ok"], true);
    json box;
    ASSERT_TRUE(holder->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "电影文件不存在！");
    holder->Answer("确定");
    ASSERT_EQ(holder->Set(kNameDlg, "1007", film)["ok"], true);
    ASSERT_EQ(holder->Click(kNameDlg, "1")["ok"], true);

    // The token list names the holder: its film plays at once, and the queue shows its name.
    ASSERT_TRUE(WaitFor([&] { return Player(holder).value("state", 0) == 3; }, Ms(20000)))
        << Player(holder) << holder->Logs();
    EXPECT_EQ(Player(holder)["source"], film);
    EXPECT_TRUE(holder->WaitForControl(kFull, "1015",
                                       [](const json& b) { return b["text"] == "撤销"; }));
    for (Client* m : members)
        EXPECT_TRUE(m->WaitForControl(kFull, "1010", [](const json& l) {
            auto items = l.value("items", json::array());
            return items.size() == 1 &&
                   items[0].get<std::string>().find("<<夜车>>") != std::string::npos;
        })) << m->Get(kFull, "1010");

    // Both members download it and show the buffering line until playing starts.
    const std::regex buffering(R"(缓冲 (\d+)%     下载速度：\d+k/s)");
    struct Seen {
        std::vector<int> percents;
        bool connecting = false;
        int32_t prefixAtStart = -1;
        bool completeAtStart = true;
    } seen[2];
    bool bothPlaying = WaitFor(
        [&] {
            bool all = true;
            for (int i = 0; i < 2; ++i) {
                Seen& s = seen[i];
                if (s.prefixAtStart >= 0) continue;
                const std::string status = Status(members[i]);
                std::smatch m;
                if (std::regex_match(status, m, buffering)) {
                    const int p = std::stoi(m[1]);
                    if (s.percents.empty() || s.percents.back() != p) s.percents.push_back(p);
                }
                s.connecting |= status == "正在连接...";
                json p = Player(members[i]);
                if (p.value("state", 0) == 3 || p.value("state", 0) == 2) {
                    json job = FilmJob(members[i], "night-train.mpg");
                    s.prefixAtStart = job.value("prefix_end", -1);
                    s.completeAtStart = job.value("complete", true);
                } else {
                    all = false;
                }
            }
            return all;
        },
        Ms(180000), Ms(200));
    ASSERT_TRUE(bothPlaying) << Player(members[0]) << Player(members[1])
                             << FilmJob(members[0], "night-train.mpg") << members[0]->Logs();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("member " + std::to_string(i));
        ASSERT_GE(seen[i].percents.size(), 2u) << "the buffering line did not rise";
        EXPECT_TRUE(std::is_sorted(seen[i].percents.begin(), seen[i].percents.end()));
        EXPECT_GE(seen[i].prefixAtStart, 5012) << "playing started before 5013 packs were there";
        EXPECT_FALSE(seen[i].completeAtStart) << "playing waited for the whole film";
        json job = FilmJob(members[i], "night-train.mpg");
        EXPECT_TRUE(job.value("ordered", false)) << job;
    }

    // They play it to its end with the download complete: nearly every picture drawn, the tone
    // heard.
    for (int i = 0; i < 2; ++i) {
        Client* m = members[i];
        SCOPED_TRACE("member " + std::to_string(i));
        ASSERT_TRUE(WaitFor([&] { return Player(m).value("end_count", 0) >= 1; }, Ms(120000)))
            << Player(m);
        json job = FilmJob(m, "night-train.mpg");
        ASSERT_TRUE(WaitFor([&] { return FilmJob(m, "night-train.mpg").value("complete", false); },
                            Ms(60000)))
            << job;
        EXPECT_EQ(Sha256(FilmJob(m, "night-train.mpg")["path"]), Sha256(film));
        EXPECT_GT(Player(m).value("pictures_drawn", 0), uint64_t(kFilmSeconds * kFrameRate * 95 / 100))
            << Player(m);
        EXPECT_TRUE(m->WaitForControl(kFull, "status",
                                      [](const json& l) { return l["text"] == "下载完成"; }));
        WavFormat format;
        std::vector<uint8_t> pcm;
        std::string error;
        ASSERT_TRUE(ReadWav(wavs[i + 1], format, pcm, error)) << error;
        ASSERT_GT(pcm.size(), size_t(8000 * 2 * 5)) << "less than five seconds were heard";
        EXPECT_NEAR(DominantFrequency(pcm), 440, 10);
    }
}

// A new film while the room's film downloads: "否" keeps the first film, "是" with the second
// choice keeps the old download going beside the new one, "是" with the first choice deletes it.
TEST_F(FullCinemaE2E, AnotherFilmAsksTheMemberAndEachChoiceDoesWhatItSays) {
    const std::string films[] = {h_.Root() + "/a-reel.mpg", h_.Root() + "/b-reel.mpg",
                                 h_.Root() + "/c-reel.mpg", h_.Root() + "/d-reel.mpg"};
    for (const std::string& f : films)
        if (!MakeFilm(f, 3)) GTEST_SKIP() << "no ffmpeg to make the test films";
    {
        TestClient reg(ServerAddress(), 920002);
        ASSERT_EQ(RegisterAndLogin(reg, Gbk::FromUtf8("放映员"), "pw"), 10000);
    }
    std::string wav[2];
    Client* member = Start(&wav[1]);
    ASSERT_NE(member, nullptr);
    ASSERT_TRUE(EnterAsGuest(member)) << member->Logs();
    ASSERT_TRUE(Enter(member, 2));
    Client* holder = Start(&wav[0]);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(LogIn(holder, 10000)) << holder->Logs();
    ASSERT_TRUE(Enter(holder, 3));

    ASSERT_TRUE(Apply(holder, films[0], "A"));
    ASSERT_TRUE(WaitFor([&] { return FilmJob(member, "a-reel.mpg").value("complete", false); },
                        Ms(60000)))
        << FilmJob(member, "a-reel.mpg");
    ASSERT_TRUE(WaitFor([&] { return Player(member).value("source", "") ==
                                     FilmJob(member, "a-reel.mpg")["path"]; },
                        Ms(20000)))
        << Player(member);

    struct Case {
        const char* reel;
        const char* radio;   // nullptr: the preselected choice
        const char* button;  // "1" 是, "2" 否
        bool newJob;         // the new film downloads
        const char* gone;    // the download deleted by the choice, or nullptr
        const char* kept;    // a download that stays
    } cases[] = {
        {"b-reel.mpg", nullptr, "2", false, nullptr, "a-reel.mpg"},
        {"c-reel.mpg", "1129", "1", true, nullptr, "a-reel.mpg"},
        {"d-reel.mpg", nullptr, "1", true, "c-reel.mpg", "a-reel.mpg"},
    };
    const std::string kConfirm = "CNewVideoConfirmDlg";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.reel);
        // The holder withdraws and applies again with the next film.
        ASSERT_EQ(holder->Click(kFull, "1015")["ok"], true);
        ASSERT_TRUE(holder->WaitForControl(kFull, "1015",
                                           [](const json& b) { return b["text"] == "申请"; }));
        ASSERT_TRUE(Apply(holder, films[i + 1], c.reel));
        ASSERT_TRUE(member->WaitForWindow(kConfirm)) << member->Logs();
        std::string goneData;
        if (c.gone) goneData = FilmJob(member, c.gone).value("path", "");
        if (c.radio) {
            ASSERT_EQ(member->Click(kConfirm, c.radio)["ok"], true);
        }
        ASSERT_EQ(member->Click(kConfirm, c.button)["ok"], true);
        ASSERT_TRUE(WaitFor([&] { return !member->HasWindow(kConfirm); }, Ms(10000)));
        if (c.newJob) {
            EXPECT_TRUE(WaitFor([&] { return !FilmJob(member, c.reel).empty(); }, Ms(10000)));
            EXPECT_TRUE(FilmJob(member, c.reel).value("ordered", false));
        } else {
            EXPECT_TRUE(FilmJob(member, c.reel).empty()) << "the declined film downloads";
            // Its repeated offer (the answer to the member's own question) is not asked again.
            EXPECT_FALSE(member->WaitForWindow(kConfirm, Ms(3000)));
        }
        if (c.gone) {
            EXPECT_TRUE(FilmJob(member, c.gone).empty());
            EXPECT_FALSE(goneData.empty());
            EXPECT_FALSE(fs::exists(goneData)) << goneData;
            json rows = member->Get(kMain, "1001").value("rows", json::array());
            for (auto& r : rows) EXPECT_NE(r[0], c.gone) << "its row stays in the downloads";
        }
        EXPECT_TRUE(FilmJob(member, c.kept).value("complete", false)) << c.kept;
    }
}

}  // namespace
