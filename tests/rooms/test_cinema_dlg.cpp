// The room window against a fake main window: what it sends, what its lists show.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <functional>
#include <vector>

#include "client/media/FilmGraph.h"
#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaAdminDlgs.h"
#include "client/rooms/CinemaChat.h"
#include "client/rooms/CinemaDlg.h"
#include "client/session/SessionWindowMsgs.h"
#include "tests/rooms/RoomTestKit.h"

namespace {

// The client number the fake host is built with: a record, token or kick that carries 500 concerns
// this client, and the other numbers used below stand for other members.
constexpr uint32_t kOwn = 500;

// Builds a member record with the nickname in GBK, the encoding these records carry. An adminRoom
// of 0 makes an ordinary member, a room id an administrator of that room, and -1 an administrator
// of every room. A userId of 0 makes a guest. Both numbers are narrowed to 16 bits, so larger
// values would not survive.
OnlineUser User(uint32_t client, int userId, const char* nick, int adminRoom = 0, uint8_t sex = 0) {
    OnlineUser u;
    u.clientNumber = client;
    u.userId = static_cast<int16_t>(userId);
    u.nickname = Gbk::FromUtf8(nick);
    u.adminRoom = static_cast<int16_t>(adminRoom);
    u.sex = sex;
    return u;
}

RoomRecord Room(int id, const char* name, bool password = false) {
    RoomRecord r;
    r.roomId = id;
    r.name = Gbk::FromUtf8(name);
    r.hasPassword = password;
    return r;
}

// Reads column 0 of the top-level rows in display order. The window's lists carry their control id
// in decimal as object name, which is how findChild gets at them. The id must belong to a list,
// since the result is used without a null check.
std::vector<std::string> Rows(CCinemaDlg& dlg, int id) {
    auto* list = dlg.findChild<QTreeWidget*>(QString::number(id));
    std::vector<std::string> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows.push_back(list->topLevelItem(i)->text(0).toStdString());
    return rows;
}

// Finds the button by its id written as object name. An unknown id gives null, which the tests
// dereference.
QPushButton* Button(CCinemaDlg& dlg, int id) {
    return dlg.findChild<QPushButton*>(QString::number(id));
}

// Delivers members the way the window receives them, three to a record. Users after the third are
// dropped, and with fewer than three the remaining slots keep their default record.
void SendUsers(CCinemaDlg& dlg, int roomId, std::vector<OnlineUser> users) {
    UserTriple t;
    t.roomId = static_cast<int16_t>(roomId);
    for (size_t i = 0; i < users.size() && i < 3; ++i) t.users[i] = users[i];
    auto bytes = t.Packed();
    SendRecord(dlg.Handle(), WM_ROOM_USERS, bytes);
}

// Hands the window a token queue in the order of `clients`, where the first one is the holder.
// LoadToken is called right here, so the rows, the holder and the buttons can be checked as soon
// as this returns. `clients` must not be longer than the entries of a TokenList. The 150 is the
// camera slider value that comes with the list.
void SendTokens(CCinemaDlg& dlg, int roomId, std::vector<uint32_t> clients, const char* label) {
    TokenList list;
    list.roomId = static_cast<int16_t>(roomId);
    for (size_t i = 0; i < clients.size(); ++i) {
        list.entries[i].clientNumber = clients[i];
        WriteTextField(list.entries[i].rest, Gbk::FromUtf8(label));
    }
    dlg.TakeTokenList(list, 150);
    dlg.LoadToken();
}

// Chooses `path` in the next file dialog.
void AnswerNextFileDialog(const QString& path) {
    // A zero timer fires once an event loop runs, which is the dialog's own loop while the click
    // that opened it is still blocked. This must therefore be armed before the click. It looks
    // once: if no file dialog is visible at that moment, nothing gets answered.
    QTimer::singleShot(0, [path] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
                d->selectFile(path);
                // QFileDialog::accept is protected, so it is called by name through the
                // meta-object.
                QMetaObject::invokeMethod(d, "accept");
                return;
            }
    });
}

