// Room chat between three real clients through the real server: faces, whispers, the length
// limit, forbidden words and hostile lines, read from the members' chat panes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/ServerMsg.h"
#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

const std::string kMain = "CTolvaneDlg", kRoom = "CCinemaDlg";
const char* const kCatalog = R"({
  "groups": [{"id": 1, "name": "北京", "parent": 0}],
  "rooms": [{"id": 10, "name": "一号厅", "kind": 0, "group": 1, "topic": "周末"}]
})";

// Registers a new account with `nickname` and logs in with it.
bool RegisterAndLogIn(Client* c, const std::string& nickname) {
    const std::string pw = "pw123456";
    if (!c->WaitForWindow("CLoginDlg", Ms(30000))) return false;
    c->Click("CLoginDlg", "1015");
    if (!c->WaitForWindow("CRegisterDlg")) return false;
    c->Set("CRegisterDlg", "1009", nickname);
    c->Set("CRegisterDlg", "1028", pw);
    c->Set("CRegisterDlg", "1033", pw);
    c->Click("CRegisterDlg", "1005");
    if (!c->WaitForControl("CRegisterDlg", "1037",
                           [](const json& j) { return j.value("visible", false); }))
        return false;
    c->Click("CRegisterDlg", "1");
    if (!WaitFor([&] { return !c->HasWindow("CRegisterDlg"); }, Ms(10000))) return false;
    c->Set("CLoginDlg", "1028", pw);
    c->Click("CLoginDlg", "1029");
    return WaitFor([&] { return c->State().value("logged_in", false); }, Ms(30000));
}

std::vector<std::string> Lines(Client* c, const std::string& pane) {
    json j = c->Get(kRoom, pane);
    std::vector<std::string> out;
    for (auto& l : j["lines"]) out.push_back(l.get<std::string>());
    return out;
}

bool AnyLineHas(Client* c, const std::string& pane, const std::string& needle) {
    for (const std::string& l : Lines(c, pane))
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

bool WaitLine(Client* c, const std::string& pane, const std::string& needle,
              Ms timeout = Ms(10000)) {
    return WaitFor([&] { return AnyLineHas(c, pane, needle); }, timeout, Ms(100));
}

// Types `text` and presses Enter in the editor.
void Say(Client* c, const std::string& text) {
    c->Set(kRoom, "1001", text);
    c->Request({{"cmd", "activate"}, {"window", kRoom}, {"id", "1001"}, {"key", "enter"}});
}

int RowOf(Client* c, const std::string& list, const std::string& text) {
    json j = c->Get(kRoom, list);
    for (size_t i = 0; i < j["items"].size(); ++i)
        if (j["items"][i] == text) return int(i);
    return -1;
}

// 甲, 乙 and 丙 register, log in and enter room 10 one after the other; each waits for the
// member list.
void ThreeInTheRoom(Harness& h, std::vector<Client*>& c) {
    const std::vector<std::string> names = {"甲", "乙", "丙"};
    for (const std::string& n : names) {
        Client* client = h.StartClient();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(RegisterAndLogIn(client, n)) << n;
        c.push_back(client);
    }
    for (size_t i = 0; i < c.size(); ++i) {
        ASSERT_TRUE(c[i]->WaitForControl(
            kMain, "1000", [](const json& bar) { return bar.value("folder", "") == "电影院"; }));
        PickFirstRoom(c[i]);
        ASSERT_TRUE(c[i]->WaitForWindow(kRoom));
        ASSERT_TRUE(WaitFor([&] { return RowOf(c[i], "1016", names[i]) >= 0; }, Ms(20000)));
    }
}

// A member that speaks the protocol by hand, as a hostile client would: it enters room 10 and
// sends chat payloads that no editor of ours would make.
class RawMember {
public:
    explicit RawMember(uint32_t clientNumber) : cn_(clientNumber) {}
    ~RawMember() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool EnterRoom(int roomId) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8848);
        ::inet_pton(AF_INET, ServerAddress().c_str(), &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        return Send(MSG_GREETING, int32_t(cn_), 0) && Send(MSG_ENTER_ROOM, int32_t(cn_), roomId) &&
               Send(MSG_ROOM_ENTERED, int32_t(cn_), roomId);
    }
    bool Say(int roomId, const std::string& gbkText) {
        FriendMessage m;
        m.value1 = int32_t(cn_);
        m.text = gbkText;
        auto payload = m.Packed();
        return Send(MSG_ROOM_CHAT, roomId, 0, payload);
    }

private:
    bool Send(uint16_t code, int32_t arg1, int32_t arg2, std::span<const uint8_t> payload = {}) {
        std::vector<uint8_t> bytes =
            BuildServerMsg(MakeServerMsgHeader(code, arg1, arg2, {}, cn_), payload);
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    uint32_t cn_;
    int fd_ = -1;
};

}  // namespace

