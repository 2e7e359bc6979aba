// The account windows over the real session and a scripted server: requests leave with the
// right header fields and payload, and the server's confirmations reach the open window.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "client/session/LoginDlg.h"
#include "client/session/ModifyPassDlg.h"
#include "client/session/SessionServerRequests.h"
#include "client/session/UserInfoDlg.h"
#include "tests/session/AccountFakes.h"
#include "tests/session/FakeServer.h"
#include "tests/session/SessionTestKit.h"

namespace {

constexpr uint32_t kClient = 123456;

// Member order matters: the session is built from the tables and the sink's hosts, so both are
// declared before it and outlive it.
struct AccountSession : ::testing::Test {
    SessionTables tables;
    TestSink sink;
    CSysInfoSocketClient session{tables, sink.Hosts()};
    FakeServer server;
    SessionServerRequests requests{session, nullptr};

    // Each test has its own loopback address: ctest runs them side by side on the fixed port.
    explicit AccountSession(const char* ip) : server(ip, kServerTcpPort) {
        // The session needs the sink's hosts to be built, so the sink's link back to the session
        // can only be set here.
        sink.session = &session;
        tables.clientNumber = kClient;
        session.SetTickInterval(20);
        session.SetServer(ip);
    }
    // Stops the threads while the tables, sink and server still exist, since members are destroyed
    // only after this body has run.
    ~AccountSession() override {
        session.StopConnectServerThrd(2000);
        session.StopReceiving();
    }
    // Returns once the greeting has reached the server and the session runs, so a test can send at
    // once. A failed ASSERT leaves only this helper, not the calling test.
    void Connect() {
        ASSERT_TRUE(server.Listening());
        session.StartConnectServerThrd();
        ASSERT_TRUE(server.WaitFor(MSG_GREETING).has_value());
        ASSERT_TRUE(SpinUntil([&] { return session.Running(); }));
    }
    // Writes the login straight into the tables; no request is sent from here. The id is narrowed
    // to 16 bits, so it must not exceed 32767.
    void LogIn(int userId, const std::string& password) {
        std::lock_guard g(tables.lock);
        tables.ownProfile.userId = static_cast<int16_t>(userId);
        tables.ownProfile.password = password;
        tables.ownProfile.nickname = "me";
        tables.loggedIn = true;
    }
};

struct PasswordSession : AccountSession {
    PasswordSession() : AccountSession("127.0.0.81") {}
};
struct RequestSession : AccountSession {
    RequestSession() : AccountSession("127.0.0.82") {}
};
struct ProfileSession : AccountSession {
    ProfileSession() : AccountSession("127.0.0.83") {}
};
struct LoginSession : AccountSession {
    LoginSession() : AccountSession("127.0.0.84") {}
};

}  // namespace

TEST_F(PasswordSession, PasswordChangeTravelsAndTheConfirmationClosesTheWindow) {
    Connect();
    LogIn(31, "oldpw1");
    BoxAnswerer boxes;
    // OpenChangePassword blocks the test's thread until the window closes, so the confirmation has
    // to come from another one. If no request arrives within the limit, nothing is sent and the
    // join still returns.
    std::thread confirm([&] {
        if (server.WaitFor(MSG_CHANGE_PASSWORD, 5000))
            server.Send(RawHeader(MSG_CHANGE_PASSWORD, 0));
    });
    // Queued before the window exists: the timer fires inside the window's modal loop, when it can
    // be found as the active modal widget.
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<CModifyPassDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        dlg->findChild<QLineEdit*>("1028")->setText("newpw2");
        dlg->findChild<QLineEdit*>("1033")->setText("newpw2");
        dlg->findChild<QPushButton*>("1125")->click();
        QTimer::singleShot(5000, dlg, &QDialog::reject);  // a safety net only
    });
    OpenChangePassword(requests, nullptr);
    confirm.join();

    EXPECT_EQ(boxes.Texts(), QStringList{"修改资料成功！"});
    // The confirmation is a bare header, so the new password can only come from what the client
    // kept.
    EXPECT_EQ(tables.OwnPassword(), "newpw2");
    server.ClearLog();
}

