// Shared films against the real server: one client shares a file through the share command and
// its file dialog, others find it with the search window and download it; what a user sees in
// the downloads and shared-file lists, and the bytes that land in the download folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "client/platform/LocalFiles.h"
#include "client/platform/QtGbk.h"
#include "tests/e2e/BroadcastKit.h"
#include "tests/e2e/FileKit.h"
#include "tests/e2e/Harness.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::string kSearch = "CSearchDlg", kDownloads = "1001", kShares = "1002";
const std::string kServer = e2e::ServerAddress();
constexpr uint32_t kFilmBytes = 10 * 1048576;
constexpr int kRequestIntervalMs = 100;  // the fastest options
const char* const kConfig = R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1}],
  "forbidden_files": ["banned-reel.bin"]
})";

// The present packs of a progress file.
size_t MarkedPacks(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    size_t n = 0;
    for (char c; in.get(c);) n += c != 0;
    return n;
}

// The client's job of `fileId` in its state; null while it has none.
json Job(Client* c, uint32_t fileId) {
    json state = c->State();
    for (auto& t : state.value("transfers", json::array()))
        if (t.value("file_id", 0u) == fileId) return t;
    return json();
}

json List(Client* c, const std::string& id) { return c->Get(kMain, id); }

class FilmListsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        ASSERT_TRUE(h_.StartServer(kConfig));
    }

    // A client with the fastest pacing (request interval 100 ms, pauses of 1 ms) and its own
    // download folder, entered as a guest.
    Client* Start(const std::string& profile = {}, int host = 0) {
        ClientOptions o;
        o.host = host;
        if (profile.empty()) {
            o.profile = h_.Root() + "/profile" + std::to_string(++profiles_);
            fs::create_directories(o.profile);
            OptionData fast;
            fast.downloadSpeed = kRequestIntervalMs;
            fast.udpUploadSpeed = 1;
            fast.tcpUploadSpeed = 1;
            fast.downloadFolder = o.profile + "/down/";
            EXPECT_TRUE(fast.Save(o.profile));
        } else {
            o.profile = profile;
        }
        Client* c = h_.StartClient(o);
        if (c && !EnterAsGuest(c)) {
            ADD_FAILURE() << c->Name() << " did not get in\n" << c->Logs();
            return nullptr;
        }
        return c;
    }

    // The share command (32803) with its file dialog; returns the new share's file id.
    uint32_t Share(Client* c, const std::string& path) {
        EXPECT_EQ(c->Command(kMain, 32803)["ok"], true);
        EXPECT_TRUE(WaitFor(
            [&] {
                return c->Request({{"cmd", "filedialog"}, {"path", path}})["ok"] == true;
            },
            Ms(10000)));
        uint32_t id = 0;
        EXPECT_TRUE(c->WaitForControl(
            kMain, kShares,
            [&](const json& l) {
                auto rows = l.value("rows", json::array());
                for (size_t i = 0; i < rows.size(); ++i)
                    if (rows[i][2] == path) {
                        id = l["file_ids"][i];
                        return true;
                    }
                return false;
            },
            Ms(10000)))
            << List(c, kShares);
        return id;
    }

    // The search window finds `word` in one film of kFilmBytes; "下载" starts it.
    void SearchAndDownload(Client* c, const std::string& word) {
        ASSERT_EQ(c->Command(kMain, 32802)["ok"], true);
        ASSERT_TRUE(c->WaitForWindow(kSearch));
        ASSERT_EQ(c->Set(kSearch, "1002", word)["ok"], true);
        // The holder's first progress report (up to 5 s) makes the film findable.
        json found;
        ASSERT_TRUE(WaitFor(
            [&] {
                c->Click(kSearch, "999");
                return c->WaitForControl(
                    kSearch, "1000",
                    [&](const json& l) {
                        found = l;
                        return l.value("rows", json::array()).size() == 1;
                    },
                    Ms(1500));
            },
            Ms(30000)))
            << found;
        EXPECT_EQ(found["rows"][0][2], "10.00MB");
        ASSERT_EQ(
            c->Request({{"cmd", "select"}, {"window", kSearch}, {"id", "1000"}, {"row", 0}})["ok"],
            true);
        ASSERT_EQ(c->Click(kSearch, "105")["ok"], true);
    }

    // A right click on row `row` of the downloads list and command `id` of its menu.
    void DownloadsMenu(Client* c, int row, int id) {
        ASSERT_EQ(c->Request({{"cmd", "select"},
                              {"window", kMain},
                              {"id", "1000"},
                              {"folder", "电影下载"}})["ok"],
                  true);
        ASSERT_TRUE(c->WaitForControl(kMain, kDownloads,
                                      [](const json& l) { return l["visible"] == true; }));
        ASSERT_EQ(c->Request({{"cmd", "activate"},
                              {"window", kMain},
                              {"id", kDownloads},
                              {"row", row},
                              {"right", true}})["ok"],
                  true);
        ASSERT_TRUE(WaitFor([&] { return c->Command(kMain, id)["ok"] == true; }, Ms(20000)));
    }

    bool WaitComplete(Client* c, uint32_t fileId, Ms timeout) {
        return WaitFor([&] { return Job(c, fileId).value("complete", false); }, timeout, Ms(250));
    }

    Harness h_;
    int profiles_ = 0;
};

