// The room window against the real server: three logged-in members see one another, queue for
// the token and are administered, all through the automation interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "client/platform/QtGbk.h"
#include "tests/e2e/BroadcastKit.h"
#include "tests/e2e/Harness.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;

namespace {

const std::string kAudience = "1016", kAdmins = "1091";
const std::string kServer = e2e::ServerAddress();
constexpr int kRoomId = 101;

// Accounts get ids in registration order from 10000: the first one administers the room.
const char* const kConfig = R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}],
  "admins": {"10000": 101}
})";

struct Member {
    Client* client = nullptr;
    std::string nick;  // UTF-8
    int userId = 0;
};

// An account made through a scripted session, which then goes.
int Register(const std::string& nickUtf8, uint32_t scriptedClientNumber) {
    TestClient s(kServer, scriptedClientNumber);
    return RegisterAndLogin(s, Gbk::FromUtf8(nickUtf8), "pw");
}

bool Has(const std::vector<std::string>& rows, const std::string& text) {
    return std::find(rows.begin(), rows.end(), text) != rows.end();
}

int RowOf(Client* c, const std::string& list, const std::string& text) {
    auto rows = Rows(c, list);
    auto it = std::find(rows.begin(), rows.end(), text);
    return it == rows.end() ? -1 : int(it - rows.begin());
}

// Waits until `list` of `c`'s room reads exactly `want`.
bool WaitRows(Client* c, const std::string& list, const std::vector<std::string>& want,
              Ms timeout = Ms(10000)) {
    return WaitFor([&] { return Rows(c, list) == want; }, timeout);
}

// The member rows of a list without the "所有人" row, sorted.
std::vector<std::string> MemberRows(Client* c, const std::string& list) {
    auto rows = Rows(c, list);
    std::erase(rows, "所有人");
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::string ButtonText(Client* c, const std::string& id) {
    return c->Get(kRoom, id).value("text", "");
}

bool Select(Client* c, const std::string& list, int row) {
    return row >= 0 &&
           c->Request({{"cmd", "select"}, {"window", kRoom}, {"id", list}, {"row", row}})["ok"] ==
               true;
}

// Waits for a message box, checks its text and closes it.
::testing::AssertionResult BoxSays(Client* c, const std::string& text,
                                   const std::string& title = {}) {
    json box;
    if (!c->WaitForMsgBox(Ms(10000), &box))
        return ::testing::AssertionFailure() << "no message box at " << c->Name();
    c->Answer("确定");
    WaitFor([&] { return c->MsgBox()["open"] == false; }, Ms(5000));
    if (box["text"] != text || (!title.empty() && box["title"] != title))
        return ::testing::AssertionFailure() << "message box " << box;
    return ::testing::AssertionSuccess();
}

// Lines of a chat pane as plain text.
std::vector<std::string> PaneText(Client* c, const std::string& pane) {
    std::vector<std::string> out;
    json p = c->Get(kRoom, pane);
    for (auto& l : p.value("plain", json::array())) out.push_back(l);
    return out;
}

bool PaneHasPair(Client* c, const std::string& pane, const std::string& first,
                 const std::string& second) {
    auto lines = PaneText(c, pane);
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == first && lines[i + 1] == second) return true;
    return false;
}

// A server, three registered users (the first administers the room) logged in on three clients,
// all of them in the room. The administrator enters first.
class RoomE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        ASSERT_TRUE(h_.StartServer(kConfig));
        const char* nicks[] = {"甲管理员", "乙观众", "丙观众"};
        for (int i = 0; i < 3; ++i) {
            Member m;
            m.nick = nicks[i];
            m.userId = Register(m.nick, 900001 + uint32_t(i));
            ASSERT_NE(m.userId, 0);
            if (i == 0) ASSERT_EQ(m.userId, 10000) << "the administrator of the configuration";
            members_.push_back(m);
        }
        for (Member& m : members_) {
            m.client = h_.StartClient();
            ASSERT_NE(m.client, nullptr);
        }
        for (Member& m : members_) ASSERT_TRUE(LogIn(m.client, m.userId)) << m.client->Logs();
        for (Member& m : members_) {
            ASSERT_TRUE(PickFirstRoom(m.client));
            // In: the own row is there (the administrator's in its own list).
            const std::string& own = &m == &members_[0] ? kAdmins : kAudience;
            ASSERT_TRUE(WaitFor([&] { return Has(Rows(m.client, own), m.nick); }, Ms(20000)))
                << m.nick << " did not get into the room\n"
                << m.client->Logs();
        }
    }

    Client* Admin() { return members_[0].client; }
    Client* B() { return members_[1].client; }
    Client* C() { return members_[2].client; }
    const std::string& Nick(int i) { return members_[size_t(i)].nick; }
    std::string Row(int i) { return Nick(i) + "<<>>"; }

    // Every member's token list reads `want`.
    ::testing::AssertionResult AllTokenRows(const std::vector<std::string>& want) {
        for (Member& m : members_)
            if (!WaitRows(m.client, kToken, want))
                return ::testing::AssertionFailure()
                       << m.nick << " shows " << json(Rows(m.client, kToken)).dump();
        return ::testing::AssertionSuccess();
    }

    Harness h_;
    std::vector<Member> members_;
};

}  // namespace

