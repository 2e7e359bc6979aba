// The room window as it is drawn, on a profile seeded like a first run: a few chat lines,
// rendered offscreen and saved as <build>/screenshots/room_chat.png (not kept in git), and the
// window's bottom strip.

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

// A profile folder seeded with the delivered files, for the whole binary.
void SeedProfile() {
    static QTemporaryDir profile;
    CommandLine cl;
    cl.profile = profile.path().toStdString();
    std::string error;
    ASSERT_TRUE(AppConfig::Instance().Load(cl, error)) << error;
    ASSERT_TRUE(SeedProfileAssets(AppConfig::Instance().ProfileFolder()));
}

// Mean difference per channel of two images of one size (255 when the sizes differ).
double MeanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return 255;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                   std::abs(p.blue() - q.blue());
        }
    return sum / (3.0 * a.width() * a.height());
}

}  // namespace

TEST(RoomChatScreenshot, ChatLinesWithFacesAndChinese) {
    SeedProfile();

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

// Picture 1096 is the foot of the room window: the strip picture stretched over the full width,
// 40 pixels high, under everything else and covered by nothing, at every size.
TEST(RoomBottomStrip, ShowsItsPictureAcrossTheFootAtEverySize) {
    SeedProfile();
    const QImage asset(QString::fromStdString(
        AppConfig::Instance().ProfilePath("background/bitmap/RoomStrip.bmp")));
    ASSERT_FALSE(asset.isNull()) << "the strip picture is delivered with the program";

    QuietHost host;
    CCinemaDlg dlg(host);
    dlg.show();
    for (QSize size : {QSize(1024, 740), QSize(1280, 900), QSize(900, 640)}) {
        dlg.resize(size);
        QApplication::processEvents();
        const int W = dlg.width(), H = dlg.height();
        auto* strip = dlg.findChild<QWidget*>("1096");
        ASSERT_NE(strip, nullptr);
        EXPECT_TRUE(strip->isVisible());
        const QRect foot(0, H - 40, W, 40);
        EXPECT_EQ(strip->geometry(), foot) << W << "x" << H;

        // Nothing of the window lies over it (the lists end where it begins).
        for (QWidget* w : dlg.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (w == strip || !w->isVisible()) continue;
            EXPECT_FALSE(w->geometry().intersects(foot))
                << w->objectName().toStdString() << " covers the strip at " << W << "x" << H;
        }
        for (const char* id : {"1010", "1091", "1016"})
            EXPECT_EQ(dlg.findChild<QWidget*>(id)->geometry().bottom(), H - 41) << id;

        // What the window shows there is the picture, stretched.
        const QImage shown = dlg.grab(foot).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage want = asset.scaled(W, 40, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_RGB32);
        EXPECT_LT(MeanDifference(shown, want), 6.0) << W << "x" << H;
    }
}
