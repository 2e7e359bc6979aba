// Accounts against the real server: registration, login, refusals, the remembered password and
// automatic login, and the ways out of the program while a start-up window is open.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>

#include "cipher/Quillet.h"
#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

const std::string kMain = "CTolvaneDlg";
const std::string kLogin = "CLoginDlg";
const std::string kRegister = "CRegisterDlg";
const std::string kPasswordKey = "PYRMOTAB";  // the default of Tolvane.ini

const char* const kCatalog = R"({
  "groups": [{"id": 1, "name": "北京", "parent": 0}, {"id": 2, "name": "上海", "parent": 0}],
  "rooms": [{"id": 10, "name": "一号厅", "kind": 0, "group": 1},
            {"id": 11, "name": "二号厅", "kind": 1, "group": 2},
            {"id": 12, "name": "全屏厅", "kind": 2, "group": 2}]
})";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RegistrationText(int userId) {
    return "\n    注册成功！恭喜您成为免费会员。\n\n    账号：" + std::to_string(userId) +
           "\n\n    请务必记住您的账号和密码。";
}

// Fills the registration window and presses 提交.
bool Submit(Client* c, const std::string& nickname, const std::string& password) {
    return c->Set(kRegister, "1009", nickname)["ok"] == true &&
           c->Set(kRegister, "1028", password)["ok"] == true &&
           c->Set(kRegister, "1033", password)["ok"] == true &&
           c->Click(kRegister, "1005")["ok"] == true;
}

// The account number of the result text, 0 when none is shown.
int ShownAccount(Client* c) {
    json result = c->Get(kRegister, "1037");
    if (result.value("visible", false) != true) return 0;
    std::smatch m;
    std::string text = result.value("text", "");
    if (!std::regex_search(text, m, std::regex("账号：([0-9]+)"))) return 0;
    return std::stoi(m[1]);
}

// Registers through the login window; the new account ends up in its boxes. Returns the user id.
int Register(Client* c, const std::string& nickname, const std::string& password) {
    if (!c->WaitForWindow(kLogin, Ms(30000))) return 0;
    if (c->Click(kLogin, "1015")["ok"] != true || !c->WaitForWindow(kRegister)) return 0;
    if (!Submit(c, nickname, password)) return 0;
    int id = 0;
    if (!WaitFor([&] { return (id = ShownAccount(c)) > 0; }, Ms(20000))) return 0;
    if (c->Click(kRegister, "1")["ok"] != true) return 0;
    if (!WaitFor([&] { return !c->HasWindow(kRegister); }, Ms(20000))) return 0;
    return id;
}

// Logged in and past the start-up waits, with the rooms folder open.
bool InMainWindow(Client* c) {
    return c->WaitForControl(
        kMain, "1000", [](const json& bar) { return bar.value("folder", "") == "电影院"; },
        Ms(60000));
}

bool SubmitLogin(Client* c, int userId, const std::string& password) {
    return c->Set(kLogin, "1027", std::to_string(userId))["ok"] == true &&
           c->Set(kLogin, "1028", password)["ok"] == true && c->Click(kLogin, "1029")["ok"] == true;
}

bool Tick(Client* c, const std::string& id) {
    json box;
    return c->Request(
               {{"cmd", "check"}, {"window", kLogin}, {"id", id}, {"checked", true}})["ok"] ==
               true &&
           c->WaitForMsgBox(Ms(10000), &box) && c->Answer("是")["ok"] == true &&
           WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(5000));
}

bool ExitedCleanly(Client* c) {
    auto st = c->Process().WaitStatus();
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

}  // namespace