// Finds where a mouse has to press to grab the handle. QSlider keeps initStyleOption protected, so
// the option is filled by hand from the bar's current state and the style is asked for the
// handle's rectangle. The result goes stale as soon as the handle moves.
QPoint HandleCentre(QSlider* bar) {
    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.subControls = QStyle::SC_All;
    opt.orientation = bar->orientation();
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.sliderPosition = bar->sliderPosition();
    opt.sliderValue = bar->value();
    opt.singleStep = bar->singleStep();
    opt.pageStep = bar->pageStep();
    // Right for a horizontal, left-to-right bar; for a vertical one QSlider passes the negated
    // flag.
    opt.upsideDown = bar->invertedAppearance();
    return bar->style()
        ->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, bar)
        .center();
}

// Gives each test a new, visible window on a new host. Entering a room yields the same three
// members each time, so the counts and rows in the tests start from them.
class CinemaDlgTest : public ::testing::Test {
protected:
    // Declared before dlg and so destroyed after it: the window must not outlive the host it was
    // built on.
    FakeHost host{kOwn};
    std::unique_ptr<CCinemaDlg> dlg;

    void SetUp() override {
        dlg = std::make_unique<CCinemaDlg>(host);
        dlg->show();
        // Plays the server while the window waits for the members: the records arrive during the
        // wait, for the room shown at that moment. They are this client, the ordinary member 600
        // and the guest 700, who is an administrator of every room.
        host.onWait = [this](int code) {
            if (code == MSG_ROOM_USERS)
                SendUsers(*dlg, dlg->CurrentRoomId(),
                          {User(kOwn, 3, "我"), User(600, 4, "乙", 0, 1), User(700, 0, "丙", -1)});
        };
    }
};

}  // namespace

TEST_F(CinemaDlgTest, EntryFillsTheListsAndTheSecondEntryLeavesTheFirst) {
    dlg->EnterCinema(Room(10, "一号厅"));
    // The order matters: ask to enter, report the entry, then ask for the members. The lists can
    // fill at the third step because the fixture answers that wait.
    EXPECT_EQ(host.Codes(),
              (std::vector<uint16_t>{MSG_ENTER_ROOM, MSG_ROOM_ENTERED, MSG_ROOM_USERS}));
    EXPECT_EQ(host.sent[0].h.arg1, int32_t(kOwn));
    EXPECT_EQ(host.sent[0].h.arg2, 10);
    EXPECT_EQ(host.sent[0].h.text, "");
    EXPECT_TRUE(dlg->InCinema());
    // The first row addresses everybody and is not a member. Of the three members two are here and
    // one is among the administrators, which makes the member count 3 although four rows are
    // shown.
    EXPECT_EQ(Rows(*dlg, kListAudience), (std::vector<std::string>{"所有人", "我", "乙"}));
    EXPECT_EQ(Rows(*dlg, kListAdmins), (std::vector<std::string>{"丙"}))
        << "an administrator of every room is listed among the administrators";
    EXPECT_EQ(dlg->MemberCount(), 3u);
    // The other members are now in the main window's user table; the own record is not.
    EXPECT_EQ(host.tables.onlineUsers.count(600), 1u);
    EXPECT_EQ(host.tables.onlineUsers.count(kOwn), 0u);
    EXPECT_FALSE(Button(*dlg, CCinemaDlg::kBtnKick)->isVisible()) << "not an administrator";

    // The same members again add no rows; a list with one present record adds one.
    SendUsers(*dlg, 10, {User(600, 4, "乙")});
    // The one present record sits in the middle, so a client number of 0 means an empty slot to
    // skip and not the end of the list.
    SendUsers(*dlg, 10, {User(0, 0, ""), User(800, 0, "丁"), User(0, 0, "")});
    EXPECT_EQ(Rows(*dlg, kListAudience), (std::vector<std::string>{"所有人", "我", "乙", "丁"}));

    host.sent.clear();
    dlg->EnterCinema(Room(11, "二号厅"));
    // Both entries are indexed below, so the test has to stop here if there are fewer. Room 10
    // must be left before room 11 is asked for.
    ASSERT_GE(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0].h.code, MSG_LEAVE_ROOM);
    EXPECT_EQ(host.sent[0].h.arg2, 10);
    EXPECT_EQ(host.sent[1].h.code, MSG_ENTER_ROOM);
    EXPECT_EQ(host.sent[1].h.arg2, 11);
}

