// Friends between real clients through the real server: the add-friend wizard with its exact
// and conditional searches and paging, the request window's answers, and one-to-one chat with
// hidden windows, the length limit, an offline friend and a hostile line.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/ServerMsg.h"
#include "tests/e2e/Harness.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;

namespace {

// Drives two real clients through their windows against a real server, while raw protocol
// connections play the extra users. The first test goes from search to request, acceptance and
// refusal; the second makes the friendships over the protocol and then exercises the chat windows.
// The helpers read windows and client state as JSON, and because results arrive asynchronously the
// tests poll for a state before acting on it. Steps inside a test build on each other: user ids,
// the selected row, the open windows and the online state all carry over, so reordering them
// changes what later checks prove.
const std::string kMain = "CTolvaneDlg", kSheet = "CAddFriendSheet", kChat = "CFriendChatDlg",
                  kAgree = "CAgreeFriendDlg";
const char* const kCatalog = R"({
  "groups": [{"id": 1, "name": "北京", "parent": 0}],
  "rooms": [{"id": 10, "name": "一号厅", "kind": 0, "group": 1}]
})";

// Registers a user over the protocol with the profile fields the searches look at (sex 0 male,
// 1 female; province counted from 1). Returns the user id.
int Register(uint32_t clientNumber, const std::string& nick, int sex, int age, int province) {
    TestClient c(ServerAddress(), clientNumber);
    UserInfo u;
    // The sources hold UTF-8, while the nickname goes into the packet as GBK.
    u.nickname = Gbk::FromUtf8(nick);
    u.password = "pw";
    u.sex = static_cast<uint8_t>(sex);
    u.age = static_cast<int16_t>(age);
    u.province = static_cast<int16_t>(province);
    u.city = 1;
    c.Send(TestClient::Header(MSG_REGISTER, static_cast<int32_t>(clientNumber)), u.Packed());
    auto r = c.Wait(MSG_REGISTER);
    // A missing reply becomes 0, which the callers reject by asking for an id above 0 or for one
    // exact id.
    return r ? r->h.arg1 : 0;
}

// Gives the first element whose integer `key` equals `value`, or null JSON when there is none. An
// element without the key counts as -1, so -1 is no usable search value.
json Find(const json& list, const char* key, int value) {
    for (const json& e : list)
        if (e.value(key, -1) == value) return e;
    return json();
}

// A friend missing from the list gives false for either value of `online`. Asking with false
// therefore means "still a friend, but offline", not "gone".
bool IsFriend(Client* c, int userId, bool online) {
    json f = Find(c->State()["friend_list"], "id", userId);
    return f.is_object() && f["online"] == online;
}

// The first column of a row is the user id as text; std::stoi throws if it is anything else. A
// reply without rows gives an empty vector.
std::vector<int> RowIds(Client* c) {
    std::vector<int> ids;
    const json list = c->Get(kSheet, "1047");
    for (const json& row : list.value("rows", json::array())) ids.push_back(std::stoi(row[0].get<std::string>()));
    return ids;
}

// Waits for an exact row count, which cannot tell a new page from an old one of equal length. The
// paging steps can rely on it because the count changes each time: 1, 20, 3, 20.
bool WaitRows(Client* c, size_t n) {
    return c->WaitForControl(kSheet, "1047",
                             [n](const json& j) { return j["rows"].size() == n; }, Ms(20000));
}

// Both ends are included: Range(5, 7) is 5, 6, 7. A `last` below `first` gives an empty vector.
std::vector<int> Range(int first, int last) {
    std::vector<int> v;
    for (int i = first; i <= last; ++i) v.push_back(i);
    return v;
}

// All chat windows share one class name, so the title has to pick the friend's window.
json ChatGet(Client* c, const std::string& title, const std::string& id) {
    return c->Request({{"cmd", "get"}, {"window", kChat}, {"title", title}, {"id", id}});
}

std::vector<std::string> ChatLines(Client* c, const std::string& title) {
    std::vector<std::string> out;
    const json pane = ChatGet(c, title, "1056");
    for (const json& l : pane.value("plain", json::array())) out.push_back(l.get<std::string>());
    return out;
}

// The index of the first line holding `needle`, or -1.
int LineOf(const std::vector<std::string>& lines, const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) return int(i);
    return -1;
}

// Earlier lines count as well, so a needle proves an arrival only if its text is new to that chat.
bool WaitLine(Client* c, const std::string& title, const std::string& needle) {
    return WaitFor([&] { return LineOf(ChatLines(c, title), needle) >= 0; }, Ms(20000), Ms(100));
}