TEST(ChatE2E, FacesWhispersLimitsAndHostileLines) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "tolvane-server not built";
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    std::vector<Client*> c;
    ASSERT_NO_FATAL_FAILURE(ThreeInTheRoom(h, c));
    Client *a = c[0], *b = c[1], *z = c[2];
    ASSERT_TRUE(WaitLine(a, "1021", "乙</a> 进入电影院"));
    ASSERT_TRUE(WaitLine(a, "1021", "丙</a> 进入电影院"));

    // ":)" arrives as the receiver's own 15.gif.
    Say(a, "你好 :)");
    for (Client* r : {b, z}) {
        std::string face = "<img src=\"" + r->Profile() + "/face/img/15.gif\">";
        EXPECT_TRUE(WaitLine(r, "1021", "甲</a>对 所有人 说：你好 " + face)) << r->Name();
    }
    EXPECT_TRUE(WaitLine(a, "1020", "你对所有人说：你好 <img src=\"" + a->Profile()));

    // A whisper from 甲 to 乙: only 乙 sees it, in the private pane.
    int row = RowOf(a, "1016", "乙");
    ASSERT_GE(row, 0);
    a->Request({{"cmd", "select"}, {"window", kRoom}, {"id", "1016"}, {"row", row}});
    ASSERT_TRUE(
        a->WaitForControl(kRoom, "1050", [](const json& j) { return j["text"] == "你对 乙 说"; }));
    a->Click(kRoom, "1081");
    Say(a, "只给你");
    EXPECT_TRUE(WaitLine(b, "1020", "甲</a>悄悄地对你说：只给你"));
    EXPECT_TRUE(WaitLine(a, "1020", "你悄悄地对<a href='#USER?"));
    a->Click(kRoom, "1081");                                                         // whisper off
    a->Request({{"cmd", "select"}, {"window", kRoom}, {"id", "1016"}, {"row", 0}});  // 所有人

    // 250 bytes arrive as their first 200.
    std::string longLine(250, 'x');
    Say(a, longLine);
    EXPECT_TRUE(WaitLine(b, "1021", "说：" + std::string(200, 'x')));
    for (const std::string& l : Lines(b, "1021"))
        EXPECT_EQ(l.find(std::string(201, 'x')), std::string::npos);

    // A hostile line is shown as text, loses what could act, and the panes keep working.
    RawMember raw(4242);
    ASSERT_TRUE(raw.EnterRoom(10));
    ASSERT_TRUE(WaitLine(a, "1021", " 进入电影院") && WaitLine(a, "1021", "#USER?4242'>"));
    ASSERT_TRUE(raw.Say(10,
                        "<script>alert(1)</script><img src=\"/etc/passwd\">"
                        "<img src=\"#face/img/3.gif\" onerror=\"alert(1)\">"
                        "<a href=\"file:///etc/passwd\">f</a><b>open"));
    const std::string shown =
        "</a>对 所有人 说：&lt;script&gt;alert(1)&lt;/script&gt;&lt;img "
        "src=&quot;/etc/passwd&quot;&gt;<img src=\"";
    for (Client* r : {a, b, z}) {
        EXPECT_TRUE(WaitLine(r, "1021",
                             shown + r->Profile() +
                                 "/face/img/3.gif\">&lt;a "
                                 "href=&quot;file:///etc/passwd&quot;&gt;f&lt;/a&gt;"
                                 "<b>open</b>"))
            << r->Name();
    }
    Say(a, "还好吗");
    EXPECT_TRUE(WaitLine(z, "1021", "甲</a>对 所有人 说：还好吗"));
    for (const std::string& l : Lines(z, "1021")) {
        EXPECT_EQ(l.find("<script"), std::string::npos) << l;
        EXPECT_EQ(l.find("onerror"), std::string::npos) << l;
        EXPECT_EQ(l.find("src=\"/etc/passwd"), std::string::npos) << l;
    }
    EXPECT_TRUE(z->Get(kRoom, "1021")["text"].get<std::string>().find(
                    "<script>alert(1)</script>") != std::string::npos)
        << "the script shows as text";
    EXPECT_FALSE(AnyLineHas(z, "1020", "只给你")) << "the whisper reached a third member";
    EXPECT_FALSE(AnyLineHas(z, "1021", "只给你")) << "the whisper reached a third member";

    // A forbidden word is refused before anything is sent.
    Say(b, "你这个王八蛋");
    json box;
    ASSERT_TRUE(b->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "有不文明或受禁止语言！");
    EXPECT_EQ(box["title"], "警告");
    b->Answer("OK");
    Say(b, "好的");
    EXPECT_TRUE(WaitLine(a, "1021", "乙</a>对 所有人 说：好的"));
    EXPECT_FALSE(AnyLineHas(a, "1021", "王八蛋"));

    // A face from the picker travels as #face/img/<file> and shows from the receiver's folder.
    a->Click(kRoom, "1084");
    ASSERT_TRUE(a->WaitForWindow("CFacePickerDlg"));
    a->Request(
        {{"cmd", "activate"}, {"window", "CFacePickerDlg"}, {"id", "1097"}, {"href", "#7.gif"}});
    ASSERT_TRUE(a->WaitForControl(kRoom, "1001", [](const json& j) {
        return j.value("html", "").find("/face/img/7.gif") != std::string::npos;
    }));
    EXPECT_FALSE(a->HasWindow("CFacePickerDlg"));
    a->Request({{"cmd", "activate"}, {"window", kRoom}, {"id", "1001"}, {"key", "enter"}});
    EXPECT_TRUE(WaitLine(b, "1021", "<img src=\"" + b->Profile() + "/face/img/7.gif\">"));

    // The background picker changes the room's background.
    a->Click(kRoom, "1090");
    ASSERT_TRUE(a->WaitForWindow("CBackgroundDlg"));
    a->Click("CBackgroundDlg", "1005");
    EXPECT_TRUE(WaitFor([&] { return !a->HasWindow("CBackgroundDlg"); }, Ms(20000)));

    // A flower from the menu shows as the receiver's own picture.
    b->Command(kRoom, 2009);
    EXPECT_TRUE(WaitLine(a, "1021",
                         "送上一朵“天使”<img src=\"" + a->Profile() + "/flower/img/天使.jpg\">"));
}