// After a reconnection the shown room is entered again, with the waits of an entry; when that
// fails the window closes and says so.
TEST_F(CinemaDlgTest, ReconnectionEntersTheShownRoomAgainOrClosesWithANotice) {
    dlg->EnterCinema(Room(10, "一号厅"));
    host.sent.clear();
    // The message is posted, so nothing happens until events run. qWaitFor runs them for up to ten
    // seconds, until the request for the members, the last of an entry's three, has gone out.
    PostMsg(dlg->Handle(), WM_ROOM_REENTER);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.Last(MSG_ROOM_USERS) != nullptr; }, 10000));
    ASSERT_NE(host.Last(MSG_ENTER_ROOM), nullptr);
    EXPECT_EQ(host.Last(MSG_ENTER_ROOM)->h.arg2, 10);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->InCinema());
    EXPECT_EQ(Rows(*dlg, kListAudience), (std::vector<std::string>{"所有人", "我", "乙"}));

    host.answer = 0;  // the server does not answer the entry
    QString shown;
    // Armed before the call, because the notice opens inside ReEnterCinema and its text is read
    // after the call has returned.
    AnswerNextBox(&shown);
    dlg->ReEnterCinema();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(shown, "与服务器的连接中断过，未能重新进入电影院，请重新进入。");
    // A hidden window has no room to enter again.
    host.sent.clear();
    dlg->ReEnterCinema();
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(CinemaDlgTest, EnteredAndLeftMembers) {
    dlg->EnterCinema(Room(10, "一号厅"));
    // The adminRoom of 10 equals the room's id, so the newcomer belongs among the administrators
    // and not in the audience.
    OnlineUser newcomer = User(900, 5, "戊", 10, 1);
    SendRecord(dlg->Handle(), WM_USER_ENTERED, newcomer);
    EXPECT_EQ(Rows(*dlg, kListAdmins), (std::vector<std::string>{"丙", "戊"}));
    // Entering again replaces the row.
    SendRecord(dlg->Handle(), WM_USER_ENTERED, newcomer);
    EXPECT_EQ(Rows(*dlg, kListAdmins), (std::vector<std::string>{"丙", "戊"}));

    // A member of another room leaving changes nothing.
    SendMsg(dlg->Handle(), WM_USER_LEFT, 600, 99);
    // Still the three members of the entry plus the newcomer: 600 is a member here, but the
    // message names room 99 and the window shows room 10.
    EXPECT_EQ(dlg->MemberCount(), 4u);
    SendMsg(dlg->Handle(), WM_USER_LEFT, 600, 10);
    EXPECT_EQ(dlg->MemberCount(), 3u);
    EXPECT_EQ(Rows(*dlg, kListAudience), (std::vector<std::string>{"所有人", "我"}));
}

TEST_F(CinemaDlgTest, PasswordIsAskedOnlyOfNonAdministrators) {
    // The prompt blocks EnterCinema, so it is answered from a timer that fires in the prompt's own
    // event loop. "1028" is the object name of its input field.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<CInputCinemaPassDlg*>(w); d && d->isVisible()) {
                d->findChild<QLineEdit*>("1028")->setText("secret");
                d->accept();
            }
    });
    dlg->EnterCinema(Room(10, "一号厅", true));
    ASSERT_FALSE(host.sent.empty());
    EXPECT_EQ(host.sent[0].h.code, MSG_ENTER_ROOM);
    // The typed password travels as the text of the enter request. A room without a password sends
    // an empty text there.
    EXPECT_EQ(host.sent[0].h.text, "secret");

    // Cancelling the prompt sends nothing and closes the window.
    host.sent.clear();
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<CInputCinemaPassDlg*>(w); d && d->isVisible()) d->reject();
    });
    dlg->EnterCinema(Room(12, "三号厅", true));
    EXPECT_EQ(host.Last(MSG_ENTER_ROOM), nullptr);
    EXPECT_FALSE(dlg->isVisible());

    // The room's administrator enters without being asked.
    host.sent.clear();
    // The administrator's room matches the id entered below, which is what spares the prompt. The
    // request then goes out with an empty text although the room has a password.
    host.tables.ownProfile.adminRoom = 13;
    // The cancelled prompt has closed the window, so it is shown again before the next entry.
    dlg->show();
    dlg->EnterCinema(Room(13, "四号厅", true));
    ASSERT_NE(host.Last(MSG_ENTER_ROOM), nullptr);
    EXPECT_EQ(host.Last(MSG_ENTER_ROOM)->h.text, "");
    EXPECT_TRUE(Button(*dlg, CCinemaDlg::kBtnKick)->isVisible());
    EXPECT_TRUE(Button(*dlg, CCinemaDlg::kBtnPassword)->isVisible());
}

