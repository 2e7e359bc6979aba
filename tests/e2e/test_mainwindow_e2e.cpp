// The main window, the options window and the version check against the real server.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

const std::string kMain = "CTolvaneDlg";

// Two top groups, one of them with a sub-group; a room of each kind, one not listed, one in a
// group the catalogue does not have.
const char* const kCatalog = R"({
  "groups": [{"id": 1, "name": "北京", "parent": 0}, {"id": 2, "name": "海淀", "parent": 1},
             {"id": 3, "name": "上海", "parent": 0}],
  "rooms": [{"id": 10, "name": "一号厅", "kind": 0, "group": 2},
            {"id": 11, "name": "二号厅", "kind": 1, "group": 3},
            {"id": 12, "name": "全屏厅", "kind": 2, "group": 1},
            {"id": 13, "name": "内部厅", "kind": 0, "group": 3, "listed": false},
            {"id": 14, "name": "流浪厅", "kind": 1, "group": 77}]
})";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

json Folder(const json& bar, const std::string& name) {
    for (auto& f : bar["folders"])
        if (f["name"] == name) return f;
    return json();
}

// The first i32 of Option.dat: the download speed.
int StoredDownloadSpeed(const std::string& profile) {
    std::string bytes = ReadFile(profile + "/Option.dat");
    if (bytes.size() < 4) return -1;
    auto b = [&](int i) { return int(uint8_t(bytes[size_t(i)])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// The two volumes of audioinput.dat (film, microphone); nothing when it is not six values.
std::optional<std::array<int, 2>> StoredVolumes(const std::string& profile) {
    std::string bytes = ReadFile(profile + "/audioinput.dat");
    if (bytes.size() != 24) return std::nullopt;
    auto i32 = [&](size_t at) {
        auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[at + i])); };
        return int32_t(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
    };
    return std::array<int, 2>{i32(8), i32(20)};
}

// Opens the sound settings dialog (of the room's button or the main window's command) and
// waits until its volume slider shows `position`.
bool SoundDialogShows(Client* c, int position) {
    if (!c->WaitForWindow("CSoundSettingsDlg", Ms(10000))) return false;
    return c->WaitForControl(
        "CSoundSettingsDlg", "1070",
        [&](const json& s) { return s.value("value", -1) == position && s["enabled"] == true; },
        Ms(10000));
}

}  // namespace

TEST(MainWindowE2E, GuestSeesCaptionRoomsAndTreeAndOptionsSurviveARestart) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(EnterAsGuest(c)) << c->Logs();

    EXPECT_TRUE(WaitFor([&] { return c->State()["caption"] == "在线"; }, Ms(10000)));
    json state = c->State();
    EXPECT_EQ(state["user_id"], 0);
    EXPECT_EQ(state["rooms"], 5);
    EXPECT_EQ(state["catalog_groups"], 3);

    json bar = c->Get(kMain, "1000");
    ASSERT_EQ(bar["ok"], true) << bar;
    std::vector<std::string> names;
    for (auto& f : bar["folders"]) names.push_back(f["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"好友", "电影院", "电影下载", "电影共享", "更多电影院"}));
    // The user counts arrive with the room list; strip them to compare the rooms themselves.
    std::vector<std::string> rooms;
    json roomsFolder = Folder(bar, "电影院");
    for (auto& item : roomsFolder["items"]) {
        std::string text = item;
        rooms.push_back(text.substr(0, text.rfind('(')));
    }
    EXPECT_EQ(rooms, (std::vector<std::string>{"[窄带]一号厅", "[宽带]二号厅", "[全屏]全屏厅",
                                               "[宽带]流浪厅"}))
        << bar;

    json tree = c->Get(kMain, "1005");
    ASSERT_EQ(tree["ok"], true) << tree;
    std::vector<std::string> rows;
    for (size_t i = 0; i < tree["items"].size(); ++i) {
        std::string text = tree["items"][i];
        rows.push_back(std::to_string(tree["depths"][i].get<int>()) + ":" +
                       text.substr(0, text.rfind('(')));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"0:北京", "1:海淀", "2:[窄带]一号厅",
                                              "1:[全屏]全屏厅", "0:上海", "1:[宽带]二号厅",
                                              "1:[窄带]内部厅", "0:[宽带]流浪厅"}));

    // Options: the slider is the negated pause.
    ASSERT_EQ(c->Command(kMain, 32840)["ok"], true);
    ASSERT_TRUE(c->WaitForWindow("COptionDlg"));
    EXPECT_EQ(c->Get("COptionDlg", "1151")["value"], -900);
    ASSERT_EQ(c->Set("COptionDlg", "1151", "-2000")["ok"], true);
    ASSERT_EQ(c->Click("COptionDlg", "1")["ok"], true);
    EXPECT_TRUE(
        WaitFor([&] { return c->State()["options"]["download_speed"] == 2000; }, Ms(20000)));

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->Quit());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(8)) << "shutdown is bounded by its waits";
    ASSERT_TRUE(c->Process().WaitStatus().has_value());
    EXPECT_TRUE(WIFEXITED(*c->Process().WaitStatus()) &&
                WEXITSTATUS(*c->Process().WaitStatus()) == 0);
    EXPECT_EQ(StoredDownloadSpeed(c->Profile()), 2000);
    // A normal run leaves nothing in the log.
    EXPECT_EQ(ReadFile(c->Profile() + "/log.txt"), "");

    ClientOptions again;
    again.profile = c->Profile();
    Client* d = h.StartClient(again);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(WaitFor([&] { return d->State()["options"]["download_speed"] == 2000; }, Ms(10000)))
        << d->State();
    EXPECT_TRUE(d->Quit());
}

