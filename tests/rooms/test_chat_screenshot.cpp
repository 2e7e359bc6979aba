// The room window with a few chat lines, rendered offscreen and saved as
// <build>/screenshots/room_chat.png (not kept in git).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <thread>

#include "client/chat/ChatAssets.h"
#include "client/chat/HtmlEdCtrl.h"
#include "client/chat/WebBrowse.h"
#include "client/platform/CommandLine.h"
#include "client/platform/Profile.h"
#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaChat.h"
#include "client/rooms/CinemaDlg.h"
#include "client/session/SessionWindowMsgs.h"
#include "tests/rooms/RoomTestKit.h"

namespace {

constexpr uint32_t kOwn = 500, kBob = 600;

class QuietHost : public IRoomHost {
public:
    SessionTables tables;
    std::function<void(int)> onWait;
    QuietHost() { LogInTables(tables, kOwn); }
    SessionTables& Tables() override { return tables; }
    int SendServerMsg(const ServerMsgHeader&, std::span<const uint8_t>) override { return 1901; }
    int WaitServerReply(int code, QWidget*, std::function<bool()> request) override {
        if (request && !request()) return 2;
        if (onWait) onWait(code);
        return 1;
    }
    void OpenUserProfile(int, QWidget*) override {}
};

OnlineUser User(uint32_t client, const char* nick, uint8_t sex) {
    OnlineUser u;
    u.clientNumber = client;
    u.userId = 4;
    u.nickname = Gbk::FromUtf8(nick);
    u.sex = sex;
    return u;
}

void Notice(CCinemaDlg& dlg, uint16_t code, uint32_t from, uint32_t to, const char* text,
            uint8_t flag = 0) {
    FriendMessage m = RoomMessage(code, from, to, text, flag);
    SendRecord(dlg.Handle(), WM_ROOM_NOTICE, m);
}

// Pixels of one colour inside `area`, give or take a little.
int CountColor(const QImage& img, const QRect& area, QColor want) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            QColor c = img.pixelColor(x, y);
            if (std::abs(c.red() - want.red()) < 12 && std::abs(c.green() - want.green()) < 12 &&
                std::abs(c.blue() - want.blue()) < 12)
                ++n;
        }
    return n;
}

}  // namespace

TEST(RoomChatScreenshot, ChatLinesWithFacesAndChinese) {
    QTemporaryDir profile;
    CommandLine cl;
    cl.profile = profile.path().toStdString();
    std::string error;
    ASSERT_TRUE(AppConfig::Instance().Load(cl, error)) << error;
    ASSERT_TRUE(SeedProfileAssets(AppConfig::Instance().ProfileFolder()));

    QuietHost host;
    CCinemaDlg dlg(host);
    host.onWait = [&](int code) {
        if (code != MSG_ROOM_USERS) return;
        UserTriple t;
        t.roomId = 10;
        t.users[0] = User(kOwn, "我", 0);
        t.users[1] = User(kBob, "小明", 0);
        t.users[2] = User(700, "小红", 1);
        auto bytes = t.Packed();
        SendRecord(dlg.Handle(), WM_ROOM_USERS, bytes);
    };
    dlg.show();
    dlg.resize(1024, 740);
    RoomRecord room;
    room.roomId = 10;
    room.name = Gbk::FromUtf8("一号厅");
    dlg.EnterCinema(room);

    Notice(dlg, 0, 0, 0, "欢迎进入一号厅<br>主题：周末电影\n");
    Notice(dlg, MSG_ROOM_ENTERED, kBob, 0, "");
    Notice(dlg, MSG_ROOM_CHAT, kBob, 0, "大家好 :) 今晚看什么？");
    Notice(dlg, MSG_ROOM_CHAT, 700, 0, "<img src=\"#face/img/7.gif\"> 看喜剧吧 <b>好吗</b>");
    Notice(dlg, MSG_ROOM_CHAT, kBob, kOwn, "悄悄告诉你 :(", 1);
    Notice(dlg, MSG_ROOM_CHAT, 700, 0,
           "<script>alert(1)</script>送上一朵“天使”<img src=\"#flower/img/天使.jpg\">");

    CinemaChat* chat = dlg.Chat();
    ASSERT_NE(chat, nullptr);
    chat->Editor()->setPlainText(QStringLiteral("我也来了 :)"));
    chat->OnBnClickedButtonSend();

    for (int i = 0; i < 100 && chat->PublicPane()->BodyLines().size() < 5; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QApplication::processEvents();
    ASSERT_GE(chat->PublicPane()->BodyLines().size(), 5u);

    QImage shot = dlg.grab().toImage();
    QString dir = qEnvironmentVariable("TOLVANE_BUILD_DIR") + "/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(dir + "/room_chat.png"));

    // Chinese needs a font with the glyphs; without one it renders as boxes with no error.
    QFontMetrics fm(chat->PublicPane()->font());
    EXPECT_TRUE(fm.inFont(QChar(0x4F60)) && fm.inFont(QChar(0x7535)))
        << "no CJK font: install fonts-wqy-microhei";
    // The 15.gif face (yellow) is drawn in the public pane.
    QRect pane(chat->PublicPane()->mapTo(&dlg, QPoint(0, 0)), chat->PublicPane()->size());
    EXPECT_GT(CountColor(shot, pane, QColor(255, 212, 51)), 20) << "no face in the public pane";
    // The script is shown as text, not run or dropped.
    EXPECT_TRUE(chat->PublicPane()->toPlainText().contains("<script>alert(1)</script>"));
}