TEST_F(RoomE2E, MembersSeeOneAnotherAndALeaverGoes) {
    // Everyone: the administrator in "管理员", the others in "在线观众" behind "所有人".
    std::vector<std::string> audience = {Nick(1), Nick(2)};
    std::sort(audience.begin(), audience.end());
    for (Member& m : members_) {
        EXPECT_TRUE(WaitFor([&] { return MemberRows(m.client, kAudience) == audience; }, Ms(10000)))
            << m.nick << " sees " << json(Rows(m.client, kAudience)).dump();
        std::vector<std::string> rows = Rows(m.client, kAudience);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front(), "所有人");
        EXPECT_TRUE(WaitRows(m.client, kAdmins, {Nick(0)}));
        EXPECT_EQ(Rows(m.client, kToken), std::vector<std::string>{});
        EXPECT_EQ(ButtonText(m.client, kApply), "申请");
    }
    // Only the administrator has the administrator's buttons.
    for (const char* id : {"1038", "1127", "1139"}) {
        EXPECT_EQ(Admin()->Get(kRoom, id)["visible"], true) << id;
        EXPECT_EQ(B()->Get(kRoom, id)["visible"], false) << id;
    }

    // 丙 closes the room: it goes from both other windows; its own window is hidden.
    ASSERT_EQ(C()->Click(kRoom, "1065")["ok"], true);
    for (Client* c : {Admin(), B()})
        EXPECT_TRUE(
            WaitFor([&] { return MemberRows(c, kAudience) == std::vector{Nick(1)}; }, Ms(10000)))
            << json(Rows(c, kAudience)).dump();
    EXPECT_TRUE(WaitFor([&] { return !C()->HasWindow(kRoom); }, Ms(20000)));

    // It comes back: the same room window, seen again by the others and seeing them.
    ASSERT_TRUE(PickFirstRoom(C()));
    EXPECT_TRUE(WaitFor([&] { return MemberRows(C(), kAudience) == audience; }, Ms(20000)))
        << json(Rows(C(), kAudience)).dump();
    EXPECT_TRUE(WaitRows(C(), kAdmins, {Nick(0)}));
    for (Client* c : {Admin(), B()})
        EXPECT_TRUE(WaitFor([&] { return MemberRows(c, kAudience) == audience; }, Ms(10000)));
}