// The server is killed under a room of three and started again on its address and database:
// every member reconnects ("在线"), its open room window enters the room again, and chat goes
// round as before.
TEST(ChatE2E, RoomChatWorksAgainAfterTheServerIsKilled) {
    if (!Harness::ServerAvailable()) GTEST_SKIP() << "tolvane-server not built";
    Harness h;
    h.KeepServerDatabase();
    ASSERT_TRUE(h.StartServer(kCatalog));
    std::vector<Client*> c;
    ASSERT_NO_FATAL_FAILURE(ThreeInTheRoom(h, c));
    Client *a = c[0], *b = c[1], *z = c[2];
    ASSERT_TRUE(WaitLine(a, "1021", "丙</a> 进入电影院", Ms(20000)));
    Say(b, "开场");
    ASSERT_TRUE(WaitLine(a, "1021", "乙</a>对 所有人 说：开场", Ms(20000)));

    h.KillServer();
    for (Client* m : c)
        ASSERT_TRUE(WaitFor([&] { return m->State()["caption"] != "在线"; }, Ms(60000)))
            << m->Name() << " did not notice";
    ASSERT_TRUE(h.RestartServer());
    for (Client* m : c) {
        ASSERT_TRUE(WaitFor([&] { return m->State()["caption"] == "在线"; }, Ms(90000)))
            << m->Name() << " " << m->State();
        EXPECT_TRUE(m->HasWindow(kRoom)) << m->Name();
    }
    // A line that nobody in the room hears is lost, as on any server: 乙 says it again until
    // both others have it, which they only can once all three are in the room again.
    int n = 0;
    bool heard = WaitFor(
        [&] {
            const std::string line = "又回来了" + std::to_string(++n);
            Say(b, line);
            const std::string shown = "乙</a>对 所有人 说：" + line;
            return WaitLine(a, "1021", shown, Ms(5000)) && WaitLine(z, "1021", shown, Ms(5000));
        },
        Ms(120000), Ms(100));
    EXPECT_TRUE(heard) << a->Logs() << z->Logs();
    // And the others speak too.
    Say(z, "我也在");
    EXPECT_TRUE(WaitLine(a, "1021", "丙</a>对 所有人 说：我也在", Ms(20000)));
    EXPECT_TRUE(WaitLine(b, "1021", "丙</a>对 所有人 说：我也在", Ms(20000)));
}
