// The client system without its windows: a recording stand-in answers for the main window.
// Each case is a program's whole life: the exit flag the shutdown sets is put back between them.

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/CommandLine.h"
#include "client/platform/Profile.h"
#include "client/session/SysInfoSocketClient.h"
#include "client/shell/ClientSystem.h"
#include "client/shell/FriendStatListener.h"
#include "client/udp/UdpTransport.h"
#include "common/Event.h"
#include "common/ExitFlag.h"

namespace {

namespace fs = std::filesystem;

// Records the start-up's steps as they reach the window.
class RecordingWindow : public IClientWindow {
public:
    std::vector<std::string> steps;
    int pumps = 0;
    bool login = false;

    WindowHandle Handle() const override { return {}; }
    QWidget* Widget() override { return nullptr; }
    bool Ending() const override { return ExitRequested(); }
    void Pump(int) override {
        ++pumps;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void ShowSplash() override { steps.push_back("splash"); }
    void HideSplash() override { steps.push_back("hide splash"); }
    void FailStartup(const QString& text, const QString& caption) override {
        steps.push_back("fail " + text.toStdString() + " | " + caption.toStdString());
    }
    void ShowLowServerVersion(const QString&, const QString&) override {
        steps.push_back("low server version");
    }
    bool EndForNewerClient(const QString&, const QString&) override {
        steps.push_back("newer client");
        return true;
    }
    bool Login() override {
        steps.push_back("login");
        return login;
    }
    void StartStatusTimer() override { steps.push_back("status timer"); }
    void LoadFriendList() override { steps.push_back("friend list"); }
    void ShowTray() override { steps.push_back("tray"); }
    void ShowRoomsFolder() override { steps.push_back("rooms folder"); }
    void DestroyChildWindows() override { steps.push_back("child windows"); }
    void StopStatusTimer() override { steps.push_back("status timer"); }
    void OnCommand(int id) override { steps.push_back("command " + std::to_string(id)); }
    void CloseMainWindow() override { steps.push_back("close"); }
    void ShowFriendName(int, const std::string&) override {}
};

class ClientSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_exitFlag = false;
        dir_ = fs::temp_directory_path() / ("client-system-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        g_exitFlag = false;
        fs::remove_all(dir_);
    }
    void Configure(const std::string& server, const std::string& bind) {
        CommandLine cl;
        cl.profile = dir_.string();
        cl.server = server;
        cl.bind = bind;
        std::string error;
        ASSERT_TRUE(AppConfig::Instance().Load(cl, error)) << error;
    }

