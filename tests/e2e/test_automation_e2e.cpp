// The real client under --headless, driven through its control socket.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

// Drives the client program from outside and checks its answers, windows and exit status. Tests of
// normal use start a server and a client through Harness and work on the login window. The
// start-up tests launch the executable as a bare ChildProcess, because there the client is
// expected to end early. Message boxes follow one cycle throughout: an action opens the box, the
// test waits for it, reads its text, answers it and then waits for it to close.
const std::string kMain = "CTolvaneDlg";
const std::string kLogin = "CLoginDlg";

// Takes the whole reply of the windows request, which must hold a "windows" array, since a const
// json does not insert a missing key. Without a match the result is a null json: is_object() is
// false on it, and a comparison of one of its fields with true fails instead of throwing.
json FindWindow(const json& windows, const std::string& cls) {
    for (auto& w : windows["windows"])
        if (w.value("class", "") == cls) return w;
    return json();
}

// Whatever makes stat fail counts as absent, not just a missing file.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(AutomationE2E, DrivesTheLoginWindowAndItsMessageBoxes) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    Harness h;
    ASSERT_TRUE(h.StartServer());
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow(kLogin));
    EXPECT_EQ(FindWindow(c->Windows(), kLogin)["modal"], true);

    json login = c->Get(kLogin, "1029");
    ASSERT_EQ(login["ok"], true) << login;
    EXPECT_EQ(login["type"], "button");
    EXPECT_EQ(login["text"], "登录");
    EXPECT_EQ(login["enabled"], true);
    EXPECT_EQ(login["visible"], true);
    EXPECT_EQ(c->Get(kLogin, "1134")["checked"], false);

    // The click answers before the message box's modal loop, and the socket keeps answering
    // while the box runs.
    ASSERT_EQ(c->Set(kLogin, "1027", "abc")["ok"], true);
    EXPECT_EQ(c->Get(kLogin, "1027")["text"], "abc");
    ASSERT_EQ(c->Click(kLogin, "1029")["ok"], true);
    json box;
    ASSERT_TRUE(c->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "帐号错误！");
    EXPECT_EQ(box["buttons"], json::array({"确定"}));
    EXPECT_EQ(c->State()["ok"], true);
    ASSERT_EQ(c->Answer("确定")["ok"], true);
    // The close is polled before the next click; otherwise the next WaitForMsgBox could pick up
    // this box again instead of the new one.
    EXPECT_TRUE(WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(20000)));

    // The same check with an empty account, answered by the standard button's English name.
    ASSERT_EQ(c->Set(kLogin, "1027", "")["ok"], true);
    ASSERT_EQ(c->Click(kLogin, "1029")["ok"], true);
    ASSERT_TRUE(c->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "帐号不能空！");
    ASSERT_EQ(c->Answer("OK")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(20000)));

    // Ticking "remember password" asks first; saying no leaves the box unticked.
    ASSERT_EQ(
        c->Request({{"cmd", "check"}, {"window", kLogin}, {"id", "1134"}, {"checked", true}})["ok"],
        true);
    ASSERT_TRUE(c->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["title"], "确定");
    ASSERT_EQ(c->Answer("否")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(20000)));
    EXPECT_EQ(c->Get(kLogin, "1134")["checked"], false);

    // Connected to the server, not logged in yet.
    json state = c->State();
    ASSERT_EQ(state["ok"], true) << state;
    EXPECT_EQ(state["logged_in"], false);
    EXPECT_EQ(state["user_id"], 0);
    // The client number is already set while user_id is still 0, so it does not depend on a login.
    EXPECT_NE(state["client_number"], 0);

    // As a guest the main window opens; quit closes it as the user would: the process ends
    // cleanly and the socket file goes with it.
    ASSERT_EQ(c->Click(kLogin, "1")["ok"], true);
    ASSERT_TRUE(c->WaitForWindow(kMain, Ms(40000)));
    ASSERT_TRUE(c->Quit());
    ASSERT_TRUE(c->Process().WaitStatus().has_value());
    // This is a raw wait status: WEXITSTATUS means something only once WIFEXITED holds, so a death
    // by signal fails the check too. The assertion before it keeps an empty optional from being
    // dereferenced.
    int st = *c->Process().WaitStatus();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_FALSE(Exists(c->ControlPath()));
}

