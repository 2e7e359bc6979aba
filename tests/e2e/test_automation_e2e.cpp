// The real client under --headless, driven through its control socket.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

const std::string kMain = "CTolvaneDlg";

json FindWindow(const json& windows, const std::string& cls) {
    for (auto& w : windows["windows"])
        if (w.value("class", "") == cls) return w;
    return json();
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(AutomationE2E, DrivesTheMainWindowAndItsMessageBoxes) {
    Harness h;
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow(kMain));

    json main = FindWindow(c->Windows(), kMain);
    EXPECT_EQ(main["title"], "Tolvane");
    EXPECT_EQ(main["modal"], true);

    json status = c->Get(kMain, "1010");
    ASSERT_EQ(status["ok"], true) << status;
    EXPECT_EQ(status["type"], "label");
    EXPECT_EQ(status["text"], "正在启动 Tolvane...");
    EXPECT_EQ(status["visible"], true);
    EXPECT_EQ(status["enabled"], true);

    // Typing into the field runs its handler, which copies the text into the status label.
    ASSERT_EQ(c->Set(kMain, "1012", "你好 e2e")["ok"], true);
    EXPECT_EQ(c->Get(kMain, "1012")["text"], "你好 e2e");
    EXPECT_EQ(c->Get(kMain, "1010")["text"], "你好 e2e");

    // The click answers before the about box's modal loop, and the socket keeps answering
    // while the box runs.
    ASSERT_EQ(c->Click(kMain, "1011")["ok"], true);
    json box;
    ASSERT_TRUE(c->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["title"], "关于 Tolvane");
    EXPECT_EQ(box["text"], "Tolvane Version 4.5.0.1");
    EXPECT_EQ(box["buttons"], json::array({"确定"}));
    EXPECT_EQ(FindWindow(c->Windows(), "QMessageBox")["modal"], true);
    EXPECT_EQ(c->State()["ok"], true);
    ASSERT_EQ(c->Answer("确定")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(5000)));

    // The same box from menu command 32796, answered by the standard button's English name.
    ASSERT_EQ(c->Command(kMain, 32796)["ok"], true);
    ASSERT_TRUE(c->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "Tolvane Version 4.5.0.1");
    ASSERT_EQ(c->Answer("OK")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(5000)));

    // Before a session exists the state is all zero.
    json state = c->State();
    ASSERT_EQ(state["ok"], true) << state;
    EXPECT_EQ(state["connection_state"], 0);
    EXPECT_EQ(state["logged_in"], false);
    EXPECT_EQ(state["user_id"], 0);
    EXPECT_EQ(state["client_number"], 0);

    // Quit closes the main window as the user would: the process ends cleanly and the socket
    // file goes with it.
    ASSERT_TRUE(c->Quit());
    ASSERT_TRUE(c->Process().WaitStatus().has_value());
    int st = *c->Process().WaitStatus();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_FALSE(Exists(c->ControlPath()));
}

TEST(AutomationE2E, BadRequestsAnswerWithAnError) {
    Harness h;
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow(kMain));

    struct Case {
        const char* what;
        std::string line;
    };
    const Case cases[] = {
        {"not JSON", "{\"cmd\": "},
        {"not an object", "[1,2]"},
        {"no cmd", R"({"window":"CTolvaneDlg"})"},
        {"unknown cmd", R"({"cmd":"fly"})"},
        {"unknown window", R"({"cmd":"get","window":"CNoSuchDlg","id":"1010"})"},
        {"unknown control", R"({"cmd":"get","window":"CTolvaneDlg","id":"4242"})"},
        {"missing id", R"({"cmd":"get","window":"CTolvaneDlg"})"},
        {"click on a label", R"({"cmd":"click","window":"CTolvaneDlg","id":"1010"})"},
        {"text into a label", R"({"cmd":"set","window":"CTolvaneDlg","id":"1010","text":"x"})"},
        {"check a push button",
         R"({"cmd":"check","window":"CTolvaneDlg","id":"1011","checked":true})"},
        {"unknown menu command", R"({"cmd":"command","window":"CTolvaneDlg","id":1})"},
        {"answer without a box", R"({"cmd":"answer","button":"确定"})"},
        {"no file dialog", R"({"cmd":"filedialog","cancel":true})"},
    };
    for (const Case& k : cases) {
        json a = c->Control().RequestLine(k.line);
        EXPECT_EQ(a.value("ok", true), false) << k.what << ": " << a;
        EXPECT_FALSE(a.value("transport", false)) << k.what << ": " << a;
        EXPECT_FALSE(a.value("error", "").empty()) << k.what << ": " << a;
    }
    // The connection survives every one of them.
    EXPECT_EQ(c->State()["ok"], true);
}