TEST(MainWindowE2E, AnotherServerVersionShowsTheServerVersionWindowAndEnds) {
    Harness h;
    ASSERT_TRUE(h.StartServer(R"({"server_version": "4.0.0.6"})"));
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow("CLowServerVerDlg", Ms(30000))) << c->Logs();
    json text = c->Get("CLowServerVerDlg", "1164");
    EXPECT_EQ(text["text"].get<std::string>().rfind("现在使用版本：V4.5.0.1\n最新软件版本：V", 0),
              0u)
        << text;
    EXPECT_FALSE(c->HasWindow("CLoginDlg"));
    ASSERT_EQ(c->Click("CLowServerVerDlg", "1")["ok"], true);
    EXPECT_TRUE(c->Process().WaitExit(Ms(10000)));
}

TEST(MainWindowE2E, NewerClientOffersTheUpgradeAndGoesOnWithoutIt) {
    Harness h;
    ASSERT_TRUE(h.StartServer(
        R"({"newest_client": "4.6.0.0", "download_address": "http://example.com/new.tar.gz"})"));

    // 不升级: the start-up goes on to the login window.
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow("CLowClientVerDlg", Ms(30000))) << c->Logs();
    EXPECT_EQ(c->Get("CLowClientVerDlg", "1164")["text"],
              "现在使用版本：V4.5.0.1\n最新软件版本：V4.6.0.0");
    ASSERT_EQ(c->Click("CLowClientVerDlg", "2")["ok"], true);
    EXPECT_TRUE(c->WaitForWindow("CLoginDlg"));
    EXPECT_EQ(c->State()["client_version_state"], 1);
    EXPECT_TRUE(c->Quit());

    // 升级: the download address goes to the desktop (recorded when headless) and the program ends.
    Client* d = h.StartClient();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->WaitForWindow("CLowClientVerDlg", Ms(30000))) << d->Logs();
    ASSERT_EQ(d->Click("CLowClientVerDlg", "1")["ok"], true);
    EXPECT_TRUE(d->Process().WaitExit(Ms(10000)));
}

TEST(MainWindowE2E, CaptionFollowsTheServerAndAGuestHasNoProfile) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(EnterAsGuest(c)) << c->Logs();
    EXPECT_TRUE(WaitFor([&] { return c->State()["caption"] == "在线"; }, Ms(10000)));

    ASSERT_EQ(c->Command(kMain, 32832)["ok"], true);
    json box;
    ASSERT_TRUE(c->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "你还没有登录！");
    ASSERT_EQ(c->Answer("确定")["ok"], true);

    // The server goes: "断线"; it comes back: "在线" again, with the same client.
    h.Server()->Stop(Ms(2000));
    EXPECT_TRUE(WaitFor([&] { return c->State()["caption"] == "断线"; }, Ms(15000))) << c->State();
    ASSERT_TRUE(h.StartServer(kCatalog));
    EXPECT_TRUE(WaitFor([&] { return c->State()["caption"] == "在线"; }, Ms(40000))) << c->State();
    EXPECT_TRUE(c->Process().Running());
    EXPECT_TRUE(c->Quit());
}