TEST_F(RoomE2E, TokenQueueApplyWithdrawReorderRemoveAndFull) {
    // Apply: 乙, then 丙, then the administrator; the first holds the token.
    ASSERT_EQ(B()->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(AllTokenRows({Row(1)}));
    ASSERT_EQ(C()->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(AllTokenRows({Row(1), Row(2)}));
    ASSERT_EQ(Admin()->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(AllTokenRows({Row(1), Row(2), Row(0)}));
    for (Member& m : members_) EXPECT_EQ(ButtonText(m.client, kApply), "撤销") << m.nick;
    // The holder may broadcast: 摄像 and 文件 are enabled for it only.
    EXPECT_TRUE(B()->WaitForControl(
        kRoom, "1006", [](const json& b) { return b["enabled"] == true; }, Ms(20000)));
    EXPECT_EQ(B()->Get(kRoom, "1002")["enabled"], true);
    for (Client* c : {Admin(), C()}) {
        EXPECT_EQ(c->Get(kRoom, "1006")["enabled"], false);
        EXPECT_EQ(c->Get(kRoom, "1002")["enabled"], false);
    }

    // Reorder through the administrator's menu on the selected row.
    ASSERT_TRUE(Select(Admin(), kToken, RowOf(Admin(), kToken, Row(2))));
    ASSERT_EQ(Admin()->Command(kRoom, 118)["ok"], true);  // 向前排一位
    ASSERT_TRUE(AllTokenRows({Row(2), Row(1), Row(0)}));
    // The token moved to 丙.
    EXPECT_TRUE(C()->WaitForControl(
        kRoom, "1006", [](const json& b) { return b["enabled"] == true; }, Ms(20000)));
    EXPECT_TRUE(B()->WaitForControl(
        kRoom, "1006", [](const json& b) { return b["enabled"] == false; }, Ms(20000)));

    ASSERT_TRUE(Select(Admin(), kToken, RowOf(Admin(), kToken, Row(1))));
    ASSERT_EQ(Admin()->Command(kRoom, 119)["ok"], true);  // 向后排一位
    ASSERT_TRUE(AllTokenRows({Row(2), Row(0), Row(1)}));

    ASSERT_TRUE(Select(Admin(), kToken, RowOf(Admin(), kToken, Row(2))));
    ASSERT_EQ(Admin()->Command(kRoom, 120)["ok"], true);  // 剔出播序
    ASSERT_TRUE(AllTokenRows({Row(0), Row(1)}));
    EXPECT_TRUE(C()->WaitForControl(
        kRoom, kApply, [](const json& b) { return b["text"] == "申请"; }, Ms(20000)));
    // Now the administrator holds it.
    EXPECT_TRUE(Admin()->WaitForControl(
        kRoom, "1006", [](const json& b) { return b["enabled"] == true; }, Ms(20000)));

    // A member outside the queue cannot be moved; nobody selected neither.
    ASSERT_TRUE(Select(Admin(), kAudience, RowOf(Admin(), kAudience, Nick(2))));
    ASSERT_EQ(Admin()->Command(kRoom, 118)["ok"], true);
    EXPECT_TRUE(BoxSays(Admin(), "用户不在播放列表中！"));
    ASSERT_TRUE(Select(Admin(), kAudience, RowOf(Admin(), kAudience, "所有人")));
    ASSERT_EQ(Admin()->Command(kRoom, 120)["ok"], true);
    EXPECT_TRUE(BoxSays(Admin(), "没有选择用户！"));
    EXPECT_TRUE(AllTokenRows({Row(0), Row(1)}));

    // 乙 withdraws.
    ASSERT_EQ(B()->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(AllTokenRows({Row(0)}));
    EXPECT_EQ(ButtonText(B(), kApply), "申请");
    EXPECT_EQ(ButtonText(Admin(), kApply), "撤销");

    // Nine scripted members join the queue behind the administrator: ten in all.
    std::vector<std::unique_ptr<TestClient>> extra;
    std::vector<std::string> want = {Row(0)};
    for (uint32_t i = 0; i < 9; ++i) {
        auto s = std::make_unique<TestClient>(kServer, 910001 + i);
        auto answer = EnterRoom(*s, kRoomId);
        ASSERT_TRUE(answer && !answer->payload.empty());
        s->Send(TestClient::Header(MSG_APPLY_TOKEN, int32_t(s->cn()), kRoomId));
        // In before the next one applies: the connections may be served by different loops,
        // which keep each connection's order but not the order between connections.
        ASSERT_TRUE(WaitFor(
            [&] {
                auto list = s->Wait(MSG_TOKEN_LIST, 200);
                auto queue = list ? TokenList::Unpack(list->payload) : std::nullopt;
                return queue && std::any_of(queue->entries.begin(), queue->entries.end(),
                                            [&](const TokenEntry& e) { return e.clientNumber == s->cn(); });
            },
            Ms(10000)));
        want.push_back("用户" + std::to_string(s->cn()) + "<<>>");
        extra.push_back(std::move(s));
    }
    ASSERT_TRUE(AllTokenRows(want));

    // The eleventh is refused by the window itself, and the queue stays as it was.
    ASSERT_EQ(C()->Click(kRoom, kApply)["ok"], true);
    EXPECT_TRUE(BoxSays(C(), "申请人数已满，请稍候再申请。", "人数已满"));
    EXPECT_EQ(ButtonText(C(), kApply), "申请");
    EXPECT_TRUE(AllTokenRows(want));

    // A scripted member leaving makes room again.
    extra.pop_back();
    want.pop_back();
    ASSERT_TRUE(AllTokenRows(want));
    ASSERT_EQ(C()->Click(kRoom, kApply)["ok"], true);
    want.push_back(Row(2));
    EXPECT_TRUE(AllTokenRows(want));
    EXPECT_FALSE(C()->MsgBox()["open"]);
}

TEST_F(RoomE2E, AdministratorKicksWithAReasonAndSetsThePassword) {
    // 乙 has spent no time here: the application window opens with the server's hours but
    // refuses to send.
    const std::string kApplyDlg = "CApplyCinemaAdminDlg";
    ASSERT_EQ(B()->Command(kRoom, 1091)["ok"], true);  // the header of "管理员      (点击申请)"
    ASSERT_TRUE(B()->WaitForWindow(kApplyDlg));
    EXPECT_EQ(B()->Get(kApplyDlg, "1132")["text"], "一号厅");
    EXPECT_EQ(B()->Get(kApplyDlg, "1133")["text"], "0 小时");
    EXPECT_EQ(B()->Get(kApplyDlg, "1")["enabled"], false);
    ASSERT_EQ(
        B()->Request(
            {{"cmd", "check"}, {"window", kApplyDlg}, {"id", "1138"}, {"checked", true}})["ok"],
        true);
    EXPECT_EQ(B()->Get(kApplyDlg, "1")["enabled"], true);
    ASSERT_EQ(B()->Set(kApplyDlg, "1010", "我常来")["ok"], true);
    ASSERT_EQ(B()->Click(kApplyDlg, "1")["ok"], true);
    EXPECT_TRUE(BoxSays(B(),
                        "对不起，您在该电影院的停留时间还不够申请管理员。\n"
                        "只有停留时间20个小时以上才能申请管理员，请继续参与。",
                        "信息"));
    EXPECT_TRUE(B()->HasWindow(kApplyDlg));
    ASSERT_EQ(B()->Click(kApplyDlg, "2")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return !B()->HasWindow(kApplyDlg); }, Ms(20000)));

    // 乙 is queued, then kicked for advertising.
    ASSERT_EQ(B()->Click(kRoom, kApply)["ok"], true);
    ASSERT_TRUE(AllTokenRows({Row(1)}));
    ASSERT_TRUE(Select(Admin(), kAudience, RowOf(Admin(), kAudience, Nick(1))));
    ASSERT_EQ(Admin()->Command(kRoom, 115)["ok"], true);  // 做广告！

    // 乙 is told why (its own notices go to the private pane), its lists are empty and it may no
    // longer speak, but the window stays open.
    EXPECT_TRUE(WaitFor(
        [&] { return PaneHasPair(B(), "1020", "你被剔出电影院", "理由：做广告！"); }, Ms(10000)))
        << json(PaneText(B(), "1020")).dump() << json(PaneText(B(), "1021")).dump();
    EXPECT_TRUE(WaitRows(B(), kAudience, {}));
    EXPECT_EQ(Rows(B(), kAdmins), std::vector<std::string>{});
    EXPECT_EQ(Rows(B(), kToken), std::vector<std::string>{});
    EXPECT_EQ(ButtonText(B(), kApply), "申请");
    EXPECT_EQ(B()->Get(kRoom, "1014")["enabled"], false);
    EXPECT_TRUE(B()->HasWindow(kRoom));
    // The others no longer list it, in the audience or the queue.
    for (Client* c : {Admin(), C()}) {
        EXPECT_TRUE(
            WaitFor([&] { return MemberRows(c, kAudience) == std::vector{Nick(2)}; }, Ms(10000)))
            << json(Rows(c, kAudience)).dump() << json(PaneText(c, "1021")).dump();
        EXPECT_TRUE(WaitRows(c, kToken, {}));
    }

    // The administrator sets a password (blanks around it are dropped).
    ASSERT_EQ(Admin()->Click(kRoom, "1139")["ok"], true);
    ASSERT_TRUE(Admin()->WaitForWindow("CCinemaSetPassDlg"));
    EXPECT_EQ(Admin()->Get("CCinemaSetPassDlg", "1028")["text"], "");
    ASSERT_EQ(Admin()->Set("CCinemaSetPassDlg", "1028", "  abc123 ")["ok"], true);
    ASSERT_EQ(Admin()->Click("CCinemaSetPassDlg", "1")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return !Admin()->HasWindow("CCinemaSetPassDlg"); }, Ms(20000)));
    // The server handles two connections' messages in either order: 乙's entry below must come
    // after the password, not merely after the administrator sent it.
    ASSERT_TRUE(WaitFor(
        [&] { return h_.Server()->Log().find("password set by client") != std::string::npos; },
        Ms(20000)));

    // 乙 closes and tries again: its catalogue still shows no password, so it asks without one
    // and the server refuses; the room window closes with the reason.
    ASSERT_EQ(B()->Click(kRoom, "1065")["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return !B()->HasWindow(kRoom); }, Ms(20000)));
    ASSERT_TRUE(PickFirstRoom(B()));
    EXPECT_TRUE(BoxSays(B(), "电影院密码错误！"));
    EXPECT_TRUE(WaitFor([&] { return !B()->HasWindow(kRoom); }, Ms(20000)));
    EXPECT_EQ(MemberRows(Admin(), kAudience), std::vector{Nick(2)});

    // A newcomer's catalogue shows the password: it is asked for it. A wrong one is refused by
    // the server, the trimmed one lets it in.
    Client* d = h_.StartClient();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(EnterAsGuest(d)) << d->Logs();
    ASSERT_TRUE(PickFirstRoom(d));
    ASSERT_TRUE(d->WaitForWindow("CInputCinemaPassDlg"));
    ASSERT_EQ(d->Set("CInputCinemaPassDlg", "1028", "abc12")["ok"], true);
    ASSERT_EQ(d->Click("CInputCinemaPassDlg", "1")["ok"], true);
    EXPECT_TRUE(BoxSays(d, "电影院密码错误！"));
    EXPECT_TRUE(WaitFor([&] { return !d->HasWindow(kRoom); }, Ms(20000)));

    ASSERT_TRUE(PickFirstRoom(d));
    ASSERT_TRUE(d->WaitForWindow("CInputCinemaPassDlg"));
    ASSERT_EQ(d->Set("CInputCinemaPassDlg", "1028", "abc123")["ok"], true);
    ASSERT_EQ(d->Click("CInputCinemaPassDlg", "1")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return MemberRows(d, kAudience).size() == 2; }, Ms(20000)))
        << json(Rows(d, kAudience)).dump();
    EXPECT_TRUE(WaitRows(d, kAdmins, {Nick(0)}));
    EXPECT_TRUE(WaitFor([&] { return MemberRows(Admin(), kAudience).size() == 2; }, Ms(10000)));
    // A guest cannot apply to administer the room.
    ASSERT_EQ(d->Command(kRoom, 1091)["ok"], true);
    EXPECT_TRUE(BoxSays(d, "您还没有登陆！不能申请管理员。"));
    // Cancelling the prompt sends nothing and closes the room window.
    ASSERT_EQ(d->Click(kRoom, "1065")["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return !d->HasWindow(kRoom); }, Ms(20000)));
    ASSERT_TRUE(PickFirstRoom(d));
    ASSERT_TRUE(d->WaitForWindow("CInputCinemaPassDlg"));
    ASSERT_EQ(d->Click("CInputCinemaPassDlg", "2")["ok"], true);
    EXPECT_TRUE(WaitFor([&] { return !d->HasWindow(kRoom); }, Ms(20000)));
    EXPECT_FALSE(d->MsgBox()["open"]);

    // The administrator is never asked: it leaves and comes back straight in.
    ASSERT_EQ(Admin()->Click(kRoom, "1065")["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return !Admin()->HasWindow(kRoom); }, Ms(20000)));
    ASSERT_TRUE(PickFirstRoom(Admin()));
    EXPECT_TRUE(WaitFor([&] { return Has(Rows(Admin(), kAdmins), Nick(0)); }, Ms(20000)));
    EXPECT_FALSE(Admin()->HasWindow("CInputCinemaPassDlg"));
    // Its own row comes at once, the others with the member list.
    EXPECT_TRUE(
        WaitFor([&] { return MemberRows(Admin(), kAudience) == std::vector{Nick(2)}; }, Ms(10000)))
        << json(Rows(Admin(), kAudience)).dump();
}
