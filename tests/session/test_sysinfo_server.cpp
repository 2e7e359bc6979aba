/*
 * Drives a client session through registration, login, the room catalogue and a server restart,
 * with a real server process at the other end. The fixture writes a small catalogue into a
 * temporary folder, starts the server there and lets the session connect on its own thread.
 * Requests go out through WaitServerReply. Their results come back through the shared tables, read
 * under their lock where a plain field is involved, and through the test sink, which records
 * messages and counts reconnections. Since the session works on other threads, state that changes
 * by itself is polled with SpinUntil.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/platform/QtGbk.h"
#include "tests/session/SessionTestKit.h"

// The session against the real central server on a loopback address of its own.

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Given both to the server as its --address and to the session, so the two must stay the same.
constexpr const char* kAddress = "127.0.0.80";

// Owns at most one child process at a time. Stop followed by Start gives a new process on the same
// database and configuration, which the restart step relies on.
class ServerProcess {
public:
    ServerProcess(const std::string& exe, const fs::path& dir) : exe_(exe), dir_(dir) {}
    ~ServerProcess() { Stop(); }

    bool Start() {
        std::vector<std::string> args = {exe_,
                                         "--address", kAddress,
                                         "--db", (dir_ / "server.db").string(),
                                         "--config", (dir_ / "catalogue.json").string(),
                                         "--fast-hash"};
        // These pointers refer to the strings in args, so args must stay alive and unchanged until
        // posix_spawn has returned. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = (dir_ / "server.log").string();
        // Append mode lets stdout and stderr share one file without overwriting each other, and
        // keeps the first run's log when the server is started again.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int rc = posix_spawn(&pid_, exe_.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // True means only that the process was created, not that it accepts connections yet;
        // callers have to wait for the session to connect.
        return rc == 0;
    }
    void Stop() {
        // Makes a second Stop harmless. It also keeps -1 away from kill, which would signal every
        // process this user may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits until the child is gone, so its sockets and files are released before a new Start
        // or the removal of the folder.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string exe_;
    fs::path dir_;
    pid_t pid_ = -1;
};

struct RealServerTest : ::testing::Test {
    fs::path dir;
    std::unique_ptr<ServerProcess> server;
    SessionTables tables;
    TestSink sink;
    CSysInfoSocketClient session{tables, sink.Hosts()};

    void SetUp() override {
        const char* build = std::getenv("TOLVANE_BUILD_DIR");
        std::string exe = std::string(build ? build : ".") + "/server/tolvane-server";
        // A skip here still runs TearDown, with server null and dir empty; the empty check there
        // covers that case.
        if (!fs::exists(exe)) GTEST_SKIP() << "no tolvane-server at " << exe;
        dir = fs::temp_directory_path() / ("sysinfo-server-" + std::to_string(getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "catalogue.json") << R"({
            "groups": [{"id": 1, "name": "影院"}, {"id": 2, "name": "新片", "parent": 1}],
            "rooms": [{"id": 11, "name": "一号厅", "kind": 0, "group": 1},
                      {"id": 12, "name": "二号厅", "kind": 2, "group": 2, "listed": false}]
        })";
        server = std::make_unique<ServerProcess>(exe, dir);
        ASSERT_TRUE(server->Start());
        sink.session = &session;
        tables.clientNumber = 246810;
        session.SetServer(kAddress);
        session.SetTickInterval(50);
        session.SetWaitLimits({500, 5, 20});
        session.StartConnectServerThrd();
        ASSERT_TRUE(SpinUntil([&] { return session.Running(); }, 10000));
    }
    void TearDown() override {
        sink.CloseAll();
        session.StopConnectServerThrd(2000);
        session.StopReceiving();
        // The server goes before its folder, which holds its database and log.
        server.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }
    void SetCredentials(int id, const std::string& password) {
        std::lock_guard g(tables.lock);
        tables.ownProfile.userId = static_cast<int16_t>(id);
        tables.ownProfile.password = password;
    }
};

// The steps build on each other: the id from the registration is used for both logins, and the
// restart needs a session that is already logged in.
TEST_F(RealServerTest, RegisterLogInFetchTheCatalogueAndSurviveAServerRestart) {
    {
        std::lock_guard g(tables.lock);
        tables.ownProfile = UserInfo{};
        tables.ownProfile.nickname = Gbk::FromUtf8("测试者");
        tables.ownProfile.password = "secret1";
    }
    ASSERT_EQ(session.WaitServerReply(MSG_REGISTER, nullptr), IDOK);
    int id = tables.OwnUserId();
    ASSERT_GT(id, 0);

    // A wrong password is refused with the server's reason, and the wait still ends with IDOK.
    SetCredentials(id, "wrong!!");
    ASSERT_EQ(session.WaitServerReply(MSG_LOGIN, nullptr), IDOK);
    EXPECT_FALSE(tables.loggedIn.load());
    {
        std::lock_guard g(tables.lock);
        EXPECT_FALSE(tables.loginError.empty());
    }
    SetCredentials(id, "secret1");
    ASSERT_EQ(session.WaitServerReply(MSG_LOGIN, nullptr), IDOK);
    ASSERT_TRUE(tables.loggedIn.load());
    {
        std::lock_guard g(tables.lock);
        EXPECT_EQ(Gbk::ToUtf8(tables.ownProfile.nickname), "测试者");
        EXPECT_EQ(tables.ownProfile.password, "secret1");
    }

    ASSERT_EQ(session.WaitServerReply(MSG_ROOM_CATALOG, nullptr), IDOK);
    ASSERT_EQ(session.WaitServerReply(MSG_ROOM_LIST, nullptr), IDOK);
    auto list = sink.main.Last(WM_ROOM_LIST);
    ASSERT_TRUE(list);
    auto rooms = tables.AddCinemaList(list->bytes);
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(Gbk::ToUtf8(rooms[0].name), "一号厅");
    // Room 11 has no "listed" entry in the catalogue, so this checks the default; room 12 sets it
    // to false.
    EXPECT_TRUE(rooms[0].listed);
    EXPECT_EQ(rooms[1].kind, kRoomFullScreen);
    EXPECT_FALSE(rooms[1].listed);
    {
        std::lock_guard g(tables.lock);
        ASSERT_EQ(tables.groups.size(), 2u);
        // The index is the group's id, not its position: group 2 was written with parent 1.
        EXPECT_EQ(tables.groups[2].parentId, 1);
    }

    // No UDP sockets here: the registration gives up, the server hears 1008, the session idles.
    ASSERT_EQ(session.WaitServerReply(MSG_UDP_CONFIRMED, nullptr), IDOK);
    EXPECT_TRUE(tables.udpBlocked.load());
    ASSERT_TRUE(SpinUntil([&] { return tables.connectionState == kConnRegistered; }, 5000));
    // The first connection must not count as a reconnection; the counts of 1 after the restart
    // depend on starting from zero.
    EXPECT_EQ(sink.reconnections.load() + sink.roomEntriesAgain.load(), 0);

    // The server goes away and comes back: the session notices, connects again and logs in.
    server->Stop();
    ASSERT_TRUE(SpinUntil([&] { return sink.main.Count(WM_CONNECTION_LOST) == 1; }, 5000));
    EXPECT_EQ(tables.connectionState.load(), kConnDisconnected);
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(SpinUntil([&] { return tables.connectionState == kConnRegistered; }, 10000));
    // The UDP side (a running relay announces itself again) and the rooms (the open room is
    // entered again) hear of the reconnection once.
    EXPECT_TRUE(SpinUntil([&] { return sink.reconnections.load() == 1; }, 5000));
    EXPECT_TRUE(SpinUntil([&] { return sink.roomEntriesAgain.load() == 1; }, 5000));
    // The keep-alive goes on: each login reply brings the server's profile back.
    {
        std::lock_guard g(tables.lock);
        // Plants a value the server never had, so its disappearance proves that a later reply
        // wrote the profile. The lock is released before the polling, which takes it afresh on
        // each try.
        tables.ownProfile.nickname = "stale";
    }
    EXPECT_TRUE(SpinUntil([&] {
        std::lock_guard g(tables.lock);
        return tables.ownProfile.nickname != "stale";
    }, 5000));
    EXPECT_TRUE(tables.loggedIn.load());
    EXPECT_EQ(tables.OwnUserId(), id);
}

}  // namespace