// The room's and the main window's sound dialogs edit the one set of sound settings: a change is
// kept when the client quits, and a start-up that ends at the login window keeps the file.
TEST(MainWindowE2E, SoundSettingsChangedInTheDialogsSurviveRestarts) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    // A sound input file stands for the sound card, so the dialog has an input to set.
    const std::string profile = h.Root() + "/sound";
    std::filesystem::create_directories(profile);
    std::ofstream(profile + "/Tolvane.ini") << "[media]\nsound_in_file=" << profile << "/mic.wav\n";
    ClientOptions o;
    o.profile = profile;
    const std::string kRoom = "CCinemaDlg", kDlg = "CSoundSettingsDlg";

    // 1. the room's dialog: the film's volume.
    Client* c = h.StartClient(o);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(EnterAsGuest(c)) << c->Logs();
    ASSERT_TRUE(PickFirstRoom(c));
    ASSERT_TRUE(c->WaitForWindow(kRoom));
    ASSERT_EQ(c->Click(kRoom, "1023")["ok"], true);
    ASSERT_TRUE(SoundDialogShows(c, 0)) << c->Get(kDlg, "1070");
    ASSERT_EQ(c->Set(kDlg, "1070", "1700")["ok"], true);
    ASSERT_TRUE(WaitFor(
        [&] {
            return StoredVolumes(profile) == std::array{-1700, 0};
        },
        Ms(20000)))
        << "a change is stored at once";
    ASSERT_TRUE(c->Quit());
    EXPECT_EQ(StoredVolumes(profile), (std::array{-1700, 0}));

    // 2. command 32804 of the main window: the microphone's volume.
    c = h.StartClient(o);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(EnterAsGuest(c)) << c->Logs();
    ASSERT_EQ(c->Command(kMain, 32804)["ok"], true);
    ASSERT_TRUE(SoundDialogShows(c, 0)) << c->Get(kDlg, "1070");
    EXPECT_FALSE(c->MsgBox()["open"]) << c->MsgBox();
    ASSERT_EQ(c->Set(kDlg, "1070", "2200")["ok"], true);
    ASSERT_TRUE(c->Quit());
    EXPECT_EQ(StoredVolumes(profile), (std::array{-1700, -2200}));

    // 3. quit at the login window: the start-up never read the settings, so they stay.
    c = h.StartClient(o);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow("CLoginDlg", Ms(30000)));
    ASSERT_TRUE(c->Quit());
    EXPECT_EQ(StoredVolumes(profile), (std::array{-1700, -2200}));

    // 4. the room's dialog shows the film's volume set in the first run.
    c = h.StartClient(o);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(EnterAsGuest(c)) << c->Logs();
    ASSERT_TRUE(PickFirstRoom(c));
    ASSERT_TRUE(c->WaitForWindow(kRoom));
    ASSERT_EQ(c->Click(kRoom, "1023")["ok"], true);
    EXPECT_TRUE(SoundDialogShows(c, 1700)) << c->Get(kDlg, "1070");
    // The file holds the values however this run ends (by now it may run a relay, whose
    // shutdown is not what this test is about).
    c->Quit();
    EXPECT_EQ(StoredVolumes(profile), (std::array{-1700, -2200}));
}

// A room that is only in the catalogue tree (not listed) is entered from there.
TEST(MainWindowE2E, AnUnlistedRoomIsEnteredFromTheTree) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(EnterAsGuest(c)) << c->Logs();
    ASSERT_TRUE(WaitFor([&] { return c->State()["rooms"] == 5; }, Ms(10000))) << c->State();
    ASSERT_EQ(c->Request({{"cmd", "select"}, {"window", kMain}, {"id", "1000"},
                          {"folder", "更多电影院"}})["ok"],
              true);
    // The tree's rows: 0:北京, 1:海淀, 2:一号厅, 1:全屏厅, 0:上海, 1:二号厅, 1:内部厅, ...
    json tree = c->Get(kMain, "1005");
    ASSERT_EQ(tree["ok"], true) << tree;
    ASSERT_GT(tree["items"].size(), 6u) << tree;
    ASSERT_EQ(std::string(tree["items"][6]).rfind("[窄带]内部厅", 0), 0u) << tree;
    json done = c->Request({{"cmd", "activate"}, {"window", kMain}, {"id", "1005"}, {"row", 6},
                            {"double", true}});
    ASSERT_EQ(done["ok"], true) << done;

    auto welcomed = [&] {
        json pane = c->Get("CCinemaDlg", "1021");
        for (auto& line : pane.value("plain", json::array()))
            if (std::string(line).find("欢迎进入内部厅") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(WaitFor(welcomed, Ms(20000))) << c->Get("CCinemaDlg", "1021") << c->Logs();
    EXPECT_TRUE(WaitFor([&] { return c->Get("CCinemaDlg", "1016")["items"].size() >= 2; },
                        Ms(20000)))
        << "the own row under 所有人";
    EXPECT_TRUE(c->Quit());
}