TEST_F(CinemaDlgTest, TokenListRowsButtonsAndTheFilmOfferRequest) {
    dlg->EnterCinema(Room(10, "一号厅"));
    host.sent.clear();
    SendTokens(*dlg, 10, {600, kOwn}, "片");
    // A row is the nickname followed by the entry's label between the double brackets, in queue
    // order.
    EXPECT_EQ(Rows(*dlg, kListToken), (std::vector<std::string>{"乙<<片>>", "我<<片>>"}));
    // The button offers to withdraw as soon as this client stands anywhere in the queue. Here it
    // is second and 600 holds the token.
    EXPECT_EQ(Button(*dlg, CCinemaDlg::kBtnApply)->text().toStdString(), "撤销");
    EXPECT_EQ(dlg->TokenHolder(), 600u);
    EXPECT_EQ(dlg->CameraSlider(), 150);
    // The first holder is asked for its film, once.
    const Sent* ask = host.Last(MSG_ASK_ROOM_FILM);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->h.sender, kOwn);
    EXPECT_EQ(ask->h.receiver, 600u);
    host.sent.clear();
    SendTokens(*dlg, 10, {600, kOwn}, "片");
    // The holder is 600 as before. The request follows a change of holder, not each list that
    // arrives.
    EXPECT_EQ(host.Last(MSG_ASK_ROOM_FILM), nullptr);

    // Holding it: camera and file come on.
    SendTokens(*dlg, 10, {kOwn}, "片");
    // With 600 gone from the queue this client moves to the front, and being first is what makes
    // it the holder.
    EXPECT_EQ(dlg->TokenHolder(), kOwn);
    EXPECT_TRUE(Button(*dlg, CCinemaDlg::kBtnCamera)->isEnabled());
    EXPECT_TRUE(Button(*dlg, CCinemaDlg::kBtnFile)->isEnabled());
    EXPECT_FALSE(Button(*dlg, CCinemaDlg::kBtnZoom)->isEnabled());

    // Withdrawing sends 1049 and gives the token up at once.
    Button(*dlg, CCinemaDlg::kBtnApply)->click();
    ASSERT_NE(host.Last(MSG_GIVE_UP_TOKEN), nullptr);
    EXPECT_EQ(host.Last(MSG_GIVE_UP_TOKEN)->h.arg1, int32_t(kOwn));
    // The holder is already 0 before any new list has come from the server. The list delivered
    // next merely confirms it.
    EXPECT_EQ(dlg->TokenHolder(), 0u);

    SendTokens(*dlg, 10, {}, "");
    EXPECT_TRUE(Rows(*dlg, kListToken).empty());
    EXPECT_EQ(Button(*dlg, CCinemaDlg::kBtnApply)->text().toStdString(), "申请");
    EXPECT_FALSE(Button(*dlg, CCinemaDlg::kBtnCamera)->isEnabled());
}

TEST_F(CinemaDlgTest, ApplyingToAFullQueueSendsNothing) {
    dlg->EnterCinema(Room(10, "一号厅"));
    // Ten entries fill the queue, and none of them is this client, so the button still means to
    // apply.
    SendTokens(*dlg, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "");
    // Cleared after the list was delivered, so that whatever the window sends in response to a new
    // holder is not taken for an application.
    host.sent.clear();
    QString shown;
    AnswerNextBox(&shown);
    dlg->OnBnClickedButtonApply();
    EXPECT_EQ(shown.toStdString(), "申请人数已满，请稍候再申请。");
    EXPECT_TRUE(host.sent.empty());

    // The new list replaces the old one, which leaves one entry and room to apply. The request
    // carries the room id in arg2.
    SendTokens(*dlg, 10, {1}, "");
    dlg->OnBnClickedButtonApply();
    ASSERT_NE(host.Last(MSG_APPLY_TOKEN), nullptr);
    EXPECT_EQ(host.Last(MSG_APPLY_TOKEN)->h.arg2, 10);
}