TEST_F(RequestSession, RequestsCarryTheirFields) {
    Connect();
    LogIn(31, "pw1234");
    // Drops what the connection setup logged, so that only the requests below are examined.
    server.ClearLog();

    UserInfo current = requests.OwnProfile();
    requests.SendChangePassword("brandnew", PasswordChangeRequest(current));
    auto pw = server.WaitFor(MSG_CHANGE_PASSWORD);
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->text, "brandnew");
    ASSERT_EQ(pw->payload.size(), UserInfo::kSize);
    auto record = UserInfo::Unpack(pw->payload);
    // The new password travels in the header text and the old one in the record, while the
    // nickname "me" is left out.
    EXPECT_EQ(record->userId, 31);
    EXPECT_EQ(record->password, "pw1234");
    EXPECT_EQ(record->nickname, "");

    requests.SendGetUserInfo(300);
    auto query = server.WaitFor(MSG_USER_PROFILE);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->arg1, 300);
    EXPECT_EQ(query->length, 0);

    UserInfo change = current;
    change.nickname = Gbk::FromUtf8("新名字");
    requests.SendChangeProfile(change);
    auto profile = server.WaitFor(MSG_CHANGE_PROFILE);
    ASSERT_TRUE(profile);
    EXPECT_EQ(UserInfo::Unpack(profile->payload)->nickname, Gbk::FromUtf8("新名字"));
}

TEST_F(ProfileSession, ProfileConfirmationReachesOnlyTheRegisteredWindow) {
    Connect();
    LogIn(31, "pw1234");
    BoxAnswerer boxes;
    CUserInfoDlg dlg(requests, 31);
    dlg.show();
    dlg.findChild<QLineEdit*>("1009")->setText("renamed");
    dlg.findChild<QPushButton*>("1125")->click();
    ASSERT_TRUE(server.WaitFor(MSG_CHANGE_PROFILE));

    // Not registered as the account window: the confirmation is dropped.
    server.Send(RawHeader(MSG_CHANGE_PROFILE, 0));
    // That nothing happens can only be shown by giving the dropped confirmation time to arrive.
    QTest::qWait(200);
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(requests.OwnProfile().nickname, "me");

    requests.SetAccountWindow(dlg.Handle());
    server.Send(RawHeader(MSG_CHANGE_PROFILE, 0));
    // No second click is needed: the change sent earlier is still held by the window and is
    // applied now.
    EXPECT_TRUE(SpinUntil([&] { return !boxes.seen.empty(); }));
    EXPECT_EQ(requests.OwnProfile().nickname, "renamed");
    // Unregisters the handle before dlg is destroyed at the end of the test; requests belongs to
    // the fixture and lives longer.
    requests.SetAccountWindow({});
}

TEST_F(LoginSession, LoginOverTheSessionWithTheServersRefusalThenAcceptance) {
    Connect();
    QTemporaryDir dir;
    BoxAnswerer boxes;
    CLoginDlg dlg(requests, dir.path().toStdString(), "PYRMOTAB");
    dlg.show();
    dlg.findChild<QComboBox*>("1027")->setEditText("31");
    dlg.findChild<QLineEdit*>("1028")->setText("bad");
    // The click returns only when the login wait has ended, so the answering thread must be
    // running before it.
    std::thread refuse([&] {
        if (server.WaitFor(MSG_LOGIN, 5000))
            server.Send(RawHeader(MSG_LOGIN_REFUSED, 0, 0, 0, Gbk::FromUtf8("密码错误")));
    });
    dlg.findChild<QPushButton*>("1029")->click();
    refuse.join();
    EXPECT_EQ(boxes.Texts(), QStringList{"密码错误"});
    EXPECT_TRUE(dlg.isVisible());

    UserInfo profile;
    profile.userId = 31;
    profile.nickname = "nick";
    // The reply's password is left unset, so the last check shows that the reply does not
    // overwrite the typed one.
    auto bytes = profile.Packed();
    std::thread accept([&] {
        auto login = server.WaitFor(MSG_LOGIN, 5000);
        if (!login) return;
        EXPECT_EQ(login->arg2, 31);
        EXPECT_EQ(login->text, "good12");
        server.Send(RawMessage(MSG_LOGIN, std::vector<uint8_t>(bytes.begin(), bytes.end())));
    });
    dlg.findChild<QLineEdit*>("1028")->setText("good12");
    dlg.findChild<QPushButton*>("1029")->click();
    accept.join();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(tables.loggedIn.load());
    EXPECT_EQ(tables.OwnPassword(), "good12");  // the typed password is kept
}
