/*
 * Drives a CinemaChat placed in a bare widget, with a fake host whose callbacks record what the
 * chat sends, which member menus it opens and which notices it hands on. Outgoing text starts in
 * the editor or a picker and ends in the recorded list. Incoming messages are queued with
 * OnCinemaMsg and turned into pane lines either one at a time by ProcessNextMsg on the test's own
 * thread, or by a worker thread running ProcessCinemaMsgThrd. Results are compared as the exact
 * HTML lines of the public and private panes. The last two tests check ordering and answer time
 * while a worker writes.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "client/chat/BackgroundDlg.h"
#include "client/chat/ChatPage.h"
#include "client/chat/FacePickerDlg.h"
#include "client/chat/HtmlEdCtrl.h"
#include "client/chat/WebBrowse.h"
#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaChat.h"
#include "client/session/AccountRules.h"
#include "client/session/SockResult.h"
#include "tests/chat/ChatTestKit.h"
#include "tests/rooms/RoomTestKit.h"

namespace {

// ---- the chat part with a fake room around it

constexpr uint32_t kOwn = 1000, kBob = 2000, kCarol = 3000;

// Members are destroyed in reverse order, so chat, declared last, goes before the room, the lock
// and the lists that its callbacks reach through the captured fixture pointer. Keep chat last when
// adding fields.
class CinemaChatTest : public ::testing::Test {
protected:
    QWidget room;
    std::recursive_mutex roomLock;
    // Consulted when a whisper is sent, so a test can make someone leave by erasing the number.
    // Choosing a target does not need membership: 12 is not in here, yet a name link can select
    // it.
    std::set<uint32_t> members{kOwn, kBob, kCarol};
    // The host callbacks read these at the time of the call, so a test may flip them after SetUp
    // and the next send sees the new value.
    bool loggedIn = true, connected = true;
    std::vector<std::pair<ServerMsgHeader, FriendMessage>> sent;
    std::vector<uint32_t> menus;
    std::vector<FriendMessage> applied;
    std::unique_ptr<CinemaChat> chat;

    void SetUp() override {
        TestProfile();
        CinemaChatHost host;
        host.ownClientNumber = [] { return kOwn; };
        host.loggedIn = [this] { return loggedIn; };
        host.connected = [this] { return connected; };
        host.roomId = [] { return 7; };
        host.isMember = [this](uint32_t c) { return members.count(c) > 0; };
        // Number 0 stands for everyone. Carol's name carries markup on purpose, so that the
        // expected lines prove names are escaped. Any other number gets a made-up name, for
        // example 12 gives 用户12.
        host.findUserName = [](uint32_t c) -> std::string {
            if (c == 0) return "所有人";
            if (c == kBob) return "鲍勃";
            if (c == kCarol) return "<i>carol</i>";
            return "用户" + std::to_string(c);
        };
        // The span does not own its bytes, so the message is unpacked into an object of its own
        // before the call returns. Reporting SOCK_OK lets the chat carry on as after a successful
        // send, showing the own line and emptying the editor.
        host.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t> p) {
            sent.emplace_back(h, *FriendMessage::Unpack(p));
            return SOCK_OK;
        };
        host.openMemberMenu = [this](uint32_t c) { menus.push_back(c); };
        host.applyNotice = [this](const FriendMessage& m) { applied.push_back(m); };
        room.resize(1000, 700);
        chat = std::make_unique<CinemaChat>(host, &roomLock, &room);
        chat->LayoutChat(1000, 700);
        room.show();
        // Sets the page paths and leaves both panes empty, so each test starts inside the cinema
        // with no lines to discount.
        chat->EnterCinema(QStringLiteral("影院"));
    }

    std::vector<std::string> PubLines() { return chat->PublicPane()->BodyLines(); }
    std::vector<std::string> PriLines() { return chat->PrivatePane()->BodyLines(); }

    // Puts one message in and takes one out on the calling thread, so the line is in its pane on
    // return. Use it only without a running worker, which could take the message first and make
    // ProcessNextMsg return false. A failed ASSERT here leaves this helper, not the calling test.
    void Queue(uint16_t code, uint32_t from, uint32_t to, const std::string& text,
               uint8_t flag = 0) {
        chat->OnCinemaMsg(RoomMessage(code, from, to, text, flag));
        ASSERT_TRUE(chat->ProcessNextMsg());
    }
    // Gives the local picture path, the form found in panes and editor. Messages on the wire carry
    // "#face/img/" instead.
    std::string Face(const char* file) { return FaceImageFolder() + file; }
};

TEST_F(CinemaChatTest, EnteringPointsThePagesAtTheCinema) {
    EXPECT_EQ(chat->PublicPath(), TestProfile() + "/background/Bk_影院.HTM");
    EXPECT_EQ(chat->PrivatePath(), TestProfile() + "/background/ChatBk_影院.htm");
    EXPECT_TRUE(PubLines().empty());
    EXPECT_EQ(chat->PublicPane()->CurrentPath().toStdString(), chat->PublicPath());
    // The cinema's own pane picture, made from the default one.
    EXPECT_TRUE(
        QFile::exists(QString::fromStdString(TestProfile() + "/background/img/Big_影院.jpg")));
    EXPECT_NE(ReadGbkFile(chat->PublicPath()).find("<body background='img/Big_影院.jpg'"),
              std::string::npos);
    // A hostile cinema name stays inside the background folder.
    chat->EnterCinema(QStringLiteral("../../x"));
    // The slashes become underscores and the dots stay: "../../x" turns into ".._.._x". With no
    // separator left, the name can only be a single file name in that folder.
    EXPECT_EQ(chat->PublicPath(), TestProfile() + "/background/Bk_.._.._x.HTM");
}

TEST_F(CinemaChatTest, SendsALineToEveryone) {
    chat->Editor()->setPlainText("hello :)");
    chat->OnBnClickedButtonSend();
    ASSERT_EQ(sent.size(), 1u);
    const auto& [h, m] = sent[0];
    EXPECT_EQ(h.code, MSG_ROOM_CHAT);
    EXPECT_EQ(h.arg1, 7);
    EXPECT_EQ(h.sender, kOwn);
    // No target has been chosen yet, so the receiver is 0, in the header as well as in value2.
    EXPECT_EQ(h.receiver, 0u);
    EXPECT_EQ(m.value1, int32_t(kOwn));
    EXPECT_EQ(m.value2, 0);
    EXPECT_EQ(m.flag, 0);
    // The smiley travels as typed. It becomes a picture only when a line is written to a pane,
    // where ":)" turns into 15.gif.
    EXPECT_EQ(m.text, "hello :)");
    // Split screen is on: the own line goes to the private pane, with the local face.
    EXPECT_EQ(PriLines(),
              std::vector<std::string>{"你对所有人说：hello <img src=\"" + Face("15.gif") + "\">"});
    EXPECT_TRUE(chat->Editor()->toPlainText().isEmpty());
}

TEST_F(CinemaChatTest, LongLineIsCutTo200BytesAndFacesTravelPortable) {
    // Each x is one byte, so of the 250 typed the first 200 go out and the last 50 are dropped
    // without a message box.
    chat->Editor()->setPlainText(QString(250, QLatin1Char('x')));
    chat->OnBnClickedButtonSend();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.text, std::string(200, 'x'));

    chat->OnFacePick("3.gif");
    chat->OnBnClickedButtonSend();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second.text, "<img src=\"#face/img/3.gif\">");

    // Flowers and quick replies are sent by the call itself, with no click on the send button. The
    // id is an offset from the first one of its kind, and the text is converted from GBK before it
    // is compared.
    chat->SendFlower(ChatIds::kFlowerFirst + 8);  // 天使
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Gbk::ToUtf8(sent[2].second.text), "送上一朵“天使”<img src=\"#flower/img/天使.jpg\">");

    chat->SendQuickReply(ChatIds::kQuickReplyFirst + 1);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(Gbk::ToUtf8(sent[3].second.text), "OK,没问题！");
}

TEST_F(CinemaChatTest, RefusalsSendNothing) {
    struct Case {
        std::function<void()> arrange;
        const char* editorText;
        const char* box;
    };
    // Each case changes at most one condition, so the box text shows which check refused the line.
    // Three spaces count as an empty message.
    const Case cases[] = {
        {[this] { loggedIn = false; }, "hi", "您还没有登录，请先登录后发言！"},
        {[this] { connected = false; }, "hi", "您处于离线状态，不能发送消息！"},
        {[] {}, "   ", "不能发送空信息！"},
        {[] {}, "你这个王八蛋", "有不文明或受禁止语言！"},
    };
    for (const Case& c : cases) {
        // The earlier case may have cleared one of the flags; without this reset, the later cases
        // would meet the login or connection box instead of their own.
        loggedIn = connected = true;
        c.arrange();
        chat->Editor()->setPlainText(QString::fromUtf8(c.editorText));
        QString text;
        // Arranged before the click because the box opens during the send, and its text is
        // compared as soon as the send returns.
        AnswerNextBox(&text);
        chat->OnBnClickedButtonSend();
        EXPECT_EQ(text.toStdString(), c.box);
        EXPECT_EQ(chat->Editor()->toPlainText().toStdString(), c.editorText);  // kept
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(CinemaChatTest, WhisperToAMemberWhoLeftShowsTheRedNotice) {
    chat->OnMemberSelected(kBob, QStringLiteral("鲍勃"), false);
    chat->ToggleWhisper();
    // Bob leaves after being chosen, which shows that membership is checked at send time rather
    // than at selection. The notice names him by number, 2000, not by nickname.
    members.erase(kBob);
    chat->Editor()->setPlainText("psst");
    chat->OnBnClickedButtonSend();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(PriLines(), std::vector<std::string>{"<font color=red>2000 已经退出电影院！</font>"});

    members.insert(kBob);
    // The editor is not filled again: the refused "psst" is still in it, so the same click now
    // sends it.
    chat->OnBnClickedButtonSend();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first.receiver, kBob);
    EXPECT_EQ(sent[0].second.flag, 1);
    EXPECT_EQ(PriLines().back(), "你悄悄地对<a href='#USER?2000'>鲍勃</a>说：psst");
}

// Nine messages give eleven lines. Lines addressed to the own number, and the refusal of the own
// request, go to the private pane; the others go public. A kick or a refusal makes two lines, the
// second holding the reason.
TEST_F(CinemaChatTest, QueueLinesGoWhereTheTableSays) {
    Queue(MSG_ROOM_ENTERED, kBob, 0, "");
    Queue(MSG_ROOM_CHAT, kBob, 0, "hi :)");
    Queue(MSG_ROOM_CHAT, kBob, kOwn, "secret", 1);
    Queue(MSG_ROOM_CHAT, kBob, kOwn, "to you");
    Queue(MSG_ROOM_CHAT, kBob, kCarol, "to carol");
    Queue(MSG_KICK_USER, kCarol, 0, "spam");
    Queue(MSG_TOKEN_REFUSED, kOwn, 0, "full");
    // The trailing newline is dropped, while the <br> stays inside, so the welcome counts as one
    // line and not two.
    Queue(0, 0, 0, "欢迎进入影院<br>主题：films\n");
    Queue(MSG_LEAVE_ROOM, kBob, 0, "");
    const std::string bob = "<a href='#USER?2000'>鲍勃</a>";
    const std::string carol = "<a href='#USER?3000'>&lt;i&gt;carol&lt;/i&gt;</a>";
    EXPECT_EQ(PubLines(), (std::vector<std::string>{
                              bob + " 进入电影院",
                              bob + "对 所有人 说：hi <img src=\"" + Face("15.gif") + "\">",
                              bob + "对" + carol + "说：to carol",
                              carol + " 被剔出电影院",
                              "理由：spam",
                              "欢迎进入影院<br>主题：films",
                              bob + " 退出电影院",
                          }));
    EXPECT_EQ(PriLines(),
              (std::vector<std::string>{bob + "悄悄地对你说：secret", bob + "对你说：to you",
                                        "你的申请被拒绝", "理由：full"}));
    // Of the codes queued here, just the kick and the refusal are handed on to the room; entering,
    // leaving and chat lines only produce text.
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].code, MSG_KICK_USER);
    EXPECT_EQ(applied[1].code, MSG_TOKEN_REFUSED);
    // An empty queue is reported by returning false.
    EXPECT_FALSE(chat->ProcessNextMsg());
}

TEST_F(CinemaChatTest, WithoutSplitScreenEverythingIsPublic) {
    // Split screen starts switched on, so a single toggle turns it off and hides the private
    // pane's parent widget.
    chat->ToggleSplit();
    EXPECT_FALSE(chat->PrivatePane()->parentWidget()->isVisible());
    Queue(MSG_ROOM_CHAT, kBob, kOwn, "secret", 1);
    chat->Editor()->setPlainText("mine");
    chat->OnBnClickedButtonSend();
    EXPECT_EQ(PubLines(),
              (std::vector<std::string>{"<a href='#USER?2000'>鲍勃</a>悄悄地对你说：secret",
                                        "你对所有人说：mine"}));
    EXPECT_TRUE(PriLines().empty());
}

TEST_F(CinemaChatTest, HostileLineChangesOnlyItsOwnText) {
    Queue(MSG_ROOM_CHAT, kBob, 0,
          "<script>alert(1)</script><img src=x onerror=alert(1)><img src=\"/etc/passwd\">"
          "<a href=\"file:///etc/passwd\">f</a><b>open");
    Queue(MSG_ROOM_CHAT, kCarol, 0, "next");
    auto lines = PubLines();
    ASSERT_EQ(lines.size(), 2u);
    // Tags the chat does not accept are escaped and shown, while <b> survives as formatting. The
    // unclosed <b> gets its end tag within the same line, so it cannot make Carol's line bold.
    EXPECT_EQ(lines[0],
              "<a href='#USER?2000'>鲍勃</a>对 所有人 说："
              "&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;"
              "&lt;img src=&quot;/etc/passwd&quot;&gt;&lt;a href=&quot;file:///etc/"
              "passwd&quot;&gt;f&lt;/a&gt;<b>open</b>");
    EXPECT_EQ(lines[1], "<a href='#USER?3000'>&lt;i&gt;carol&lt;/i&gt;</a>对 所有人 说：next");
    // The pane shows the script as text.
    EXPECT_TRUE(chat->PublicPane()->toPlainText().contains("<script>alert(1)</script>"));
}

TEST_F(CinemaChatTest, ClearingEmptiesBothPanes) {
    Queue(MSG_ROOM_CHAT, kBob, 0, "a");
    Queue(MSG_ROOM_CHAT, kBob, kOwn, "b");
    chat->ClearPanes();
    EXPECT_TRUE(PubLines().empty());
    EXPECT_TRUE(PriLines().empty());
    Queue(MSG_ROOM_CHAT, kBob, 0, "c");
    EXPECT_EQ(PubLines().size(), 1u);
}

TEST_F(CinemaChatTest, NameLinksAndListsChooseTheTarget) {
    // The label is found by its numeric id used as object name, and looked up afresh on each call.
    auto field = [this] {
        return chat->findChild<QLabel*>(QString::number(ChatIds::kTargetField))
            ->text()
            .toStdString();
    };
    EXPECT_EQ(field(), "你对 所有人 说");
    chat->BeforeNavigate2("#user?12");
    EXPECT_EQ(chat->ChatTarget(), 12u);
    EXPECT_EQ(field(), "你对 用户12 说");
    EXPECT_EQ(menus, std::vector<uint32_t>{12});
    // No number, letters, dots in the number and a foreign address are all ignored: the target
    // keeps the 12 set above instead of falling back to 0, which would address everyone.
    for (const char* bad : {"#USER?", "#USER?abc", "#USER?1.2.3", "http://x/?5"}) {
        chat->BeforeNavigate2(bad);
        EXPECT_EQ(chat->ChatTarget(), 12u) << bad;
    }
    // The list's row text carries a seat suffix in double angle brackets; the field shows only the
    // part before it, "carol".
    chat->OnMemberSelected(kCarol, QStringLiteral("carol<<第1位>>"), true);
    EXPECT_EQ(chat->ChatTarget(), kCarol);
    EXPECT_EQ(field(), "你对 carol 说");
    chat->OnMemberSelected(kOwn, QStringLiteral("me"), false);  // own row: no change
    EXPECT_EQ(chat->ChatTarget(), kCarol);
    chat->OnMemberSelected(0, QStringLiteral("所有人"), false);
    EXPECT_EQ(chat->ChatTarget(), 0u);

    // A click in the pane reaches the same handler.
    Queue(MSG_ROOM_CHAT, kBob, 0, "x");
    std::string error;
    // Link 0 is Bob's name, the only link in the pane, because "everyone" is written as plain
    // text.
    ASSERT_TRUE(chat->PublicPane()->AutomationActivate({{"link", 0}}, error));
    EXPECT_TRUE(error.empty());
    QApplication::processEvents();
    EXPECT_EQ(chat->ChatTarget(), kBob);
}

TEST_F(CinemaChatTest, CtrlEnterAddsALineEnterSends) {
    chat->Editor()->setPlainText("a");
    // setPlainText leaves the cursor at the start. Without this move the line break and the "b"
    // would land in front of the "a".
    chat->Editor()->moveCursor(QTextCursor::End);
    QKeyEvent ctrlEnter(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
    QApplication::sendEvent(chat->Editor(), &ctrlEnter);
    chat->Editor()->insertPlainText("b");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(chat->Editor(), &enter);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.text, "a<br>b");
}

TEST_F(CinemaChatTest, FacePickerAndBackgroundPickerReachTheRoom) {
    chat->ShowFacePicker();
    CFacePickerDlg* picker = CFacePickerDlg::Shared(chat.get());
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->Browser()->CurrentPath().toStdString(), TestProfile() + "/face/face1.htm");
    // Picking a face closes the picker and inserts the local picture into the editor; nothing is
    // sent until the user sends the line.
    picker->OnBeforeNavigate2("#16.gif");
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(chat->Editor()->BodyHtml(), "<img src=\"" + Face("16.gif") + "\">");

    chat->ShowBackgroundPicker();
    CBackgroundDlg* bk = CBackgroundDlg::Shared(chat.get());
    ASSERT_TRUE(bk->isVisible());
    bk->findChild<QPushButton*>("1114")->click();
    EXPECT_FALSE(bk->isVisible());
    EXPECT_EQ(chat->Background(), 196);
    // The choice is painted on the surrounding room widget, not just inside the chat.
    EXPECT_EQ(room.palette().brush(QPalette::Window).style(), Qt::TexturePattern);
}

TEST_F(CinemaChatTest, MessageThreadWritesWhileTheUiReads) {
    std::atomic<bool> stop{false};
    std::thread worker([&] { chat->ProcessCinemaMsgThrd(stop); });
    for (int i = 0; i < 50; ++i) {
        FriendMessage m;
        m.code = MSG_ROOM_CHAT;
        m.value1 = kBob;
        m.text = "n" + std::to_string(i);
        chat->OnCinemaMsg(m);
    }
    // Waits at most about four seconds, 200 rounds of 20 ms, and keeps running events so the panes
    // can update while the worker writes.
    for (int i = 0; i < 200 && PubLines().size() < 50; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The worker is stopped and joined before the ASSERT below: a failed one returns from the
    // test, and destroying a thread that is still joinable ends the whole program.
    stop = true;
    worker.join();
    auto lines = PubLines();
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_NE(lines.back().find("n49"), std::string::npos);
}

// A guest's burst: the window keeps answering while lines arrive, and the pane and the page end
// with the newest line and hold no more than their bound.
TEST_F(CinemaChatTest, BurstOfLinesLeavesTheWindowAnswering) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBurst = 5000;
    auto text = [](int i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "line %05d", i);
        return std::string(buf);
    };
    std::atomic<bool> stop{false};
    std::thread worker([&] { chat->ProcessCinemaMsgThrd(stop); });
    std::thread guest([&] {
        for (int i = 0; i < kBurst; ++i)
            chat->OnCinemaMsg(RoomMessage(MSG_ROOM_CHAT, kBob, 0, text(i)));
    });
    // Each probe is a queued call, as a control request is: the time until it runs is the
    // window's answer time.
    std::vector<double> answers;
    const QString newest = QString::fromStdString(text(kBurst - 1));
    const auto deadline = Clock::now() + std::chrono::seconds(180);
    while (Clock::now() < deadline && !chat->PublicPane()->toPlainText().contains(newest)) {
        const auto asked = Clock::now();
        bool answered = false;
        // The lambda refers to locals of this loop round, so the round must not end before it has
        // run; the wait on answered below ensures that.
        QMetaObject::invokeMethod(
            &room,
            [&] {
                answers.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                answered = true;
            },
            Qt::QueuedConnection);
        while (!answered) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The guest is joined first so that nothing is queued any more when the worker is told to
    // stop. Both joins come before the first ASSERT.
    guest.join();
    stop = true;
    worker.join();

    const QString shown = chat->PublicPane()->toPlainText();
    ASSERT_TRUE(shown.contains(newest));
    EXPECT_FALSE(shown.contains(QString::fromStdString(text(0))));  // cut to its bound
    QScrollBar* bar = chat->PublicPane()->verticalScrollBar();
    // The pane has followed the new lines down to the end despite the trimming.
    EXPECT_EQ(bar->value(), bar->maximum());
    auto lines = PubLines();
    // The page may run up to a quarter over kMaxLines, so the exact count after the burst is not
    // fixed.
    EXPECT_GE(lines.size(), ChatPage::kMaxLines);
    EXPECT_LE(lines.size(), ChatPage::kMaxLines + ChatPage::kMaxLines / 4);
    EXPECT_NE(lines.back().find(text(kBurst - 1)), std::string::npos);

    // Guards the indexing below, which needs at least one probe.
    ASSERT_FALSE(answers.empty());
    std::sort(answers.begin(), answers.end());
    std::cout << answers.size() << " probes: median " << answers[answers.size() / 2]
              << " ms, worst " << answers.back() << " ms\n";
    // A cost that grows with the lines makes every later answer slower: seconds, then none at
    // all. The bounds sit well below that and well above what a loaded machine or the sanitizer
    // build gives (there the median reached 160 ms and one probe 700 ms; idle, the median is
    // under a millisecond); the figures above are the measurement.
    EXPECT_LT(answers[answers.size() / 2], 500.0) << answers.size() << " probes";
    // The sorted list is read nine tenths of the way up: with 200 probes that is index 180,
    // leaving 19 slower ones to the looser bound on the worst.
    EXPECT_LT(answers[answers.size() * 9 / 10], 2000.0) << answers.size() << " probes";
    EXPECT_LT(answers.back(), 10000.0) << answers.size() << " probes";
}

}  // namespace