TEST_F(CinemaDlgTest, KickedNoticesEmptyTheListsButKeepTheWindow) {
    // Set before the entry so that kicking is on at first. Otherwise the later check that it is
    // off would prove nothing.
    host.tables.ownProfile.adminRoom = -1;
    dlg->EnterCinema(Room(10, "一号厅"));
    SendTokens(*dlg, 10, {600, kOwn}, "");
    // Applies the effect of a notice directly, without its chat line and without the message
    // thread. Events are run afterwards so that list updates posted to the window are done before
    // the rows are read.
    auto notice = [&](uint16_t code, uint32_t who) {
        FriendMessage m;
        m.code = code;
        m.value1 = static_cast<int32_t>(who);
        dlg->ApplyNoticeEffect(m);
        QApplication::processEvents();
    };
    // Another member: out of the queue and the audience.
    notice(MSG_KICK_USER, 600);
    EXPECT_EQ(Rows(*dlg, kListToken), (std::vector<std::string>{"我<<>>"}));
    EXPECT_EQ(Rows(*dlg, kListAudience), (std::vector<std::string>{"所有人", "我"}));
    // Removing the holder passes the token on: the queue was 600, 500 and now starts with 500.
    EXPECT_EQ(dlg->TokenHolder(), kOwn);

    // This client: every list empties, sending and kicking are off, the window stays.
    notice(MSG_KICK_USER, kOwn);
    EXPECT_TRUE(Rows(*dlg, kListToken).empty());
    // The row that addresses everybody goes too, so nobody is left to talk to.
    EXPECT_TRUE(Rows(*dlg, kListAudience).empty());
    EXPECT_TRUE(Rows(*dlg, kListAdmins).empty());
    EXPECT_EQ(dlg->MemberCount(), 0u);
    EXPECT_EQ(dlg->TokenHolder(), 0u);
    EXPECT_FALSE(Button(*dlg, CCinemaDlg::kBtnKick)->isEnabled());
    EXPECT_EQ(Button(*dlg, CCinemaDlg::kBtnApply)->text().toStdString(), "申请");
    EXPECT_TRUE(dlg->isVisible());

    // Leaving still says so to the server.
    host.sent.clear();
    dlg->close();
    ASSERT_NE(host.Last(MSG_LEAVE_ROOM), nullptr);
    EXPECT_FALSE(dlg->isVisible());
}

// The server sends a kick and, right behind it, the token list without the kicked member. The
// empty list clears the pending media; the kick's line and its effect on the lists still come.
TEST_F(CinemaDlgTest, NoticesWaitingWhenTheTokenGoesToNobodyAreStillShown) {
    dlg->EnterCinema(Room(10, "一号厅"));
    SendTokens(*dlg, 10, {600}, "");
    FriendMessage kick;
    kick.code = MSG_KICK_USER;
    kick.value1 = 600;
    kick.text = Gbk::FromUtf8("做广告！");
    // The notice is only delivered here and its effect comes later. The empty token list follows
    // at once, so it overtakes a notice that is still waiting.
    SendRecord(dlg->Handle(), WM_ROOM_NOTICE, kick);
    SendTokens(*dlg, 10, {}, "");
    EXPECT_EQ(dlg->TokenHolder(), 0u);

    // Waits for both results, the line in the chat and the row gone from the audience, since one
    // may be there before the other.
    auto shown = [&] {
        return dlg->Chat()->PublicBody().find("被剔出电影院") != std::string::npos &&
               Rows(*dlg, kListAudience) == std::vector<std::string>{"所有人", "我"};
    };
    // Allows about five seconds, 250 rounds of 20 ms, and stops as soon as both are there. Events
    // have to run in between, or updates meant for the window would never be carried out.
    for (int i = 0; i < 250 && !shown(); ++i) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
    EXPECT_NE(dlg->Chat()->PublicBody().find("理由：做广告！"), std::string::npos)
        << dlg->Chat()->PublicBody();
    EXPECT_EQ(Rows(*dlg, kListAudience), (std::vector<std::string>{"所有人", "我"}));
}

