// The programme guide against the real server: a privileged user makes a shared film today's
// film and adds TV stations (one a film served over HTTP on loopback, one that never answers);
// a plain user watches the film while it downloads and plays the stations, without the editing
// commands; the removal of a station leaves the lists of the server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/media/WavFile.h"
#include "client/platform/LocalFiles.h"
#include "client/transfer/TransferListLogic.h"
#include "common/Gbk.h"
#include "tests/e2e/BroadcastKit.h"
#include "tests/e2e/FileKit.h"
#include "tests/e2e/Harness.h"
#include "tests/media/MediaTestKit.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::string kGuide = "CTodayProgramDlg", kNewStation = "CNewTodayTvDlg";
constexpr int kHttpPort = 18870, kDeadPort = 18871;
const char* const kConfig = R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1}],
  "admins": {"10000": -1}
})";

bool RunFfmpeg(const std::string& args) {
    return std::system(("ffmpeg -nostdin -y -loglevel error " + args + " >/dev/null 2>&1").c_str()) ==
           0;
}

bool PortAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string ProgramOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

json Guide(Client* c) { return c->State().value("guide", json()); }

json Job(Client* c, uint32_t fileId) {
    for (auto& t : c->State().value("transfers", json::array()))
        if (t.value("file_id", 0u) == fileId) return t;
    return json();
}

// The player `id` of the guide's visible page.
json Player(Client* c, const std::string& id) { return c->Get(kGuide, id).value("player", json()); }

// The number of stations the server lists now, asked over a connection of its own; once the
// server has handled the request, the whole list is in.
size_t StationsOnServer() {
    TestClient c(ServerAddress(), 930003);
    c.Send(TestClient::Header(MSG_TV_STATIONS, 0, 0, {}, c.cn()));
    if (!c.Handled()) return 0;
    size_t n = 0;
    while (c.Wait(MSG_TV_STATIONS, 0)) ++n;
    return n;
}