// Filling the input and pressing enter in it are two requests. Their replies are ignored, so a
// failed send shows up only in the caller's next wait for the line.
void Say(Client* c, const std::string& title, const std::string& text) {
    c->Request({{"cmd", "set"}, {"window", kChat}, {"title", title}, {"id", "1000"}, {"text", text}});
    c->Request({{"cmd", "activate"},
                {"window", kChat},
                {"title", title},
                {"id", "1000"},
                {"key", "enter"}});
}

// Without a window for this friend the result is null, and a field read from it equals neither
// true nor false, so a wait on "visible" keeps polling.
json ChatWindowState(Client* c, int userId) {
    return Find(c->State()["friend_windows"], "user_id", userId);
}

TEST(FriendsE2E, SearchPagesAsksAndAnswers) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    // The registration order matters: bob must follow alice directly and the 22 women follow bob,
    // because the page checks expect consecutive ids. With bob as 2, the women run from 3 to 24.
    const int aId = Register(700001, "alice", 0, 30, 2);
    const int bId = Register(700002, "bob", 1, 25, 1);
    ASSERT_GT(aId, 0);
    ASSERT_EQ(bId, aId + 1);
    // 22 more women of 25 from 北京: 23 in all, one page of 20 and one of 3.
    for (int i = 0; i < 22; ++i)
        ASSERT_EQ(Register(700010 + uint32_t(i), "f" + std::to_string(i), 1, 25, 1), bId + 1 + i);
    // carol is male, 40 and from another province, and alice is male too, so the conditional
    // search still finds exactly 23 users.
    const int cId = Register(700040, "carol", 0, 40, 3);
    ASSERT_GT(cId, 0);

    Client* a = h.StartClient();
    Client* b = h.StartClient();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(LogIn(a, aId));
    ASSERT_TRUE(LogIn(b, bId));

    // Exact search by number.
    ASSERT_EQ(a->Command(kMain, 32793)["ok"], true);
    ASSERT_TRUE(a->WaitForWindow(kSheet));
    a->Set(kSheet, "1041", std::to_string(bId));
    a->Click(kSheet, "12324");
    ASSERT_TRUE(WaitRows(a, 1));
    EXPECT_EQ(a->Get(kSheet, "1047")["rows"][0][1], "bob");

    // Conditional search: 女, 23-30岁, 北京; forward to the second page and back.
    a->Click(kSheet, "12323");
    // The field still holds bob's number from the exact search; it is emptied so that only the
    // three conditions are entered.
    a->Set(kSheet, "1041", "");
    a->Set(kSheet, "1034", "女");
    a->Set(kSheet, "1044", "23-30岁");
    a->Set(kSheet, "1045", "北京");
    a->Click(kSheet, "12324");
    ASSERT_TRUE(WaitRows(a, 20));
    // With bob as 2, the first page must be 2 to 21 and the second 22 to 24, which checks the
    // order as well as the counts.
    EXPECT_EQ(RowIds(a), Range(bId, bId + 19));
    a->Click(kSheet, "1038");
    ASSERT_TRUE(WaitRows(a, 3));
    EXPECT_EQ(RowIds(a), Range(bId + 20, bId + 22));
    a->Click(kSheet, "1005");
    ASSERT_TRUE(WaitRows(a, 20));
    EXPECT_EQ(RowIds(a), Range(bId, bId + 19));

    // Ask bob with a reason.
    a->Request({{"cmd", "select"}, {"window", kSheet}, {"id", "1047"}, {"row", 0}});
    // Row 0 is bob only because the paging returned to the first page. The button that ran the
    // search now opens the reason dialog for the selected row.
    a->Click(kSheet, "12324");
    ASSERT_TRUE(a->WaitForWindow("CCauseDlg"));
    a->Set("CCauseDlg", "1050", "一起看电影");
    a->Click("CCauseDlg", "1");
    ASSERT_TRUE(a->WaitForControl(kSheet, "12325", [](const json& j) { return j["visible"] == true; }));
    a->Click(kSheet, "12325");

    // Bob's request window names alice's number and reason; he accepts.
    ASSERT_TRUE(b->WaitForWindow(kAgree));
    EXPECT_EQ(b->Get(kAgree, "1051")["text"],
              std::to_string(aId) + " 要求加你为好友。\n\n理由：一起看电影");
    b->Click(kAgree, "1");
    // Each client learns of the friendship separately, so both lists are waited for.
    ASSERT_TRUE(WaitFor([&] { return IsFriend(a, bId, true) && IsFriend(b, aId, true); },
                        Ms(20000)));
    // Looks at the folder shown in the main window, which is checked apart from the friend list in
    // the client's state.
    auto folderHas = [](Client* c, const std::string& name) {
        const json bar = c->Get(kMain, "1000");
        for (const json& f : bar.value("folders", json::array()))
            if (f["name"] == "好友")
                for (const json& item : f["items"])
                    if (item == name) return true;
        return false;
    };
    EXPECT_TRUE(WaitFor([&] { return folderHas(a, "bob") && folderHas(b, "alice"); }, Ms(20000)));

    // A second request is refused before it goes out.
    ASSERT_TRUE(WaitFor([&] { return !a->HasWindow(kSheet); }, Ms(10000)));
    a->Command(kMain, 32793);
    ASSERT_TRUE(a->WaitForWindow(kSheet));
    a->Set(kSheet, "1041", std::to_string(bId));
    a->Click(kSheet, "12324");
    ASSERT_TRUE(WaitRows(a, 1));
    a->Request({{"cmd", "select"}, {"window", kSheet}, {"id", "1047"}, {"row", 0}});
    a->Click(kSheet, "12324");
    json box;
    // A message box must appear here where the first request brought up the reason dialog.
    ASSERT_TRUE(a->WaitForMsgBox(Ms(10000), &box));
    EXPECT_EQ(box["text"], "用户已经在好友列表！");
    a->Answer("确定");
    a->Click(kSheet, "2");

    // Carol asks twice over the protocol: 拒绝, then the close box; she never becomes a friend.
    TestClient carol(ServerAddress(), 700041);
    // The account was registered under client number 700040 but logs in from 700041.
    carol.Send(TestClient::Header(MSG_LOGIN, 700041, cId, "pw"));
    ASSERT_TRUE(carol.Wait(MSG_LOGIN));
    for (bool closeBox : {false, true}) {
        carol.Send(TestClient::Header(MSG_FRIEND_REQUEST, cId, aId, "hi"));
        ASSERT_TRUE(a->WaitForWindow(kAgree));
        EXPECT_EQ(a->Get(kAgree, "1051")["text"], std::to_string(cId) + " 要求加你为好友。\n\n理由：hi");
        if (closeBox)
            a->Command(kAgree, 0xF060);
        else
            a->Click(kAgree, "2");
        // The old window must be gone before the next round, or the wait for a request window
        // would be met by the previous one.
        ASSERT_TRUE(WaitFor([&] { return !a->HasWindow(kAgree); }, Ms(10000)));
    }
    // An accepted asker is sent MSG_FRIEND_LIST, as the chat test's setup shows, so silence for
    // 1500 ms means that neither answer made a friendship.
    EXPECT_TRUE(carol.Quiet(MSG_FRIEND_LIST, 1500));
    EXPECT_TRUE(Find(a->State()["friend_list"], "id", cId).is_null());
}