TEST(AutomationE2E, StartupFailureShowsItsMessageBox) {
    Harness h;
    // A plain file where the profile folder should be: the folder cannot be used.
    std::string notAFolder = h.Root() + "/profile-file";
    std::ofstream(notAFolder) << "x";
    ChildProcess p;
    std::string error, sock = h.Root() + "/fail.sock";
    ASSERT_TRUE(p.Start(Harness::ClientExe(),
                        {"--headless", "--profile", notAFolder, "--control", sock},
                        h.Root() + "/fail.log", error))
        << error;
    ControlClient ctl;
    ASSERT_TRUE(ctl.Connect(sock, Ms(20000), [&] { return p.Running(); })) << p.Log();
    json box;
    ASSERT_TRUE(WaitFor(
        [&] {
            box = ctl.Request({{"cmd", "msgbox"}});
            return box.value("open", false);
        },
        Ms(10000)))
        << p.Log();
    EXPECT_EQ(box["text"].get<std::string>().rfind("无法使用配置文件夹：", 0), 0u) << box;
    EXPECT_FALSE(FindWindow(ctl.Request({{"cmd", "windows"}}), kMain).is_object());
    ASSERT_EQ(ctl.Request({{"cmd", "answer"}, {"button", "确定"}})["ok"], true);
    ASSERT_TRUE(p.WaitExit(Ms(10000)));
    EXPECT_TRUE(WIFEXITED(*p.WaitStatus()) && WEXITSTATUS(*p.WaitStatus()) == 1);
}

TEST(AutomationE2E, CommandLineErrorsEndAtOnce) {
    Harness h;
    struct Case {
        std::vector<std::string> args;
        const char* message;
        int status;
    };
    const Case cases[] = {
        {{"--headless", "--bogus"}, "unknown option '--bogus'", 2},
        {{"--headless", "--profile"}, "option '--profile' needs a value", 2},
        {{"--headless", "--bind", "not-an-address"}, "--bind needs an IPv4 address", 2},
        // Headless without a control socket nobody could answer a box: stderr only.
        {{"--headless", "--profile", "/proc/no-such-folder"}, "无法使用配置文件夹：", 1},
    };
    int n = 0;
    for (const Case& k : cases) {
        ChildProcess p;
        std::string error, log = h.Root() + "/cl" + std::to_string(n++) + ".log";
        ASSERT_TRUE(p.Start(Harness::ClientExe(), k.args, log, error)) << error;
        ASSERT_TRUE(p.WaitExit(Ms(10000))) << k.message;
        EXPECT_TRUE(WIFEXITED(*p.WaitStatus()) && WEXITSTATUS(*p.WaitStatus()) == k.status)
            << k.message << ": status " << *p.WaitStatus();
        EXPECT_NE(p.Log().find(k.message), std::string::npos) << p.Log();
    }
}

TEST(AutomationE2E, SeveralClientsBesideTheServer) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    Harness h;
    ASSERT_TRUE(h.StartServer());
    Client* a = h.StartClient();
    Client* b = h.StartClient();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->BindAddress(), b->BindAddress());
    EXPECT_TRUE(a->WaitForWindow(kMain));
    EXPECT_TRUE(b->WaitForWindow(kMain));
    EXPECT_TRUE(a->Quit());
    EXPECT_TRUE(b->Quit());
}