class GuideE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        film_ = h_.Root() + "/today-film.mpg";
        const std::string stationDir = h_.Root() + "/www";
        fs::create_directories(stationDir);
        // About 8 MB: well past the 5,012 packs a film needs before it starts.
        if (!RunFfmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 "
                       "-t 30 -c:v mpeg1video -b:v 2000k -minrate 2000k -maxrate 2000k -bufsize 1835k -c:a mp2 " +
                       film_) ||
            !RunFfmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 "
                       "-t 20 -c:v mpeg1video -c:a mp2 " + stationDir + "/station.mpg"))
            GTEST_SKIP() << "no ffmpeg to make the test films";
        const std::string python = ProgramOnPath("python3");
        if (python.empty()) GTEST_SKIP() << "no python3 to serve the station";
        std::string error;
        ASSERT_TRUE(http_.Start(python,
                                {"-m", "http.server", std::to_string(kHttpPort), "--bind",
                                 "127.0.0.1", "--directory", stationDir},
                                h_.Root() + "/http.log", error))
            << error;
        ASSERT_TRUE(WaitFor([] { return PortAccepts(kHttpPort); }, Ms(20000)));
        ASSERT_TRUE(h_.StartServer(kConfig));
        TestClient reg(ServerAddress(), 930001);
        ASSERT_EQ(RegisterAndLogin(reg, "guide-admin", "pw"), 10000);
        TestClient reg2(ServerAddress(), 930002);
        ASSERT_EQ(RegisterAndLogin(reg2, "viewer", "pw"), 10001);
    }

    void TearDown() override { http_.Stop(Ms(2000)); }

    // A client with its own download folder and a WAV file as its sound (`*wav`, if given):
    // `requestMs` paces its downloads, its uploads go at full speed.
    Client* Start(int userId, int requestMs, std::string* wav = nullptr) {
        ClientOptions o;
        o.profile = h_.Root() + "/profile" + std::to_string(++profiles_);
        fs::create_directories(o.profile);
        OptionData opt;
        opt.downloadSpeed = requestMs;
        opt.udpUploadSpeed = 1;
        opt.tcpUploadSpeed = 1;
        opt.downloadFolder = o.profile + "/down/";
        EXPECT_TRUE(opt.Save(o.profile));
        if (wav) {
            *wav = o.profile + "/out.wav";
            std::ofstream(o.profile + "/Tolvane.ini") << "[media]\nsound_out_file=" << *wav << "\n";
        }
        Client* c = h_.StartClient(o);
        if (!c) return nullptr;
        if (!(userId ? LogIn(c, userId) : EnterAsGuest(c))) {
            ADD_FAILURE() << c->Name() << " did not get in\n" << c->Logs();
            return nullptr;
        }
        return c;
    }

    // A right click on `list` of the guide at `row` and command `id` of its menu.
    json GuideMenu(Client* c, const std::string& list, int row, int id) {
        EXPECT_EQ(c->Request({{"cmd", "activate"},
                              {"window", kGuide},
                              {"id", list},
                              {"row", row},
                              {"right", true}})["ok"],
                  true);
        json answer;
        WaitFor(
            [&] {
                answer = c->Command(kGuide, id);
                return answer["ok"] == true;
            },
            Ms(3000));
        return answer;
    }

    // Command 123 on row `row` of the shared-file list, until the guide lists `films` films.
    bool MakeTodayFilm(Client* admin, int row, size_t films) {
        return WaitFor(
            [&] {
                EXPECT_EQ(admin->Request({{"cmd", "activate"},
                                          {"window", kMain},
                                          {"id", "1002"},
                                          {"row", row},
                                          {"right", true}})["ok"],
                          true);
                if (!WaitFor([&] { return admin->Command(kMain, 123)["ok"] == true; }, Ms(3000)))
                    return false;
                return WaitFor([&] { return Guide(admin)["films"].size() == films; }, Ms(2000));
            },
            Ms(30000));
    }

    void AddStation(Client* c, const std::string& name, const std::string& address) {
        ASSERT_EQ(GuideMenu(c, "1160", -1, 125)["ok"], true);
        ASSERT_TRUE(c->WaitForWindow(kNewStation));
        ASSERT_EQ(c->Set(kNewStation, "1009", name)["ok"], true);
        ASSERT_EQ(c->Set(kNewStation, "1161", address)["ok"], true);
        ASSERT_EQ(c->Click(kNewStation, "1")["ok"], true);
    }

    Harness h_;
    ChildProcess http_;
    std::string film_;
    int profiles_ = 0;
};