    fs::path dir_;
};

TEST_F(ClientSystemTest, AFailedStartUpStopsAtItsStepWithItsMessageAndNoLogin) {
    struct Case {
        const char* name;
        const char* server;
        const char* bind;
        const char* failure;
    };
    // Nothing listens on the server address; 192.0.2.1 is no address of this host.
    const Case cases[] = {
        {"the UDP sockets cannot bind", "127.0.0.93", "192.0.2.1",
         "fail 本地UDP断口邦定失败！ | 邦定失败"},
        {"the server cannot be reached", "127.0.0.93", "127.0.0.93",
         "fail Tolvane连接服务器失败，请确认网络已经连接！ | 连接失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_exitFlag = false;
        Configure(c.server, c.bind);
        RecordingWindow window;
        auto system = std::make_unique<ClientSystem>(window);
        EXPECT_FALSE(system->Start());
        EXPECT_EQ(window.steps, (std::vector<std::string>{"splash", c.failure}));
        EXPECT_FALSE(system->Session().Running());
        system->Shutdown();
    }
}

TEST_F(ClientSystemTest, ShutdownKeepsItsBoundWhileAWorkerIsLate) {
    Configure("127.0.0.93", "127.0.0.93");
    RecordingWindow window;
    auto system = std::make_unique<ClientSystem>(window);
    auto entered = std::make_shared<Event>();
    auto release = std::make_shared<Event>();
    system->FriendListener().SetRoundHook([entered, release] {
        entered->Set();
        release->Wait(30000);
    });
    system->FriendListener().Start();
    ASSERT_TRUE(entered->Wait(10000));

    auto began = std::chrono::steady_clock::now();
    system->Shutdown();
    system.reset();
    auto took = std::chrono::steady_clock::now() - began;
    // The listener's bound and the other workers' own bounds, with room for a busy machine.
    EXPECT_LT(took, std::chrono::milliseconds(ClientSystem::kWorkerWaitMs + 8000));
    EXPECT_GE(took, std::chrono::milliseconds(ClientSystem::kWorkerWaitMs - 50));
    release->Set();  // the late round goes on over its own share of the tables
}

// Every worker runs and the friend listener is late. The steps come in their order: the
// workers one after another (the late one let go at its bound), the fourteen UDP sockets
// closed while the connection still stands, then the connection, then the window's children
// and timer, the records, the sound and the relay role.
TEST_F(ClientSystemTest, ShutdownTakesTheSystemDownInItsOrder) {
    using Clock = std::chrono::steady_clock;
    Configure("127.0.0.93", "127.0.0.93");
    RecordingWindow window;
    auto system = std::make_unique<ClientSystem>(window);
    ASSERT_TRUE(system->Udp().BindSocket());
    system->Session().SetServer("127.0.0.93");
    system->Session().StartConnectServerThrd();
    system->Udp().StartConnectUserThrd();
    system->Udp().StartConnectTransmitServerThrd();
    auto entered = std::make_shared<Event>();
    auto release = std::make_shared<Event>();
    system->FriendListener().SetRoundHook([entered, release] {
        entered->Set();
        release->Wait(30000);
    });
    system->FriendListener().Start();
    ASSERT_TRUE(entered->Wait(10000));
    system->Tables().rooms[10] = RoomRecord{.roomId = 10, .name = "hall"};
    system->Tables().groups[1] = CatalogGroup{.groupId = 1, .name = "city"};

    std::map<std::string, Clock::time_point> at;
    int socketsOpenAtClose = -1;
    bool sessionUpAtClose = false;
    size_t recordsLeft = 99;
    system->SetStepHook([&](const std::string& step) {
        window.steps.push_back(step);
        at[step] = Clock::now();
        if (step == "udp sockets") {
            socketsOpenAtClose = 0;
            for (int kind = 1; kind <= kSocketKindCount; ++kind)
                socketsOpenAtClose += system->Udp().Sockets().Socket(kind).HasSocket();
            sessionUpAtClose = system->Session().Tables().clientNumber != 0;
        }
        if (step == "records")
            recordsLeft = system->Tables().rooms.size() + system->Tables().groups.size();
    });
    window.steps.clear();
    system->Shutdown();

    EXPECT_EQ(window.steps,
              (std::vector<std::string>{"exit flag", "transfer workers",
                                        "friend status listener", "route prober",
                                        "relay connection worker", "server upkeep",
                                        "peer connections", "friend profiles",
                                        "transfer jobs", "room window", "goodbye",
                                        "udp sockets", "server connection", "child windows",
                                        "status timer", "records", "sound player",
                                        "sound settings", "relay role", "screen saver"}));
    EXPECT_EQ(socketsOpenAtClose, 0);
    EXPECT_TRUE(sessionUpAtClose);
    EXPECT_EQ(recordsLeft, 0u);
    // The late listener was waited for its bound and no longer; the others were quick.
    auto waited = at["friend status listener"] - at["exit flag"];
    EXPECT_GE(waited, std::chrono::milliseconds(ClientSystem::kWorkerWaitMs - 50));
    EXPECT_LT(at["server upkeep"] - at["exit flag"],
              std::chrono::milliseconds(4 * ClientSystem::kWorkerWaitMs + 4000));
    release->Set();
}

}  // namespace