TEST_F(CinemaDlgTest, AdministratorCommandsSendTheirRequests) {
    host.tables.ownProfile.adminRoom = 10;
    dlg->EnterCinema(Room(10, "一号厅"));
    SendTokens(*dlg, 10, {600, 700}, "");
    host.sent.clear();

    // Without a selection the reorder is refused; the kick goes out with member 0.
    QString shown;
    AnswerNextBox(&shown);
    dlg->OnToken(118);
    EXPECT_EQ(shown.toStdString(), "没有选择用户！");
    EXPECT_TRUE(host.sent.empty());

    auto* token = dlg->findChild<QTreeWidget*>(QString::number(kListToken));
    // Row 1 is the second in the queue, so the selected member becomes 700.
    token->setCurrentItem(token->topLevelItem(1));
    EXPECT_EQ(dlg->SelectedMember(), 700u);
    dlg->OnToken(118);
    ASSERT_NE(host.Last(MSG_REORDER_TOKEN), nullptr);
    EXPECT_EQ(host.Last(MSG_REORDER_TOKEN)->h.arg1, 700);
    EXPECT_EQ(host.Last(MSG_REORDER_TOKEN)->h.arg2, 10);
    // Command 118 moves the selected member one place forward. The direction goes to the server as
    // text, next to the member and the room.
    EXPECT_EQ(host.Last(MSG_REORDER_TOKEN)->h.text, "MOVEPREV");

    dlg->OnKick(114);
    const Sent* kick = host.Last(MSG_KICK_USER);
    ASSERT_NE(kick, nullptr);
    // The order is the reverse of the reorder request: here arg1 is the room and arg2 the member.
    EXPECT_EQ(kick->h.arg1, 10);
    EXPECT_EQ(kick->h.arg2, 700);
    // Command 114 picks this reason, which is sent in GBK and converted back for the comparison.
    EXPECT_EQ(Gbk::ToUtf8(kick->h.text), "有人身攻击用语！");

    // A right-click menu's profile command for a guest member is refused.
    auto* admins = dlg->findChild<QTreeWidget*>(QString::number(kListAdmins));
    ASSERT_EQ(admins->topLevelItemCount(), 1);  // 丙, a guest administrator of every room
    // Selecting a row is not enough for the profile command. It works on the member of the context
    // menu, so it refuses even though 丙 is selected.
    admins->setCurrentItem(admins->topLevelItem(0));
    AnswerNextBox(&shown);
    dlg->OnShowUserInfo();  // the context member is still unset
    EXPECT_EQ(shown.toStdString(), "没有选择用户！");
    EXPECT_TRUE(host.profilesOpened.empty());
}