TEST(AccountE2E, RegisterThenLogInWithTheNewAccount) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow(kLogin, Ms(30000))) << c->Logs();
    ASSERT_EQ(c->Click(kLogin, "1015")["ok"], true);
    ASSERT_TRUE(c->WaitForWindow(kRegister));
    EXPECT_EQ(c->Get(kRegister, "1037")["visible"], false);

    // Five characters are one too few; nothing is sent and the window stays as it was.
    ASSERT_TRUE(Submit(c, "小明", "12345"));
    json box;
    ASSERT_TRUE(c->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "密码长度必须大于6位小于20位！");
    ASSERT_EQ(c->Answer("确定")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(20000)));
    EXPECT_EQ(c->Get(kRegister, "1009")["visible"], true);

    ASSERT_EQ(c->Set(kRegister, "1048", "河北")["ok"], true);
    ASSERT_EQ(c->Set(kRegister, "1046", "唐山")["ok"], true);
    ASSERT_TRUE(Submit(c, "小明", "123456"));
    int id = 0;
    ASSERT_TRUE(WaitFor([&] { return (id = ShownAccount(c)) > 0; }, Ms(20000)))
        << c->Get(kRegister, "1037") << c->Logs();
    EXPECT_EQ(c->Get(kRegister, "1037")["text"], RegistrationText(id));
    EXPECT_EQ(c->Get(kRegister, "1009")["visible"], false);
    EXPECT_EQ(c->Get(kRegister, "1005")["visible"], false);
    ASSERT_EQ(c->Click(kRegister, "1")["ok"], true);

    // The new account and its password are in the login window's boxes.
    ASSERT_TRUE(WaitFor([&] { return !c->HasWindow(kRegister); }, Ms(20000)));
    EXPECT_EQ(c->Get(kLogin, "1027")["text"], std::to_string(id));
    EXPECT_EQ(c->Get(kLogin, "1028")["text"], "123456");
    ASSERT_EQ(c->Click(kLogin, "1029")["ok"], true);
    ASSERT_TRUE(InMainWindow(c)) << c->Logs();

    EXPECT_TRUE(WaitFor([&] { return c->State()["caption"] == "在线"; }, Ms(10000))) << c->State();
    json state = c->State();
    EXPECT_EQ(state["logged_in"], true);
    EXPECT_EQ(state["user_id"], id);
    EXPECT_EQ(state["nickname"], "小明");
    EXPECT_EQ(state["rooms"], 3);
    // A registered user's start-up also fetched the (empty) friend list.
    EXPECT_EQ(state["friends"], 0);
    json bar = c->Get(kMain, "1000");
    for (auto& f : bar["folders"]) {
        if (f["name"] == "电影院") {
            EXPECT_EQ(f["items"].size(), 3u) << bar;
        }
    }
    EXPECT_EQ(c->Get(kMain, "1005")["items"].size(), 5u);

    // The own profile as registered.
    ASSERT_EQ(c->Command(kMain, 32832)["ok"], true);
    ASSERT_TRUE(c->WaitForWindow("CUserInfoDlg"));
    EXPECT_EQ(c->Get("CUserInfoDlg", "1052")["text"], std::to_string(id));
    EXPECT_EQ(c->Get("CUserInfoDlg", "1009")["text"], "小明");
    EXPECT_EQ(c->Get("CUserInfoDlg", "1048")["text"], "河北");
    EXPECT_EQ(c->Get("CUserInfoDlg", "1046")["text"], "唐山");
    ASSERT_EQ(c->Click("CUserInfoDlg", "2")["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return !c->HasWindow("CUserInfoDlg"); }, Ms(20000)));

    // Shutdown is bounded by its waits; a normal run leaves nothing in the log.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->Quit());
    auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    std::cout << "[ shutdown ] quit to exit of a logged-in client: " << took.count() << " ms\n";
    RecordProperty("shutdown_ms", int(took.count()));
    EXPECT_LT(took, Ms(8000));
    EXPECT_TRUE(ExitedCleanly(c));
    EXPECT_EQ(ReadFile(c->Profile() + "/log.txt"), "");
}

TEST(AccountE2E, RefusedLoginShowsTheServersReasonAndTheWindowStays) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    int id = Register(c, "小红", "secret1");
    ASSERT_GT(id, 0) << c->Logs();

    struct Case {
        int account;
        const char* password;
        const char* reason;
    };
    const Case cases[] = {{id, "secret2", "密码错误！"}, {id + 1, "secret1", "账号不存在！"}};
    for (const Case& k : cases) {
        ASSERT_TRUE(SubmitLogin(c, k.account, k.password));
        json box;
        ASSERT_TRUE(c->WaitForMsgBox(Ms(20000), &box)) << k.reason;
        EXPECT_EQ(box["text"], k.reason);
        ASSERT_EQ(c->Answer("确定")["ok"], true);
        EXPECT_TRUE(WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(20000)));
        EXPECT_TRUE(c->HasWindow(kLogin)) << k.reason;
        EXPECT_EQ(c->State()["logged_in"], false) << k.reason;
    }

    // Another try in the same window succeeds.
    ASSERT_TRUE(SubmitLogin(c, id, "secret1"));
    ASSERT_TRUE(InMainWindow(c)) << c->Logs();
    EXPECT_EQ(c->State()["user_id"], id);
    EXPECT_TRUE(c->Quit());
}