TEST_F(GuideE2E, PrivilegedUserFillsTheGuideAndAPlainUserWatchesIt) {
    const std::string live = "http://127.0.0.1:" + std::to_string(kHttpPort) + "/station.mpg";
    const std::string dead = "http://127.0.0.1:" + std::to_string(kDeadPort) + "/none.mpg";
    Client* admin = Start(10000, 100);
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(Guide(admin)["visible"], true);

    // The privileged user shares the film and makes it today's film from the shared-file list.
    ASSERT_EQ(admin->Command(kMain, 32803)["ok"], true);
    ASSERT_TRUE(WaitFor(
        [&] { return admin->Request({{"cmd", "filedialog"}, {"path", film_}})["ok"] == true; },
        Ms(10000)));
    uint32_t id = 0;
    ASSERT_TRUE(admin->WaitForControl(kMain, "1002", [&](const json& l) {
        if (l.value("file_ids", json::array()).empty()) return false;
        id = l["file_ids"][0];
        return true;
    }));
    ASSERT_EQ(admin->Request({{"cmd", "select"},
                              {"window", kMain},
                              {"id", "1000"},
                              {"folder", "电影共享"}})["ok"],
              true);
    ASSERT_TRUE(MakeTodayFilm(admin, 0, 1)) << Guide(admin);
    EXPECT_EQ(Guide(admin)["films"][0]["file_id"], id);

    // A damaged film beside it, shared and made today's film the same way.
    const std::string damaged = h_.Root() + "/damaged-film.mpg";
    WriteDamagedFilm(damaged);
    ASSERT_EQ(admin->Command(kMain, 32803)["ok"], true);
    ASSERT_TRUE(WaitFor(
        [&] { return admin->Request({{"cmd", "filedialog"}, {"path", damaged}})["ok"] == true; },
        Ms(10000)));
    int damagedRow = -1;
    uint32_t damagedId = 0;
    ASSERT_TRUE(admin->WaitForControl(kMain, "1002", [&](const json& l) {
        json ids = l.value("file_ids", json::array());
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] != id) damagedRow = int(i), damagedId = ids[i];
        return damagedRow >= 0;
    }));
    ASSERT_TRUE(MakeTodayFilm(admin, damagedRow, 2)) << Guide(admin);

    // Two stations: one that never answers, one served over HTTP.
    ASSERT_EQ(admin->Request({{"cmd", "select"}, {"window", kGuide}, {"id", "1159"}, {"row", 1}})["ok"],
              true);
    AddStation(admin, "无信号", dead);
    AddStation(admin, "本地台", live);
    ASSERT_TRUE(WaitFor(
        [&] {
            json s = Guide(admin)["stations"];
            return s.size() == 2 && s[0]["id"] != 0 && s[1]["id"] != 0;
        },
        Ms(10000)))
        << Guide(admin);

    // The plain user finds both lists at login, the film listed with its size.
    std::string viewerWav;
    Client* viewer = Start(10001, 400, &viewerWav);
    ASSERT_NE(viewer, nullptr);
    // The lists are asked for once the rooms folder shows, films first: with the stations the
    // films are all there.
    json g;
    ASSERT_TRUE(WaitFor([&] { return (g = Guide(viewer))["stations"].size() >= 2; }, Ms(10000)))
        << g;
    ASSERT_EQ(g["films"].size(), 2u) << g;
    ASSERT_EQ(g["stations"].size(), 2u) << g;
    json films = viewer->Get(kGuide, "1155");
    int filmRow = -1, damagedFilmRow = -1;
    for (size_t i = 0; i < films["rows"].size(); ++i) {
        if (films["rows"][i][0] == "today-film.mpg") filmRow = int(i);
        if (films["rows"][i][0] == "damaged-film.mpg") damagedFilmRow = int(i);
    }
    ASSERT_GE(filmRow, 0) << films;
    ASSERT_GE(damagedFilmRow, 0) << films;
    EXPECT_EQ(films["rows"][filmRow][1], SizeText(uint32_t(fs::file_size(film_))));

    // The damaged film downloads, fails in the player and says so; the line stays while the
    // watch (a pass every 5 s) finds the download complete.
    ASSERT_EQ(viewer->Request({{"cmd", "activate"},
                               {"window", kGuide},
                               {"id", "1155"},
                               {"row", damagedFilmRow}})["ok"],
              true);
    ASSERT_TRUE(WaitFor(
        [&] {
            json job = Job(viewer, damagedId), p = Player(viewer, "1142");
            return !job.is_null() && job.value("complete", false) && !p.is_null() &&
                   p.value("state", 0) == 5;
        },
        Ms(60000)))
        << Job(viewer, damagedId) << Player(viewer, "1142") << viewer->Logs();
    EXPECT_FALSE(Player(viewer, "1142").value("error", "").empty());
    auto failed = [](const json& p) { return p["message"] == "电影文件已损坏，无法播放！"; };
    EXPECT_TRUE(viewer->WaitForControl(kGuide, "223", failed)) << viewer->Get(kGuide, "223");
    EXPECT_FALSE(viewer->WaitForControl(kGuide, "223", [&](const json& p) { return !failed(p); },
                                        Ms(7000)))
        << viewer->Get(kGuide, "223");

    // It plays while it downloads, in ordered mode, after the buffer has filled.
    ASSERT_EQ(
        viewer->Request({{"cmd", "activate"}, {"window", kGuide}, {"id", "1155"}, {"row", filmRow}})["ok"],
        true);
    bool sawBuffer = false, playedWhileDownloading = false;
    json job, player;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string message = viewer->Get(kGuide, "223").value("message", "");
            sawBuffer = sawBuffer || message.rfind("缓冲 ", 0) == 0;
            job = Job(viewer, id);
            player = Player(viewer, "1142");
            if (!player.is_null() && player["state"] == 3 && player["pictures_drawn"] > 0 &&
                !job.is_null() && job["complete"] == false)
                playedWhileDownloading = true;
            return playedWhileDownloading || (!job.is_null() && job["complete"] == true);
        },
        Ms(120000), Ms(200)))
        << job << "\n" << player;
    EXPECT_TRUE(playedWhileDownloading) << job << "\n" << player;
    EXPECT_TRUE(sawBuffer);
    EXPECT_EQ(job["ordered"], true) << job;
    {
        bool listed = false;
        for (auto& r : viewer->Get(kMain, "1001").value("rows", json::array()))
            listed = listed || r[0] == "today-film.mpg";
        EXPECT_TRUE(listed) << viewer->Get(kMain, "1001");
    }
    ASSERT_TRUE(WaitFor([&] { return Job(viewer, id).value("complete", false); }, Ms(120000)))
        << Job(viewer, id);
    ASSERT_TRUE(viewer->WaitForControl(kGuide, "223", [](const json& p) {
        return p["message"] == "下载完成";
    }));
    // Its tone is heard (the film's sound alone so far: no station has played yet).
    {
        WavFormat format;
        std::vector<uint8_t> pcm;
        std::string error;
        ASSERT_TRUE(ReadWav(viewerWav, format, pcm, error)) << error;
        ASSERT_GT(pcm.size(), size_t(8000 * 2 * 3)) << "less than three seconds were heard";
        EXPECT_NEAR(DominantFrequency(pcm), 440, 10);
    }

    // Stations: the plain user's menu has no add or delete.
    ASSERT_EQ(viewer->Request({{"cmd", "select"}, {"window", kGuide}, {"id", "1159"}, {"row", 1}})["ok"],
              true);
    ASSERT_EQ(viewer->Request({{"cmd", "activate"},
                               {"window", kGuide},
                               {"id", "1160"},
                               {"row", 0},
                               {"right", true}})["ok"],
              true);
    ASSERT_TRUE(viewer->WaitForControl(kGuide, "226", [](const json& p) {
        return p["last_menu"] == json::array({124});
    }));
    EXPECT_NE(viewer->Command(kGuide, 125)["ok"], true);
    EXPECT_NE(viewer->Command(kGuide, 126)["ok"], true);
    ASSERT_EQ(viewer->Command(kGuide, 124)["ok"], true);
    // The station that does not answer fails in the second player, and the page goes on.
    ASSERT_TRUE(WaitFor([&] { return Player(viewer, "1147").value("state", 0) == 5; }, Ms(30000)))
        << Player(viewer, "1147");
    EXPECT_EQ(viewer->Get(kGuide, "226")["shown"], "media");
    // The live one plays with pictures drawn.
    ASSERT_EQ(viewer->Request({{"cmd", "activate"}, {"window", kGuide}, {"id", "1160"}, {"row", 1}})["ok"],
              true);
    ASSERT_TRUE(WaitFor(
        [&] {
            player = Player(viewer, "1147");
            return player.value("source", "") == live && player.value("state", 0) == 3 &&
                   player.value("pictures_drawn", 0) > 50;
        },
        Ms(30000)))
        << player;
    EXPECT_EQ(viewer->Get(kGuide, "226")["message"], "您已经选择 本地台 播放，请耐心等待一会...");

    // The privileged user removes the live station: its list and the server's lose it.
    ASSERT_EQ(GuideMenu(admin, "1160", 1, 126)["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return Guide(admin)["stations"].size() == 1; }, Ms(5000)));
    // The administrator's row goes at once, before the server has the deletion; the newcomer's
    // list comes from the server, which handles another connection's messages in either order.
    // The deletion has no answer and no log line: the server's own list tells.
    ASSERT_TRUE(WaitFor([] { return StationsOnServer() == 1; }, Ms(20000), Ms(200)));
    Client* guest = Start(0, 100);
    ASSERT_NE(guest, nullptr);
    ASSERT_TRUE(WaitFor(
        [&] {
            g = Guide(guest);
            return g["films"].size() == 2 && !g["stations"].empty();
        },
        Ms(10000)))
        << g;
    ASSERT_EQ(g["stations"].size(), 1u) << g;
    EXPECT_EQ(g["stations"][0]["address"], dead);
    EXPECT_EQ(Guide(admin)["stations"][0]["address"], dead);
}

}  // namespace