TEST_F(CinemaDlgTest, FilmOfferEnablesDownloadAndGoesToEveryOtherMember) {
    dlg->EnterCinema(Room(10, "一号厅"));
    FriendOffer offer;
    offer.fileId = 77;
    offer.fileName = "a.mpg";
    SendRecord(dlg->Handle(), WM_ROOM_FILM, offer);
    EXPECT_TRUE(Button(*dlg, CCinemaDlg::kBtnDownload)->isEnabled());
    host.sent.clear();
    dlg->SendVideoTransFile();
    // One copy per member except this client: three members give two messages, each with the same
    // offer as payload.
    ASSERT_EQ(host.sent.size(), 2u) << "the two others, not this client";
    for (const Sent& s : host.sent) {
        EXPECT_EQ(s.h.code, MSG_ROOM_FILM);
        EXPECT_NE(s.h.receiver, kOwn);
        EXPECT_EQ(FriendOffer::Unpack(s.payload)->fileId, 77u);
    }
    // A default offer names no film. Receiving it withdraws the earlier one, so the download goes
    // off and there is nothing left to pass on.
    FriendOffer none;
    SendRecord(dlg->Handle(), WM_ROOM_FILM, none);
    EXPECT_FALSE(Button(*dlg, CCinemaDlg::kBtnDownload)->isEnabled());
    host.sent.clear();
    dlg->SendVideoTransFile();
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(CinemaDlgTest, ClosingStopsTheWorkersAndEnteringStartsThemAgain) {
    dlg->EnterCinema(Room(10, "一号厅"));
    EXPECT_EQ(dlg->RunningWorkers(), CCinemaDlg::kWorkerCount);
    dlg->close();
    // Each worker ends within its bound.
    for (int i = 0; i < 40 && dlg->RunningWorkers() > 0; ++i) QThread::msleep(50);
    EXPECT_EQ(dlg->RunningWorkers(), 0);
    EXPECT_FALSE(dlg->InCinema());
    dlg->show();
    dlg->EnterCinema(Room(10, "一号厅"));
    EXPECT_EQ(dlg->RunningWorkers(), CCinemaDlg::kWorkerCount);
}

// Chat lines waiting in the message queue outlive a stopped broadcast, by the stop button and
// by the film's end alike; only leaving the room empties the queue.
TEST_F(CinemaDlgTest, WaitingChatLinesSurviveTheStopAndTheFilmsEnd) {
    struct Case {
        const char* what;
        std::function<void(CCinemaDlg&)> stop;
    };
    const std::vector<Case> cases = {
        {"stop button", [](CCinemaDlg& d) { Button(d, CCinemaDlg::kBtnStop)->click(); }},
        {"film end", [](CCinemaDlg& d) {
             // Posted like the film's own end notification, so events must run before the window
             // has handled it.
             PostMsg(d.Handle(), WM_GRAPHNOTIFY, 0, 0);
             QApplication::processEvents();
         }},
    };
    dlg->EnterCinema(Room(10, "一号厅"));
    SendTokens(*dlg, 10, {kOwn}, "");
    ASSERT_EQ(dlg->TokenHolder(), kOwn);
    // No film is playing, and click() does nothing on a disabled button, so it is enabled by hand
    // to make the stop really run.
    Button(*dlg, CCinemaDlg::kBtnStop)->setEnabled(true);
    // The message thread is held so that the queue is looked at by the test alone.
    dlg->Room().StopWorkers(CCinemaDlg::kWorkerWaitMs);
    // Takes out what the entry and the token list may have queued. False means an empty queue, so
    // afterwards a true can come only from the line the test puts in.
    while (dlg->Chat()->ProcessNextMsg()) {
    }
    for (const Case& c : cases) {
        FriendMessage line;
        line.code = MSG_ROOM_CHAT;
        line.value1 = 600;
        line.text = Gbk::FromUtf8(c.what);
        SendRecord(dlg->Handle(), WM_ROOM_NOTICE, line);
        c.stop(*dlg);
        EXPECT_TRUE(dlg->Chat()->ProcessNextMsg()) << c.what << ": the line was thrown away";
        EXPECT_NE(dlg->Chat()->PublicBody().find(c.what), std::string::npos) << c.what;
    }

    FriendMessage line;
    line.code = MSG_ROOM_CHAT;
    line.value1 = 600;
    line.text = Gbk::FromUtf8("left behind");
    SendRecord(dlg->Handle(), WM_ROOM_NOTICE, line);
    dlg->close();
    EXPECT_FALSE(dlg->Chat()->ProcessNextMsg()) << "leaving the room empties the queue";
}

TEST_F(CinemaDlgTest, NoCameraIsSaidOnce) {
    for (const char* dev : {"/dev/video0", "/dev/video1"})
        if (QFile::exists(dev)) GTEST_SKIP() << "this machine has a camera";
    dlg->EnterCinema(Room(10, "一号厅"));
    // This client does not hold the token, and a disabled button would swallow the click.
    Button(*dlg, CCinemaDlg::kBtnCamera)->setEnabled(true);
    QString shown;
    AnswerNextBox(&shown);
    Button(*dlg, CCinemaDlg::kBtnCamera)->click();
    EXPECT_EQ(shown.toStdString(), "没有检测到摄像头.\r\n\r\n请确认摄像头已经安装并且能正常工作。");
    EXPECT_TRUE(Button(*dlg, CCinemaDlg::kBtnCamera)->isEnabled()) << "the camera may be tried again";
}

// Leaving closes the film, stops the trackbar's timer and hides the sound settings.
TEST_F(CinemaDlgTest, LeavingClosesTheFilmTheTimerAndTheSoundSettings) {
    QTemporaryDir dir;
    const std::string film = MakeFilm(dir, 2);
    ASSERT_FALSE(film.empty());
    std::string error;
    // Opened on the broadcast directly, before the entry, so that neither the token nor a file
    // dialog is needed.
    ASSERT_TRUE(dlg->Broadcast()->OpenFilm(film, error)) << error;

    dlg->EnterCinema(Room(10, "一号厅"));
    EXPECT_TRUE(dlg->PlayTimerRunning());
    QString box;
    AnswerNextBox(&box);  // a machine without a sound card says so first
    Button(*dlg, CCinemaDlg::kBtnSound)->click();
    QApplication::processEvents();
    // The pointer is used again after the close, when the dialog is hidden but still exists as a
    // child of the window.
    auto* sound = dlg->findChild<QDialog*>("134");
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(sound->isVisible());

    dlg->close();
    EXPECT_EQ(dlg->Broadcast()->Film(), nullptr) << "the film is closed, not only stopped";
    EXPECT_FALSE(dlg->PlayTimerRunning());
    EXPECT_FALSE(sound->isVisible());
}

// The holder's trackbar seeks the film at every move a person makes: each key, each click into
// the channel and each step of a drag, not only when the handle is let go.
TEST_F(CinemaDlgTest, TrackbarSeeksTheFilmAtEveryMove) {
    QTemporaryDir dir;
    const std::string film = MakeFilm(dir, 30);
    ASSERT_FALSE(film.empty());
    dlg->EnterCinema(Room(10, "一号厅"));
    SendTokens(*dlg, 10, {kOwn}, "");
    ASSERT_EQ(dlg->TokenHolder(), kOwn);
    AnswerNextFileDialog(QString::fromStdString(film));
    Button(*dlg, CCinemaDlg::kBtnFile)->click();
    ASSERT_NE(dlg->Broadcast()->Film(), nullptr);
    // Paused, so that the one-second timer leaves the trackbar alone.
    Button(*dlg, CCinemaDlg::kBtnPlay)->click();
    ASSERT_EQ(dlg->Broadcast()->Film()->PlayState(), FilmGraph::kPaused);
    auto* bar = dlg->findChild<QSlider*>("1004");
    ASSERT_TRUE(bar->isEnabled());
    // One step of the trackbar is one second. The maximum may be 29, as the length of the made
    // film need not reach 30 in whole seconds.
    ASSERT_GE(bar->maximum(), 29);

    // Compares the film with sliderPosition and not with value, because during a drag the value
    // may lag behind the handle.
    auto follows = [&](const char* what) {
        EXPECT_NEAR(dlg->Broadcast()->Film()->PositionSeconds(), bar->sliderPosition(), 0.1)
            << what;
    };
    struct Move {
        const char* what;
        std::function<void()> act;
    };
    const int width = bar->width();
    // The order keeps each move possible: the keys to the right come first, so that the left key
    // and the left click have somewhere to go. The clicks land a few pixels inside either end.
    const std::vector<Move> moves = {
        {"right key", [&] { QTest::keyClick(bar, Qt::Key_Right); }},
        {"right key again", [&] { QTest::keyClick(bar, Qt::Key_Right); }},
        {"page up key", [&] { QTest::keyClick(bar, Qt::Key_PageUp); }},
        {"left key", [&] { QTest::keyClick(bar, Qt::Key_Left); }},
        {"click right of the handle",
         [&] { QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(width - 4, bar->height() / 2)); }},
        {"click left of the handle",
         [&] { QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(3, bar->height() / 2)); }},
    };
    int before = bar->sliderPosition();
    for (const Move& m : moves) {
        m.act();
        // Without this check a bar that ignored the input would pass, since film and bar agree as
        // long as neither moves.
        EXPECT_NE(bar->sliderPosition(), before) << m.what << " moved nothing";
        before = bar->sliderPosition();
        follows(m.what);
    }

    // A drag: the film follows every step before the handle is let go.
    const QPoint start = HandleCentre(bar);
    QTest::mousePress(bar, Qt::LeftButton, {}, start);
    for (int dx : {width / 4, width / 2}) {
        QTest::mouseMove(bar, start + QPoint(dx, 0));
        // Proves that the press caught the handle. A press beside it would be a click into the
        // channel and no drag.
        ASSERT_TRUE(bar->isSliderDown());
        EXPECT_NE(bar->sliderPosition(), before) << "dragged by " << dx;
        before = bar->sliderPosition();
        follows("drag");
    }
    QTest::mouseRelease(bar, Qt::LeftButton, {}, start + QPoint(width / 2, 0));
    follows("release");

    // A member that does not hold the token seeks nothing.
    SendTokens(*dlg, 10, {600}, "");
    ASSERT_NE(dlg->Broadcast()->Film(), nullptr);
    // Enabled by hand so that the key does move the bar. The film must stay put because the token
    // is missing, not because the bar was disabled.
    bar->setEnabled(true);
    const double held = dlg->Broadcast()->Film()->PositionSeconds();
    QTest::keyClick(bar, Qt::Key_Right);
    EXPECT_NEAR(dlg->Broadcast()->Film()->PositionSeconds(), held, 0.1);
}