TEST(AutomationE2E, BadRequestsAnswerWithAnError) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
    Harness h;
    ASSERT_TRUE(h.StartServer());
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow(kLogin));

    struct Case {
        const char* what;
        std::string line;
    };
    // The rows run from text that does not parse, through a missing or unknown command, to known
    // commands with a wrong target. The last two depend on the state: just the login window has
    // been waited for, and nothing has opened a message box or file dialog.
    const Case cases[] = {
        {"not JSON", "{\"cmd\": "},
        {"not an object", "[1,2]"},
        {"no cmd", R"({"window":"CLoginDlg"})"},
        {"unknown cmd", R"({"cmd":"fly"})"},
        {"unknown window", R"({"cmd":"get","window":"CNoSuchDlg","id":"1029"})"},
        {"unknown control", R"({"cmd":"get","window":"CLoginDlg","id":"4242"})"},
        {"missing id", R"({"cmd":"get","window":"CLoginDlg"})"},
        {"text into a button", R"({"cmd":"set","window":"CLoginDlg","id":"1029","text":"x"})"},
        {"check a push button",
         R"({"cmd":"check","window":"CLoginDlg","id":"1029","checked":true})"},
        {"unknown menu command", R"({"cmd":"command","window":"CLoginDlg","id":1})"},
        {"answer without a box", R"({"cmd":"answer","button":"确定"})"},
        {"no file dialog", R"({"cmd":"filedialog","cancel":true})"},
    };
    for (const Case& k : cases) {
        // The line goes out as raw text, because a request built from a json object could not be
        // malformed.
        json a = c->Control().RequestLine(k.line);
        // The defaults decide what a missing field means: without "ok" or "error" the row fails,
        // without "transport" it passes. A reply marked as a transport failure therefore cannot
        // pass for the client's own refusal.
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
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the client starts.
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
            // A reply without "open" counts as not yet and is asked for again. The last reply
            // stays in box, so the text checked below comes from the same answer that reported the
            // box open.
            box = ctl.Request({{"cmd", "msgbox"}});
            return box.value("open", false);
        },
        Ms(10000)))
        << p.Log();
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test;
    // what follows the prefix is left open.
    EXPECT_EQ(box["text"].get<std::string>().rfind("无法使用配置文件夹：", 0), 0u) << box;
    EXPECT_FALSE(FindWindow(ctl.Request({{"cmd", "windows"}}), kMain).is_object());
    ASSERT_EQ(ctl.Request({{"cmd", "answer"}, {"button", "确定"}})["ok"], true);
    ASSERT_TRUE(p.WaitExit(Ms(10000)));
    // Answering the box does not turn the failure into a success: the process still ends with
    // status 1.
    EXPECT_TRUE(WIFEXITED(*p.WaitStatus()) && WEXITSTATUS(*p.WaitStatus()) == 1);
}

TEST(AutomationE2E, CommandLineErrorsEndAtOnce) {
    Harness h;
    struct Case {
        std::vector<std::string> args;
        const char* message;
        int status;
    };
    // Errors in the arguments themselves end with status 2, an unusable profile folder with 1. In
    // the second row --profile comes last, so there is nothing left to be its value.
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
        // Each run gets its own log, cl0.log to cl3.log, so a message left by an earlier run
        // cannot satisfy the search below.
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
    EXPECT_TRUE(a->WaitForWindow(kLogin));
    EXPECT_TRUE(b->WaitForWindow(kLogin));
    // Both clients talk to the same server, so equal numbers would mean that it cannot tell them
    // apart.
    EXPECT_NE(a->State()["client_number"], b->State()["client_number"]);
    // The first client leaves while the second still runs, and the second must then still answer
    // and quit by itself.
    EXPECT_TRUE(a->Quit());
    EXPECT_TRUE(b->Quit());
}