TEST(FriendsE2E, ChatBothWaysHiddenLongOfflineAndHostile) {
    Harness h;
    ASSERT_TRUE(h.StartServer(kCatalog));
    int aId, bId;
    // mallory's connection is declared outside the block below because it must still be logged in
    // to send the hostile line near the end.
    TestClient m(ServerAddress(), 710003);
    int mId;
    {
        // alice and mallory become bob's friends over the protocol before the clients start.
        TestClient ra(ServerAddress(), 710001), rb(ServerAddress(), 710002);
        aId = RegisterAndLogin(ra, "alice");
        bId = RegisterAndLogin(rb, "bob");
        mId = RegisterAndLogin(m, "mallory");
        ASSERT_TRUE(aId > 0 && bId > 0 && mId > 0);
        for (TestClient* asker : {&ra, &m}) {
            int askerId = asker == &ra ? aId : mId;
            asker->Send(TestClient::Header(MSG_FRIEND_REQUEST, askerId, bId, "x"));
            // The request reaches bob under MSG_FRIEND_ANSWER, the same type he replies with; "1"
            // accepts. Finishing one asker before the next keeps the waits from mixing up the two
            // requests.
            ASSERT_TRUE(rb.Wait(MSG_FRIEND_ANSWER));
            rb.Send(TestClient::Header(MSG_FRIEND_ANSWER, bId, askerId, "1"));
            ASSERT_TRUE(asker->Wait(MSG_FRIEND_LIST));
        }
        // alice and bob leave here because the real clients log in to the same two accounts next.
        ra.Send(TestClient::Header(MSG_LEAVE, 710001));
        rb.Send(TestClient::Header(MSG_LEAVE, 710002));
    }
    Client* a = h.StartClient();
    Client* b = h.StartClient();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(LogIn(a, aId));
    ASSERT_TRUE(LogIn(b, bId));
    ASSERT_TRUE(WaitFor([&] { return IsFriend(a, bId, true) && IsFriend(b, aId, true); },
                        Ms(20000)));
    // A title names the other person, so toBob belongs to alice's client, while toAlice and
    // toMallory belong to bob's.
    const std::string toBob = "好友聊天 - bob", toAlice = "好友聊天 - alice",
                      toMallory = "好友聊天 - mallory";

    // alice opens the chat from her friend folder; bob's window opens with her line.
    ASSERT_TRUE(ActivateFolderRow(a, "好友", 0));
    ASSERT_TRUE(a->WaitForWindow(kChat));
    Say(a, toBob, "hello bob");
    ASSERT_TRUE(WaitLine(b, toAlice, "hello bob"));
    EXPECT_GE(LineOf(ChatLines(b, toAlice), "alice说："), 0);
    Say(b, toAlice, "hi alice");
    ASSERT_TRUE(WaitLine(a, toBob, "hi alice"));
    EXPECT_GE(LineOf(ChatLines(a, toBob), "你说："), 0);

    // bob hides his window; three lines arrive, the window comes back with them in order.
    b->Request({{"cmd", "click"}, {"window", kChat}, {"title", toAlice}, {"id", "1065"}});
    // The hidden state is confirmed before anything is sent; otherwise a line could arrive while
    // the window is still visible and prove nothing about reopening.
    ASSERT_TRUE(WaitFor([&] { return ChatWindowState(b, aId)["visible"] == false; }, Ms(10000)));
    for (const char* line : {"line one", "line two", "line three"}) Say(a, toBob, line);
    ASSERT_TRUE(WaitLine(b, toAlice, "line three"));
    // Nothing on bob's side asked for the window, so the arriving lines brought it back, and a
    // count of 0 means none is still held.
    EXPECT_EQ(ChatWindowState(b, aId)["visible"], true);
    EXPECT_EQ(ChatWindowState(b, aId)["pending_lines"], 0);
    auto lines = ChatLines(b, toAlice);
    int one = LineOf(lines, "line one"), two = LineOf(lines, "line two"),
        three = LineOf(lines, "line three");
    EXPECT_TRUE(one >= 0 && one < two && two < three) << one << " " << two << " " << three;

    // 300 bytes go out as 200.
    Say(a, toBob, std::string(300, 'x'));
    // This is a substring match that a line of 300 would pass too, so the loop below counts the
    // characters to prove the cut at exactly 200.
    ASSERT_TRUE(WaitLine(b, toAlice, std::string(200, 'x')));
    for (const std::string& l : ChatLines(b, toAlice)) {
        if (l.find("xxxx") != std::string::npos) {
            EXPECT_EQ(std::count(l.begin(), l.end(), 'x'), 200) << l;
        }
    }

    // A hostile line from mallory's own client shows as text.
    const uint32_t bobClient = b->State()["client_number"].get<uint32_t>();
    FriendMessage evil;
    evil.value1 = mId;
    evil.value2 = bId;
    evil.text = "<script>alert(1)</script><a href='http://evil.test/'>click</a>";
    // Sending the packed message directly bypasses any sending client, so the markup reaches bob's
    // side as written. His client number is read from his running client to address it.
    m.Send(TestClient::Header(MSG_FRIEND_CHAT, mId, bId, {}, 710003, bobClient), evil.Packed());
    ASSERT_TRUE(WaitLine(b, toMallory, "<script>alert(1)</script>"));
    const json evilPane = ChatGet(b, toMallory, "1056");
    for (const json& l : evilPane.value("lines", json::array())) {
        // The wait above found the tag as readable text in "plain"; the same pane's "lines" must
        // not contain it as a raw tag.
        EXPECT_EQ(l.get<std::string>().find("<script"), std::string::npos);
        EXPECT_EQ(l.get<std::string>().find("href='http"), std::string::npos);
    }

    // bob leaves: alice's next line says he went offline and goes nowhere.
    ASSERT_TRUE(b->Quit());
    // alice's client must already show bob offline, or her next line would be handled as one to an
    // online friend.
    ASSERT_TRUE(WaitFor([&] { return IsFriend(a, bId, false); }, Ms(20000)));
    Say(a, toBob, "anyone?");
    ASSERT_TRUE(WaitLine(a, toBob, "bob 已经下线！"));
}

}  // namespace