const std::regex kPercent(R"(\d+\.\d\d%)"), kRate(R"(\d+ k/s)");

TEST_F(FilmListsE2E, SharedFilmIsFoundDownloadedAndServedOnByItsReceiver) {
    Client* a = Start();
    Client* b = Start();
    Client* c = Start();
    ASSERT_TRUE(a && b && c);
    const std::string film = h_.Root() + "/tolvane-random-film.bin";
    WriteRandomFile(film, kFilmBytes, 12);
    const uint32_t id = Share(a, film);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(List(a, kShares)["icons"], json::array({0}));

    SearchAndDownload(b, "random");
    // The row: icon 1, then "%0.2f%" and " k/s" once the refresh has a rate.
    json row;
    ASSERT_TRUE(b->WaitForControl(
        kMain, kDownloads,
        [&](const json& l) {
            row = l;
            return l["rows"].size() == 1 && l["icons"][0] == 1 &&
                   std::regex_match(l["rows"][0][1].get<std::string>(), kPercent) &&
                   std::regex_match(l["rows"][0][2].get<std::string>(), kRate);
        },
        Ms(20000)))
        << row;
    EXPECT_EQ(row["rows"][0][0], "tolvane-random-film.bin");

    // C joins while B is still receiving: both A and B serve it, and C's request thread sleeps
    // T / 2 after each request of the file.
    ASSERT_TRUE(WaitFor([&] { return Job(b, id).value("received", 0u) >= 300; }, Ms(30000)))
        << "A " << Job(a, id) << "\nB " << Job(b, id) << "\nB " << b->State()["routes"];
    const uint64_t aSent = Job(a, id).value("packs_sent", 0u);
    SearchAndDownload(c, "random");
    ASSERT_TRUE(
        WaitFor([&] { return Job(c, id).value("partners", json::array()).size() == 2; }, Ms(20000)))
        << Job(c, id);
    EXPECT_FALSE(Job(b, id).value("complete", true)) << "B finished before C joined";
    ASSERT_TRUE(WaitFor(
        [&] {
            return Job(b, id).value("packs_sent", 0u) > 0 &&
                   Job(a, id).value("packs_sent", 0u) > aSent + 2000 &&
                   Job(c, id).value("request_sleep_ms", 0) == kRequestIntervalMs / 2;
        },
        Ms(40000)))
        << "A " << Job(a, id) << "\nB " << Job(b, id) << "\nC " << Job(c, id);

    // C deletes its unfinished download: its data file and progress file go.
    const json cJob = Job(c, id);
    const std::string cData = cJob["path"],
                      cProgress = fs::path(cData).replace_extension(".TolvaneD");
    ASSERT_TRUE(fs::exists(cData));
    ASSERT_TRUE(fs::exists(cProgress));
    DownloadsMenu(c, 0, 104);
    ASSERT_TRUE(c->WaitForMsgBox());
    ASSERT_EQ(c->Answer("是")["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return Job(c, id).is_null(); }, Ms(10000)));
    EXPECT_FALSE(fs::exists(cData));
    EXPECT_FALSE(fs::exists(cProgress));
    EXPECT_TRUE(List(c, kDownloads)["rows"].empty());

    // B completes byte-exact; its row ends with icon 4, "100%" and "0 k/s".
    ASSERT_TRUE(WaitComplete(b, id, Ms(150000))) << Job(b, id);
    const std::string bData = Job(b, id)["path"];
    EXPECT_EQ(fs::path(bData).parent_path(), fs::path(b->Profile() + "/down"));
    EXPECT_EQ(Sha256(bData), Sha256(film));
    ASSERT_TRUE(b->WaitForControl(
        kMain, kDownloads,
        [&](const json& l) {
            row = l;
            return l["icons"][0] == 4 && l["rows"][0][1] == "100%" && l["rows"][0][2] == "0 k/s";
        },
        Ms(20000)))
        << row;

    // Deleting the finished download keeps the file and moves it to the shared-file list.
    DownloadsMenu(b, 0, 104);
    ASSERT_TRUE(b->WaitForMsgBox());
    ASSERT_EQ(b->Answer("是")["ok"], true);
    ASSERT_TRUE(b->WaitForControl(kMain, kShares, [&](const json& l) {
        return l["rows"].size() == 1 && l["file_ids"][0] == id;
    }));
    EXPECT_TRUE(List(b, kDownloads)["rows"].empty());
    EXPECT_TRUE(fs::exists(bData));
    json shared = Job(b, id);
    EXPECT_EQ(shared["whole_file"], true);
    EXPECT_EQ(shared["running"], true);
}

TEST_F(FilmListsE2E, KilledReceiverResumesFromItsProgressFile) {
    Client* a = Start();
    Client* b = Start();
    ASSERT_TRUE(a && b);
    const std::string film = h_.Root() + "/tolvane-resume-film.bin";
    WriteRandomFile(film, kFilmBytes, 34);
    const uint32_t id = Share(a, film);
    ASSERT_NE(id, 0u);
    SearchAndDownload(b, "resume");
    const uint32_t packs = (kFilmBytes + 1023) / 1024;
    ASSERT_TRUE(WaitFor([&] { return Job(b, id).value("received", 0u) >= packs * 2 / 5; },
                        Ms(60000), Ms(100)))
        << Job(b, id);
    const std::string data = Job(b, id)["path"];
    const std::string progress = fs::path(data).replace_extension(".TolvaneD");
    ::kill(b->Process().Pid(), SIGKILL);
    ASSERT_TRUE(b->Process().WaitExit(Ms(10000)));
    const size_t marked = MarkedPacks(progress);
    ASSERT_GT(marked, packs / 4);
    ASSERT_LT(marked, packs);

    // Again on the same profile: the row comes back from FileList.dat with what the progress
    // file marks, and only the rest is received.
    const std::string host = b->BindAddress().substr(b->BindAddress().rfind('.') + 1);
    Client* again = Start(b->Profile(), std::stoi(host));
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->WaitForControl(kMain, kDownloads, [&](const json& l) {
        return l["rows"].size() == 1 && l["file_ids"][0] == id;
    }));
    EXPECT_EQ(List(again, kDownloads)["rows"][0][0], "tolvane-resume-film.bin");
    json resumed = Job(again, id);
    // Packs the holder had queued for the killed receiver may reach the new one first; only the
    // rest is asked for (the count of this run's packs below).
    EXPECT_GE(resumed.value("received", 0u), marked);
    EXPECT_LT(resumed.value("received", 0u), packs);
    EXPECT_EQ(resumed["path"], data);
    ASSERT_TRUE(WaitComplete(again, id, Ms(120000))) << Job(again, id);
    EXPECT_EQ(Job(again, id).value("packs_received", 0u), packs - marked);
    EXPECT_EQ(Sha256(data), Sha256(film));
}

TEST_F(FilmListsE2E, RoomFilmOfferIsDownloadedAndAForbiddenFileIsMarked) {
    const std::string film = h_.Root() + "/roomfilm.mpg";
    if (!MakeTestFilm(film, 8)) GTEST_SKIP() << "no ffmpeg to make the test film";
    const char* nicks[] = {"甲放映", "乙观众"};
    for (int i = 0; i < 2; ++i) {
        TestClient s(kServer, 910001 + uint32_t(i));
        ASSERT_EQ(RegisterAndLogin(s, Gbk::FromUtf8(nicks[i]), "pw"), 10000 + i);
    }
    std::vector<Client*> m;
    for (int i = 0; i < 2; ++i) {
        const std::string profile = h_.Root() + "/room" + std::to_string(i);
        fs::create_directories(profile);
        OptionData fast;
        fast.downloadSpeed = kRequestIntervalMs;
        fast.udpUploadSpeed = 1;
        fast.downloadFolder = profile + "/down/";
        ASSERT_TRUE(fast.Save(profile));
        std::ofstream(profile + "/Tolvane.ini")
            << "[media]\nsound_out_file=" << profile << "/out.wav\n";
        ClientOptions o;
        o.profile = profile;
        Client* c = h_.StartClient(o);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(LogIn(c, 10000 + i)) << c->Logs();
        ASSERT_TRUE(EnterRoom(c, nicks[i])) << c->Logs();
        m.push_back(c);
    }
    Client* holder = m[0];
    Client* member = m[1];

    // A forbidden file: the server refuses its share, and the row shows icon 3.
    const std::string banned = h_.Root() + "/banned-reel.bin";
    WriteRandomFile(banned, 5000, 56);
    ASSERT_NE(Share(holder, banned), 0u);
    EXPECT_TRUE(holder->WaitForControl(kMain, kShares, [](const json& l) {
        return l["icons"] == json::array({3});
    })) << List(holder, kShares);

    // The holder plays its film: the room offers it, and the member's "下载" starts it.
    ASSERT_EQ(holder->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return Enabled(holder, kFile); }, Ms(10000)));
    ASSERT_TRUE(PlayFilm(holder, film));
    ASSERT_TRUE(WaitFor([&] { return Enabled(member, "1005"); }, Ms(15000)));
    ASSERT_EQ(member->Click(kRoom, "1005")["ok"], true);
    uint32_t id = 0;
    ASSERT_TRUE(member->WaitForControl(kMain, kDownloads, [&](const json& l) {
        if (l["rows"].size() != 1) return false;
        id = l["file_ids"][0];
        return l["rows"][0][0] == "roomfilm.mpg";
    })) << List(member, kDownloads);
    ASSERT_TRUE(WaitComplete(member, id, Ms(120000))) << Job(member, id);
    EXPECT_EQ(Sha256(Job(member, id)["path"]), Sha256(film));

    // Pressed again: the film is listed already.
    ASSERT_EQ(member->Click(kRoom, "1005")["ok"], true);
    json box;
    ASSERT_TRUE(member->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "文件已经在下载列表！");
    EXPECT_EQ(box["title"], "确认");
    member->Answer("确定");
}

}  // namespace
