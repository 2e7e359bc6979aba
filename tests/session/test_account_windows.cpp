/*
 * Drives the login, registration, password and profile windows against an in-memory account
 * server, without any connection. The tests fill controls found by their id, click, and then
 * compare what the fake recorded: the codes waited for, the own profile at the start of a wait,
 * and the requests sent. A server's answer is played either by the onWait hook, which changes the
 * fake's state and returns the result of the wait, or by posting a window message to the dialog.
 * BoxAnswerer answers message boxes and keeps their texts. The login tests also write and read
 * UserList.dat through helpers that must follow the window's own file layout.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "cipher/Quillet.h"
#include "client/platform/Archive.h"
#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "client/session/LoginDlg.h"
#include "client/session/ModifyPassDlg.h"
#include "client/session/RegisterDlg.h"
#include "client/session/UserInfoDlg.h"
#include "tests/session/AccountFakes.h"

namespace {

// Goes both to CLoginDlg and to Enciphered; the two must use the same key or the stored passwords
// do not match.
const std::string kKey = "PYRMOTAB";

// A control that is not there, or is of another type, is reported with its id, but the null
// pointer is still returned. Callers use the result at once, so the id and T must fit the window.
template <class T>
T* Find(QWidget* dlg, const char* id) {
    T* w = dlg->findChild<T*>(id);
    EXPECT_NE(w, nullptr) << id;
    return w;
}

// Asks for the common button base, so one helper serves every kind of button. Slots connected
// directly have run by the time click() returns, which is why results can be checked on the next
// line.
void Click(QWidget* dlg, const char* id) { Find<QAbstractButton>(dlg, id)->click(); }
void Type(QWidget* dlg, const char* id, const QString& text) {
    Find<QLineEdit>(dlg, id)->setText(text);
}

// Lets posted messages and timers run.
void Pump(int ms = 50) { QTest::qWait(ms); }

// The content of UserList.dat in file order. The password is held as stored: enciphered, or empty
// when it is not remembered.
struct UserListContent {
    std::string lastAccount, password;
    bool remember = false, autoLogin = false;
    std::vector<std::string> accounts;
};

// Reads two strings, two flags, a count and that many account names. The AtEnd check catches a
// field added to the file but not here.
UserListContent ReadUserList(const QString& folder) {
    auto in = ArchiveReader::FromFile((folder + "/UserList.dat").toStdString());
    EXPECT_TRUE(in.has_value());
    UserListContent c;
    // The failure is already recorded; returning an empty content keeps the reads below off an
    // empty optional.
    if (!in) return c;
    c.lastAccount = in->ReadString();
    c.password = in->ReadString();
    c.remember = in->ReadFlag();
    c.autoLogin = in->ReadFlag();
    int n = in->ReadI32();
    for (int i = 0; i < n; ++i) c.accounts.push_back(in->ReadString());
    EXPECT_TRUE(in->AtEnd());
    return c;
}

// Writes the fields in the order ReadUserList takes them. The ASSERT leaves only this helper, so a
// failed save shows up as a recorded failure while the test goes on.
void WriteUserList(const QString& folder, const UserListContent& c) {
    ArchiveWriter out;
    out.WriteString(c.lastAccount);
    out.WriteString(c.password);
    out.WriteFlag(c.remember);
    out.WriteFlag(c.autoLogin);
    // The count comes before the names because the reader needs it to know how many follow.
    out.WriteI32(static_cast<int32_t>(c.accounts.size()));
    for (const auto& a : c.accounts) out.WriteString(a);
    ASSERT_TRUE(out.SaveToFile((folder + "/UserList.dat").toStdString()));
}

// Takes GBK bytes, not UTF-8: a caller with Chinese text converts first, or the result differs
// from what the window stores.
std::string Enciphered(const std::string& text) {
    std::string out;
    Encode(kKey, text, &out);
    return out;
}

}  // namespace

// ---- registration

TEST(RegisterDlg, ShortPasswordIsRefusedAndSixCharactersRegister) {
    FakeAccountServer server;
    // Runs in place of the wait for the server: it puts the new id into the own profile, where the
    // window finds it, and true ends the wait with success.
    server.onWait = [](int code, FakeAccountServer& s) {
        s.own.userId = 4321;  // what 1001 from the server does
        return true;
    };
    BoxAnswerer boxes;
    CRegisterDlg dlg(server);
    dlg.show();
    // The spaces around the name are there to be trimmed: the profile sent below holds only the
    // two characters.
    Type(&dlg, "1009", "  小明 ");
    Type(&dlg, "1028", "12345");
    Type(&dlg, "1033", "12345");
    Click(&dlg, "1005");
    // Five characters are refused even though both fields agree, and no wait has begun.
    EXPECT_EQ(boxes.Texts(), QStringList{"密码长度必须大于6位小于20位！"});
    EXPECT_TRUE(server.waits.empty());

    // Exactly six characters is the shortest password that passes.
    Type(&dlg, "1028", "123456");
    Type(&dlg, "1033", "123456");
    Find<QComboBox>(&dlg, "1034")->setCurrentIndex(1);
    Type(&dlg, "1035", "25");
    // The province has to be chosen before the city, because choosing it refills the city list and
    // a city index set earlier would be lost.
    Find<QComboBox>(&dlg, "1048")->setCurrentIndex(20);  // 广东: the cities are refilled
    ASSERT_EQ(Find<QComboBox>(&dlg, "1046")->count(), 22);
    Find<QComboBox>(&dlg, "1046")->setCurrentIndex(2);  // 深圳
    Type(&dlg, "1010", "喜欢看电影");
    Click(&dlg, "1005");

    ASSERT_EQ(server.waits, std::vector<int>{1001});
    // The fake copies the own profile before it calls onWait, so the id is still 0 here although
    // the hook has set 4321.
    const UserInfo& sent = server.ownAtWait[0];
    EXPECT_EQ(sent.userId, 0);
    EXPECT_EQ(Gbk::ToUtf8(sent.nickname), "小明");
    EXPECT_EQ(sent.password, "123456");
    EXPECT_EQ(sent.sex, 1);
    EXPECT_EQ(sent.age, 25);
    EXPECT_EQ(sent.province, 20);
    EXPECT_EQ(sent.city, 2);
    EXPECT_EQ(Gbk::ToUtf8(sent.introduction), "喜欢看电影");

    // After success the window turns into a result page: the input fields and the register and
    // cancel buttons are hidden and only button 1 is left to close it. The visibility checks mean
    // something only because the dialog was shown first.
    auto* result = Find<QLabel>(&dlg, "1037");
    EXPECT_TRUE(result->isVisible());
    EXPECT_EQ(result->text().toStdString(), RegistrationResultText(4321));
    EXPECT_FALSE(result->text().contains("123456"));  // the password is not repeated
    EXPECT_FALSE(Find<QWidget>(&dlg, "1009")->isVisible());
    EXPECT_FALSE(Find<QWidget>(&dlg, "1005")->isVisible());
    EXPECT_FALSE(Find<QWidget>(&dlg, "2")->isVisible());
    Click(&dlg, "1");
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST(RegisterDlg, RefusedRegistrationShowsTheFailureText) {
    FakeAccountServer server;  // answers with failure, no user id (1002)
    CRegisterDlg dlg(server);
    dlg.show();
    Type(&dlg, "1009", "nick");
    // Twenty characters is still accepted, as the single recorded wait shows; the failure comes
    // from the server and not from the length check.
    Type(&dlg, "1028", std::string(20, 'x').c_str());
    Type(&dlg, "1033", std::string(20, 'x').c_str());
    Click(&dlg, "1005");
    ASSERT_EQ(server.waits.size(), 1u);
    EXPECT_EQ(Find<QLabel>(&dlg, "1037")->text(), "注册失败！\n可能是服务器忙，请稍后再申请！");
    EXPECT_TRUE(Find<QWidget>(&dlg, "1")->isVisible());
}

// ---- login

class LoginDlgTest : public ::testing::Test {
protected:
    // A folder of its own for each test, removed afterwards, so UserList.dat exists only if the
    // test writes it or the window does.
    QTemporaryDir dir;
    FakeAccountServer server;
    QString Folder() const { return dir.path(); }
};

TEST_F(LoginDlgTest, AccountChecksComeBeforeAnythingIsWritten) {
    BoxAnswerer boxes;
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    dlg.show();
    // Three spaces are trimmed to nothing and count as an empty account, while 12x is not a
    // number. Each gets its own text, in this order.
    for (const char* account : {"   ", "12x"}) {
        Find<QComboBox>(&dlg, "1027")->setEditText(account);
        Click(&dlg, "1029");
    }
    EXPECT_EQ(boxes.Texts(), (QStringList{"帐号不能空！", "帐号错误！"}));
    EXPECT_TRUE(server.waits.empty());
    EXPECT_FALSE(QFile::exists(Folder() + "/UserList.dat"));
}

TEST_F(LoginDlgTest, WrongPasswordShowsTheServersReasonAndStaysOpen) {
    // A refusal also ends the wait with success, so the window has to look at loggedIn and not
    // only at the result of the wait.
    server.onWait = [](int, FakeAccountServer& s) {
        s.loggedIn = false;  // 1004 ends the wait with success
        s.loginError = Gbk::FromUtf8("密码错误！");
        return true;
    };
    BoxAnswerer boxes;
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    dlg.show();
    // The account is trimmed and read as a number, so " 0042 " becomes 42. The password loses its
    // outer spaces as well.
    Find<QComboBox>(&dlg, "1027")->setEditText(" 0042 ");
    Type(&dlg, "1028", " wrong ");
    Click(&dlg, "1029");

    ASSERT_EQ(server.waits, std::vector<int>{1003});
    EXPECT_EQ(server.ownAtWait[0].userId, 42);
    EXPECT_EQ(server.ownAtWait[0].password, "wrong");
    EXPECT_EQ(boxes.Texts(), QStringList{"密码错误！"});
    EXPECT_TRUE(dlg.isVisible());
    // Zero is both the initial result and the value of Rejected, so it is the visibility check
    // above that shows the window is still open.
    EXPECT_EQ(dlg.result(), 0);
}

TEST_F(LoginDlgTest, AcceptedLoginClosesWithOk) {
    // The assignment sets loggedIn and its value, true, is also the result of the wait.
    server.onWait = [](int, FakeAccountServer& s) { return s.loggedIn = true; };
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    dlg.show();
    Find<QComboBox>(&dlg, "1027")->setEditText("7");
    Type(&dlg, "1028", "pw1234");
    Click(&dlg, "1029");
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(server.own.userId, 7);
}

TEST_F(LoginDlgTest, GuestAfterARefusedLoginEntersAsUserZero) {
    server.onWait = [](int, FakeAccountServer& s) {
        s.loginError = "no";
        return true;
    };
    BoxAnswerer boxes;
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    dlg.show();
    Find<QComboBox>(&dlg, "1027")->setEditText("42");
    Type(&dlg, "1028", "wrong1");
    Click(&dlg, "1029");
    // The refused login has left 42 in the own profile; entering as a guest must clear it.
    ASSERT_EQ(server.own.userId, 42);
    Click(&dlg, "1");
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(server.waits.size(), 1u);  // no login for the guest
    EXPECT_FALSE(server.loggedIn);
    // Comparing the packed records covers all packed fields at once, so nothing of the refused
    // login may remain in them.
    EXPECT_EQ(server.own.Packed(), UserInfo{}.Packed());
}

TEST_F(LoginDlgTest, RememberedPasswordIsStoredEncipheredAndReadBack) {
    // Starts from a file with two accounts and nothing remembered, so the window opens with
    // account 12 and an empty password.
    WriteUserList(Folder(), {"12", "", false, false, {"12", "9"}});
    server.onWait = [](int, FakeAccountServer& s) { return s.loggedIn = true; };
    BoxAnswerer boxes;
    // Set before the tick, because the question is asked and answered inside click().
    boxes.answer = QMessageBox::Yes;
    {
        CLoginDlg dlg(server, Folder().toStdString(), kKey);
        dlg.show();
        EXPECT_EQ(Find<QComboBox>(&dlg, "1027")->currentText(), "12");
        EXPECT_EQ(Find<QLineEdit>(&dlg, "1028")->text(), "");
        Find<QCheckBox>(&dlg, "1134")->click();
        EXPECT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, "确定");
        Find<QComboBox>(&dlg, "1027")->setEditText(" 345 ");
        Type(&dlg, "1028", "secret密码");
        Click(&dlg, "1029");
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    // The first window is destroyed by now, so the file is read after all its work is done.
    UserListContent file = ReadUserList(Folder());
    EXPECT_EQ(file.lastAccount, "345");
    // The typed text is turned into GBK first and enciphered after that.
    EXPECT_EQ(file.password, Enciphered(Gbk::FromUtf8("secret密码")));
    EXPECT_TRUE(file.remember);
    EXPECT_FALSE(file.autoLogin);
    // The new account is added to the old ones, trimmed, and the names are in text order, not
    // number order: "345" comes before "9" because 3 sorts before 9.
    EXPECT_EQ(file.accounts, (std::vector<std::string>{"12", "345", "9"}));

    // This window is never shown, so the fields must have been filled from the file by the
    // constructor alone.
    CLoginDlg again(server, Folder().toStdString(), kKey);
    EXPECT_EQ(Find<QComboBox>(&again, "1027")->currentText(), "345");
    EXPECT_EQ(Find<QLineEdit>(&again, "1028")->text(), "secret密码");
    EXPECT_TRUE(Find<QCheckBox>(&again, "1134")->isChecked());
    EXPECT_EQ(Find<QComboBox>(&again, "1027")->count(), 3);
}

TEST_F(LoginDlgTest, PasswordNotRememberedLeavesAnEmptyTextInTheFile) {
    server.onWait = [](int, FakeAccountServer& s) { return s.loggedIn = true; };
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    dlg.show();
    Find<QComboBox>(&dlg, "1027")->setEditText("5");
    Type(&dlg, "1028", "secret");
    Click(&dlg, "1029");
    UserListContent file = ReadUserList(Folder());
    // The login succeeded with "secret", yet without the tick the typed password must not reach
    // the file in any form.
    EXPECT_EQ(file.password, "");
    EXPECT_FALSE(file.remember);
}

TEST_F(LoginDlgTest, AutomaticLoginSendsTheLoginWithoutUserAction) {
    // Both flags are set and the password is stored enciphered, so the window has all it needs to
    // log in by itself.
    WriteUserList(Folder(), {"88", Enciphered("pass88"), true, true, {"88"}});
    server.onWait = [](int, FakeAccountServer& s) { return s.loggedIn = true; };
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    EXPECT_TRUE(Find<QCheckBox>(&dlg, "1135")->isChecked());
    EXPECT_TRUE(server.waits.empty());                 // not before the window runs
    QTimer::singleShot(3000, &dlg, &QDialog::reject);  // a safety net only
    // The login starts only once the event loop runs. If it never started, the timer above would
    // reject the window and this check would fail instead of hanging.
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    ASSERT_EQ(server.waits, std::vector<int>{1003});
    EXPECT_EQ(server.ownAtWait[0].userId, 88);
    EXPECT_EQ(server.ownAtWait[0].password, "pass88");
}

TEST_F(LoginDlgTest, AutomaticLoginThatFailsLeavesTheWindowForAnotherTry) {
    WriteUserList(Folder(), {"88", Enciphered("old"), true, true, {"88"}});
    server.onWait = [](int, FakeAccountServer& s) {
        s.loginError = Gbk::FromUtf8("密码错误");
        return true;
    };
    BoxAnswerer boxes;
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    dlg.show();
    // Lets the automatic login run. One wait afterwards means that the failed attempt is not
    // repeated on its own.
    Pump();
    EXPECT_EQ(server.waits, std::vector<int>{1003});
    EXPECT_EQ(boxes.Texts(), QStringList{"密码错误"});
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(LoginDlgTest, AutomaticLoginTickAsksAndTicksBothBoxes) {
    BoxAnswerer boxes;
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    dlg.show();
    auto* remember = Find<QCheckBox>(&dlg, "1134");
    auto* autoLogin = Find<QCheckBox>(&dlg, "1135");
    // A No takes back the tick just made and leaves the other box alone.
    boxes.answer = QMessageBox::No;
    autoLogin->click();
    EXPECT_FALSE(autoLogin->isChecked());
    EXPECT_FALSE(remember->isChecked());
    boxes.answer = QMessageBox::Yes;
    autoLogin->click();
    EXPECT_TRUE(autoLogin->isChecked());
    EXPECT_TRUE(remember->isChecked());
    // Two clicks gave two questions: ticking 1134 from within the window asks nothing of its own.
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].text.toStdString(), kAutoLoginQuestion);
    remember->click();  // unticking 记住密码 unticks 自动登录 too
    EXPECT_FALSE(autoLogin->isChecked());
    EXPECT_EQ(boxes.seen.size(), 2u);
}

TEST_F(LoginDlgTest, RegistrationFillsTheNewAccountIntoTheBoxes) {
    // An older profile is in place, so the test can tell whether registering starts from a cleared
    // one.
    server.own.userId = 9;
    server.own.nickname = "old";
    server.onWait = [](int, FakeAccountServer& s) {
        s.own.userId = 555;
        return true;
    };
    CLoginDlg dlg(server, Folder().toStdString(), kKey);
    dlg.show();
    // The registration window runs modally: drive it from inside its loop.
    QTimer::singleShot(0, [&] {
        // The registration window is a child of the login window and exists only while the click
        // below is running.
        auto* reg = dlg.findChild<CRegisterDlg*>();
        ASSERT_NE(reg, nullptr);
        Type(reg, "1009", "new");
        Type(reg, "1028", "abcdef");
        Type(reg, "1033", "abcdef");
        Click(reg, "1005");
        // The registration has finished inside the previous click; this one closes the window and
        // lets the outer click return.
        Click(reg, "1");
    });
    Click(&dlg, "1015");
    ASSERT_EQ(server.waits, std::vector<int>{1001});
    EXPECT_EQ(server.ownAtWait[0].nickname, "new");  // the old profile was cleared first
    // The id comes from the server's answer and the password from what was typed in the
    // registration window.
    EXPECT_EQ(Find<QComboBox>(&dlg, "1027")->currentText(), "555");
    EXPECT_EQ(Find<QLineEdit>(&dlg, "1028")->text(), "abcdef");
}

// ---- password window

TEST(ModifyPassDlg, ChecksThenSendsAndClosesOnConfirmation) {
    FakeAccountServer server;
    server.own.userId = 12;
    server.own.nickname = "me";
    server.own.password = "oldpw";
    BoxAnswerer boxes;
    CModifyPassDlg dlg(server);
    dlg.show();
    EXPECT_EQ(Find<QLineEdit>(&dlg, "1052")->text(), "12");
    // Both fields are still empty here; the next click has two that differ in the last letter.
    // Each stops at its own check and sends nothing.
    Click(&dlg, "1125");
    Type(&dlg, "1028", "newpw");
    Type(&dlg, "1033", "newpx");
    Click(&dlg, "1125");
    EXPECT_EQ(boxes.Texts(), (QStringList{"密码不能空！", "密码不一致！"}));
    EXPECT_TRUE(server.passwordRequests.empty());

    // Five characters pass in this window, unlike in the registration window, which refuses them.
    Type(&dlg, "1033", "newpw");
    Click(&dlg, "1125");
    ASSERT_EQ(server.passwordRequests.size(), 1u);
    EXPECT_EQ(server.passwordRequests[0].first, "newpw");
    // The record identifies the account by id and old password only; the nickname stays empty.
    EXPECT_EQ(server.passwordRequests[0].second.userId, 12);
    EXPECT_EQ(server.passwordRequests[0].second.password, "oldpw");
    EXPECT_EQ(server.passwordRequests[0].second.nickname, "");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(server.own.password, "oldpw");  // nothing changes before the server confirms

    // Plays the server's confirmation. It is posted and not sent, so nothing happens until Pump
    // runs the event loop.
    ASSERT_TRUE(PostMsg(dlg.Handle(), WM_PASSWORD_CHANGED));
    Pump();
    ASSERT_EQ(boxes.seen.size(), 3u);
    EXPECT_EQ(boxes.seen[2].text, "修改资料成功！");
    EXPECT_EQ(boxes.seen[2].title, "确认");
    EXPECT_EQ(server.own.password, "newpw");
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST(ModifyPassDlg, OpeningRegistersTheAccountWindowForItsLifetime) {
    FakeAccountServer server;
    server.own.userId = 12;
    QTimer::singleShot(0, [&] {
        // Checked from inside the modal loop, the only time the window is registered.
        EXPECT_TRUE(server.accountWindow != nullptr);
        auto* dlg = qobject_cast<CModifyPassDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        dlg->reject();
    });
    OpenChangePassword(server, nullptr);
    // One call registers the window and one clears it again on closing.
    EXPECT_EQ(server.accountWindowSets, 2);
    EXPECT_TRUE(server.accountWindow == nullptr);
}

// ---- profile window

TEST(UserInfoDlg, GuestIsToldToLogInFirst) {
    FakeAccountServer server;
    BoxAnswerer boxes;
    OpenOwnProfile(server, nullptr);
    EXPECT_EQ(boxes.Texts(), QStringList{"你还没有登录！"});
    // No window was opened for the guest, so none was registered either.
    EXPECT_EQ(server.accountWindowSets, 0);
}

TEST(UserInfoDlg, OnlyTheOwnProfileWindowIsTheAccountWindow) {
    FakeAccountServer server;
    server.loggedIn = true;
    server.own.userId = 12;
    // Here sets is the expected number of SetAccountWindow calls: 2 for registering and clearing,
    // 0 for another user's profile.
    struct Case {
        std::function<void()> open;
        int sets;
    } cases[] = {
        {[&] { OpenOwnProfile(server, nullptr); }, 2},
        {[&] { OpenUserProfile(server, 12, nullptr); }, 2},  // the own id, from a room
        {[&] { OpenUserProfile(server, 99, nullptr); }, 0},
    };
    for (auto& c : cases) {
        // The fake is shared by the three rounds and keeps counting, so each starts again from
        // zero.
        server.accountWindowSets = 0;
        bool registeredWhileOpen = false;
        // Captures by reference are fine here: the timer fires inside c.open(), which returns only
        // after the window has been rejected.
        QTimer::singleShot(0, [&] {
            auto* dlg = qobject_cast<CUserInfoDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            registeredWhileOpen = server.accountWindow == dlg->Handle();
            dlg->reject();
        });
        c.open();
        EXPECT_EQ(server.accountWindowSets, c.sets);
        EXPECT_EQ(registeredWhileOpen, c.sets > 0);
        EXPECT_TRUE(server.accountWindow == nullptr);
    }
}

TEST(UserInfoDlg, UnknownUserShowsNothingUntilRefreshBringsTheProfile) {
    FakeAccountServer server;
    server.own.userId = 1;
    CUserInfoDlg dlg(server, 300);
    dlg.show();
    // The id is known from the start, but without a profile the rest stays empty, and a profile
    // that is not the own one cannot be changed.
    EXPECT_EQ(Find<QLineEdit>(&dlg, "1052")->text(), "300");
    EXPECT_EQ(Find<QLineEdit>(&dlg, "1009")->text(), "");
    EXPECT_FALSE(Find<QPushButton>(&dlg, "1125")->isEnabled());

    // Refresh removes the profile held for 300 and asks the server for a new one.
    Click(&dlg, "1038");
    EXPECT_EQ(server.removedProfiles, std::vector<int>{300});
    EXPECT_EQ(server.profileQueries, std::vector<int>{300});
    UserInfo other;
    other.userId = 300;
    other.nickname = Gbk::FromUtf8("别人");
    other.sex = 1;
    other.age = 40;
    other.province = 9;
    other.city = 8;
    other.introduction = Gbk::FromUtf8("你好");
    server.profiles[300] = other;  // what 1169 does through the main window
    // No message tells the window that the profile has come, so it has to look again by itself;
    // the pause leaves time for that.
    QTest::qWait(700);
    EXPECT_EQ(Find<QLineEdit>(&dlg, "1009")->text(), "别人");
    EXPECT_EQ(Find<QComboBox>(&dlg, "1034")->currentText(), "女");
    EXPECT_EQ(Find<QLineEdit>(&dlg, "1035")->text(), "40");
    EXPECT_EQ(Find<QComboBox>(&dlg, "1048")->currentText(), "吉林");
    EXPECT_EQ(Find<QComboBox>(&dlg, "1046")->currentText(), "延边朝鲜族自治州");
    EXPECT_EQ(Find<QLineEdit>(&dlg, "1010")->text(), "你好");
    ASSERT_FALSE(server.friendNames.empty());
    // A profile that arrives also passes its nickname on, still in GBK, so that a friend's name
    // can follow it.
    EXPECT_EQ(server.friendNames.back(), std::make_pair(300, Gbk::FromUtf8("别人")));
}

TEST(UserInfoDlg, OwnProfileChangeIsSentAndTakenOnConfirmation) {
    FakeAccountServer server;
    server.loggedIn = true;
    server.own.userId = 12;
    server.own.nickname = "me";
    server.own.password = "pw";
    server.own.province = 1;
    server.own.city = 1;
    // This field has no control in the window. It is set to show that a confirmed change leaves it
    // as it was.
    server.own.adminRoom = 5;
    BoxAnswerer boxes;
    CUserInfoDlg dlg(server, 12);
    dlg.show();
    EXPECT_EQ(Find<QLineEdit>(&dlg, "1009")->text(), "me");
    EXPECT_EQ(Find<QComboBox>(&dlg, "1048")->currentText(), "北京");
    ASSERT_TRUE(Find<QPushButton>(&dlg, "1125")->isEnabled());

    Type(&dlg, "1009", "我的新名字");
    // Province first again: the city index 24 belongs to the list that province 35 brings in.
    Find<QComboBox>(&dlg, "1048")->setCurrentIndex(35);
    Find<QComboBox>(&dlg, "1046")->setCurrentIndex(24);
    Type(&dlg, "1035", "33");
    Click(&dlg, "1125");
    ASSERT_EQ(server.profileRequests.size(), 1u);
    const UserInfo& sent = server.profileRequests[0];
    // The id and the password are not typed here but are taken over from the own profile.
    EXPECT_EQ(sent.userId, 12);
    EXPECT_EQ(sent.password, "pw");
    EXPECT_EQ(Gbk::ToUtf8(sent.nickname), "我的新名字");
    EXPECT_EQ(sent.province, 35);
    EXPECT_EQ(sent.city, 24);
    EXPECT_EQ(sent.age, 33);
    EXPECT_EQ(server.own.nickname, "me");  // unchanged until confirmed

    ASSERT_TRUE(PostMsg(dlg.Handle(), WM_PROFILE_CHANGED));
    Pump();
    EXPECT_EQ(boxes.Texts(), QStringList{"修改资料成功！"});
    EXPECT_EQ(Gbk::ToUtf8(server.own.nickname), "我的新名字");
    EXPECT_EQ(server.own.age, 33);
    EXPECT_EQ(server.own.province, 35);
    EXPECT_EQ(server.own.city, 24);
    // Only the edited fields are taken over on confirmation; this one and the password keep their
    // old values.
    EXPECT_EQ(server.own.adminRoom, 5);
    EXPECT_EQ(server.own.password, "pw");
    EXPECT_TRUE(dlg.isVisible());  // stays open
}

TEST(UserInfoDlg, LongNicknameIsCutToTheFieldWithoutSplittingACharacter) {
    FakeAccountServer server;
    server.own.userId = 12;
    CUserInfoDlg dlg(server, 12);
    dlg.show();
    Type(&dlg, "1009", "a" + QString(19, QChar(0x4E2D)));  // 1 + 38 GBK bytes
    Click(&dlg, "1125");
    ASSERT_EQ(server.profileRequests.size(), 1u);
    // One letter and nine characters make 1 + 9 × 2 = 19 bytes. A tenth character would bring it
    // to 21, so it is dropped whole and not cut in half.
    std::string expect = "a";
    for (int i = 0; i < 9; ++i) expect += Gbk::FromUtf8("中");
    EXPECT_EQ(server.profileRequests[0].nickname, expect);
    EXPECT_EQ(server.profileRequests[0].nickname.size(), 19u);
}