TEST(AccountE2E, RememberedPasswordIsEncipheredAndAutomaticLoginNeedsNoClick) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    const std::string password = "plain-pw-77";
    int id = Register(c, "小刚", password);
    ASSERT_GT(id, 0) << c->Logs();

    // Automatic login ticks "remember password" too.
    ASSERT_TRUE(Tick(c, "1135"));
    EXPECT_EQ(c->Get(kLogin, "1134")["checked"], true);
    ASSERT_EQ(c->Click(kLogin, "1029")["ok"], true);
    ASSERT_TRUE(InMainWindow(c)) << c->Logs();
    ASSERT_TRUE(c->Quit());

    std::string file = ReadFile(c->Profile() + "/UserList.dat");
    std::string enciphered;
    Encode(kPasswordKey, password, &enciphered);
    ASSERT_FALSE(enciphered.empty());
    EXPECT_NE(file.find(enciphered), std::string::npos);
    EXPECT_EQ(file.find(password), std::string::npos) << "the password is stored in the clear";

    // The next start logs in by itself.
    ClientOptions again;
    again.profile = c->Profile();
    Client* d = h.StartClient(again);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(InMainWindow(d)) << d->Logs();
    json state = d->State();
    EXPECT_EQ(state["logged_in"], true);
    EXPECT_EQ(state["user_id"], id);
    EXPECT_TRUE(d->Quit());
    EXPECT_EQ(ReadFile(d->Profile() + "/log.txt"), "");
}

TEST(AccountE2E, QuitConfirmedDuringTheUdpRegistrationWaitEndsTheProgram) {
    Harness h;
    // The server drops this client's echoes: the wait for 1005 lasts until its give-up.
    ASSERT_TRUE(h.StartServer(R"({"ignore_udp_from": [")" + HostAddress(2) + R"("]})"));
    ClientOptions options;
    options.host = 2;
    Client* c = h.StartClient(options);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->WaitForWindow(kLogin, Ms(30000))) << c->Logs();
    ASSERT_EQ(c->Click(kLogin, "1")["ok"], true);
    ASSERT_TRUE(c->WaitForWindow("CWaitingDlg", Ms(10000))) << c->Logs();
    EXPECT_EQ(c->Get("CWaitingDlg", "1017")["text"], "正在连接服务器，请稍候...");

    ASSERT_EQ(c->Request({{"cmd", "quit"}})["ok"], true);
    json box;
    ASSERT_TRUE(c->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "是否退出程序?");
    EXPECT_EQ(box["title"], "确认");
    ASSERT_EQ(c->Answer("确定")["ok"], true);
    EXPECT_TRUE(c->Process().WaitExit(Ms(10000))) << "the main window stayed: " << c->Windows();
    EXPECT_TRUE(ExitedCleanly(c));
    EXPECT_EQ(ReadFile(c->Profile() + "/log.txt"), "");
}

// Without an answer to the login the waiting window gives up after 60 s and logs in again: a
// new instance starts and this one, with its login window, ends.
TEST(AccountE2E, LoginWithoutAnswerStartsAgainAndEndsTheOldLoginWindow) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    Client* c = h.StartClient();
    ASSERT_NE(c, nullptr);
    int id = Register(c, "小李", "secret1");
    ASSERT_GT(id, 0) << c->Logs();

    ::kill(h.Server()->Pid(), SIGSTOP);
    ASSERT_TRUE(SubmitLogin(c, id, "secret1"));
    json box;
    bool busy = c->WaitForMsgBox(Ms(75000), &box);
    ::kill(h.Server()->Pid(), SIGCONT);
    ASSERT_TRUE(busy) << c->Logs();
    EXPECT_EQ(box["text"], "服务器忙,请重新登录!");
    ASSERT_EQ(c->Answer("确定")["ok"], true);
    EXPECT_TRUE(c->Process().WaitExit(Ms(10000))) << "the old login window stayed";
    EXPECT_TRUE(ExitedCleanly(c));

    // The new instance took the control socket over and shows its login window, with the
    // account remembered and automatic login off.
    ControlClient next;
    ASSERT_TRUE(next.Connect(c->ControlPath(), Ms(20000)));
    bool shown = WaitFor(
        [&] {
            json w = next.Request({{"cmd", "get"}, {"window", kLogin}, {"id", "1027"}});
            return w.value("text", "") == std::to_string(id);
        },
        Ms(30000));
    EXPECT_TRUE(shown);
    EXPECT_EQ(next.Request({{"cmd", "get"}, {"window", kLogin}, {"id", "1135"}})["checked"], false);
    // It is no child of ours: end it through its own socket; the socket file goes at its exit.
    next.Request({{"cmd", "quit"}});
    struct stat st;
    EXPECT_TRUE(WaitFor([&] { return ::stat(c->ControlPath().c_str(), &st) != 0; }, Ms(15000)));
}
