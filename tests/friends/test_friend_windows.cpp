// The friend windows over a session's tables, with the server messages they send caught: the
// chat window's sending rules, pending and queued lines, hostile text and the request links; the
// request window's answers; the wizard's checks, search and paging.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <regex>

#include "client/chat/HtmlEdCtrl.h"
#include "client/friends/AddFriendSheet.h"
#include "client/friends/FriendChatDlg.h"
#include "client/platform/SoundSettings.h"
#include "client/rooms/SoundSettingsDlg.h"
#include "client/session/SessionTables.h"
#include "common/Gbk.h"
#include "tests/chat/ChatTestKit.h"
#include "tests/friends/MicrophoneFileKit.h"

namespace {

// Runs the real friend dialogs against in-memory session tables and reads back what they send,
// show and store. The fixture fills the tables with the user and one online friend, and its send
// callback appends each message to a list instead of using a network. Tests call the dialogs'
// handlers directly, then compare that list, the chat page's HTML or the tables. Work the dialogs
// leave to timers needs the Qt event loop, so those checks wait with qWaitFor. Modal boxes need
// their answer scheduled before the call that opens them.
struct Sent {
    ServerMsgHeader h;
    std::vector<uint8_t> payload;
};

// Presses OK on the next message box and keeps its text.
void AnswerNextBox(QString* text) {
    // Call this before the action that opens the box: that action does not return until the box is
    // closed, and the timer fires in the event loop the box runs. If no box is visible by then,
    // the text stays as it was. The pointer must outlive the timer.
    QTimer::singleShot(0, [text] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                *text = box->text();
                // Closing the box lets the blocked handler go on, so the text is taken first.
                box->accept();
                return;
            }
    });
}

// Friends are keyed by user id and online users by client number. Bob is in both tables, so
// clearing onlineUsers alone takes him offline while he remains a friend.
class FriendWindows : public ::testing::Test {
protected:
    // The stranger is in neither table, which makes him the one who can be asked and who cannot be
    // renamed.
    static constexpr int kOwn = 10001, kFriend = 10002, kStranger = 10003;

    void SetUp() override {
        TestProfile();
        tables.ownProfile.userId = kOwn;
        tables.clientNumber = 1;
        tables.connectionState = kConnRegistered;
        OnlineUser bob;
        bob.userId = kFriend;
        bob.clientNumber = 2;
        bob.nickname = "bob";
        tables.friends[kFriend] = bob;
        tables.onlineUsers[2] = bob;
        links.tables = &tables;
        // The payload is copied because the span only views the caller's buffer, while the tests
        // read it after the call has returned.
        links.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t> p) {
            sent.push_back({h, {p.begin(), p.end()}});
            return 0;
        };
    }

    std::string Body(const CFriendChatDlg& chat) { return chat.Page().Body(); }

    SessionTables tables;
    FriendLinks links;
    std::vector<Sent> sent;
};

TEST_F(FriendWindows, ChatSendsTheCutTextAndRefusesEmptyAndOffline) {
    CFriendChatDlg chat(links, tables.friends[kFriend], nullptr);
    // 300 characters go in and 200 come out, both in the message and in the page's own line.
    chat.Editor()->setPlainText(QString(300, QLatin1Char('a')));
    chat.OnBnClickedButtonSend();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.code, MSG_FRIEND_CHAT);
    EXPECT_EQ(sent[0].h.sender, 1u);
    EXPECT_EQ(sent[0].h.receiver, 2u);
    FriendMessage m = *FriendMessage::Unpack(sent[0].payload);
    EXPECT_EQ(m.value1, kOwn);
    EXPECT_EQ(m.value2, kFriend);
    EXPECT_EQ(m.text, std::string(200, 'a'));
    // The break right after the 200th letter shows that the page got the cut text and not the full
    // 300.
    EXPECT_NE(Body(chat).find("你说：<br><br>  " + std::string(200, 'a') + "<br><br>"),
              std::string::npos);

    QString box;
    // Spaces alone count as empty: a box appears and the number of sent messages stays at 1.
    chat.Editor()->setPlainText(QStringLiteral("   "));
    AnswerNextBox(&box);
    chat.OnBnClickedButtonSend();
    EXPECT_EQ(box, QStringLiteral("不能发送空信息！"));
    EXPECT_EQ(sent.size(), 1u);

    // The friend went offline: a red line, nothing sent, the text kept.
    tables.onlineUsers.clear();
    chat.Editor()->setPlainText(QStringLiteral("still here"));
    chat.OnBnClickedButtonSend();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_NE(Body(chat).find("<font color=red>bob 已经下线！</font>"), std::string::npos);
    EXPECT_EQ(chat.Editor()->toPlainText(), QStringLiteral("still here"));
}

TEST_F(FriendWindows, PendingAndQueuedLinesAppearInOrderAndHostileOnesAsText) {
    // Builds a chat line as it comes from the friend: value1 holds the id of the user who wrote
    // it.
    auto text = [](const std::string& t) {
        FriendMessage m;
        m.code = MSG_FRIEND_CHAT;
        m.value1 = kFriend;
        m.text = t;
        return m;
    };
    // Lines that came before any window was open wait here, so they must be in place before the
    // dialog is built and shown.
    tables.pendingChats[kFriend] = {text("first"),
                                    text("<script>alert(1)</script><img src=http://x/y.gif>")};
    CFriendChatDlg chat(links, tables.friends[kFriend], nullptr);
    chat.show();
    EXPECT_TRUE(tables.pendingChats[kFriend].empty());
    // Hidden on purpose, so that the visibility check below can only pass if the new line brings
    // the window back.
    chat.hide();
    chat.OnFriendMsg(text("third"));
    // OnFriendMsg only queues; the queue empties while the event loop runs, which this wait
    // provides.
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.QueuedCount() == 0; }, 5000));
    EXPECT_TRUE(chat.isVisible());  // a chat text shows the window
    const std::string body = Body(chat);
    // A pending line follows the name's breaks directly, while a live one has two spaces before
    // its text, so the two searches differ.
    size_t first = body.find("bob说：<br><br>first"), hostile = body.find("&lt;script"),
           third = body.find("bob说：<br><br>  third");
    // These must come before the order checks: npos is the largest size_t, so a missing last line
    // would otherwise pass as being after the others.
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(hostile, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(first, hostile);
    EXPECT_LT(hostile, third);
    EXPECT_EQ(body.find("<script"), std::string::npos);
    EXPECT_EQ(body.find("<img src=http"), std::string::npos);
}

TEST_F(FriendWindows, RequestLinksAreAnsweredOnceByTheirOwnToken) {
    CFriendChatDlg chat(links, tables.friends[kFriend], nullptr);
    FriendMessage ask;
    ask.code = MSG_VIDEO_REQUEST;
    ask.value1 = kFriend;
    chat.OnFriendMsg(ask);
    // The same request twice gives two lines in the page, so that answering one can be shown to
    // leave the other alone.
    chat.OnFriendMsg(ask);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.QueuedCount() == 0; }, 5000));
    std::string body = Body(chat);
    std::smatch match;
    // Finds the first request's token: 32 upper-case hex digits after the command and a bar.
    ASSERT_TRUE(std::regex_search(body, match, std::regex("#AGREE_VIDEO\\|([0-9A-F]{32})")));
    // Copied out of the match, which points into body; body is assigned again further down.
    const std::string token = match[1];

    // A forged token does nothing; the real one, in any case, answers once.
    chat.BeforeNavigate2WebFriend(QStringLiteral("#AGREE_VIDEO|0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_TRUE(sent.empty());
    // Command and token are both put in lower case here, though the page has them in upper case,
    // so the match must ignore case.
    const QString link = QString::fromStdString("#agree_video|" + token).toLower();
    chat.BeforeNavigate2WebFriend(link);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.code, MSG_VIDEO_ACCEPTED);
    EXPECT_EQ(sent[0].h.arg1, kOwn);
    EXPECT_EQ(sent[0].h.arg2, kFriend);
    EXPECT_EQ(sent[0].h.receiver, 2u);
    // The token was used up by the first click, so the same link sends nothing more.
    chat.BeforeNavigate2WebFriend(link);
    EXPECT_EQ(sent.size(), 1u);
    body = Body(chat);
    // Once answered, the line no longer holds its token, and the text that you accepted bob's
    // request takes its place.
    EXPECT_EQ(body.find(token), std::string::npos);
    EXPECT_NE(body.find("你接受了bob的申请。"), std::string::npos);
    // The other request keeps its live line.
    EXPECT_NE(body.find("申请你打开视频"), std::string::npos);
}

TEST_F(FriendWindows, RequestWindowAnswersOnceAndItsCloseBoxRejects) {
    for (bool accept : {true, false}) {
        // Each round reads sent[0], so the first round's answer has to go.
        sent.clear();
        // Created with new and never deleted here, because the window deletes itself after its
        // answer. The QPointer turns null when that happens.
        auto* w = new CAgreeFriendDlg(links, kStranger, Gbk::FromUtf8("<b>看电影</b>"), nullptr);
        QPointer<CAgreeFriendDlg> alive(w);
        w->show();
        // The reason arrives in GBK and is shown with its tags as typed.
        EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("1051"))->text(),
                  QStringLiteral("10003 要求加你为好友。\n\n理由：<b>看电影</b>"));
        if (accept)
            w->OnBnClickedOk();
        else
            w->close();
        // The answer must already be out when the handler or close() returns, before the window is
        // deleted.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].h.code, MSG_FRIEND_ANSWER);
        EXPECT_EQ(sent[0].h.arg1, kOwn);
        EXPECT_EQ(sent[0].h.arg2, kStranger);
        // The header's text carries the decision: "1" accepts and "0" rejects, and closing the
        // window counts as a rejection.
        EXPECT_EQ(sent[0].h.text, accept ? "1" : "0");
        ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 5000));
    }
}

TEST_F(FriendWindows, WizardChecksSearchesPagesAndAsks) {
    CAddFriendSheet sheet(links, nullptr);
    sheet.show();
    auto* number = sheet.findChild<QLineEdit*>(QStringLiteral("1041"));
    QString box;
    // A number with a letter in it is refused by its own message, different from the one for an
    // empty search.
    number->setText(QStringLiteral("12a"));
    AnswerNextBox(&box);
    sheet.OnWizardNext();
    EXPECT_EQ(box, QStringLiteral("账号输入错误！"));
    number->clear();
    AnswerNextBox(&box);
    sheet.OnWizardNext();
    EXPECT_EQ(box, QStringLiteral("请选择查询条件！"));
    // Both refusals leave the wizard on its first page with nothing sent.
    EXPECT_EQ(sheet.CurrentPage(), 0);
    EXPECT_TRUE(sent.empty());

    number->setText(QStringLiteral("10002"));
    sheet.OnWizardNext();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.code, MSG_SEARCH_USERS);
    EXPECT_EQ(SearchRequest::Unpack(sent[0].payload)->userId, kFriend);
    EXPECT_EQ(sheet.CurrentPage(), 1);

    // The reply lands in the result area; the page's timer finds it.
    std::vector<SearchResult> results(2);
    // The order matters for paging: the last row's id is the key for the next page and the first
    // row's id the key for the previous one.
    results[0].userId = kFriend;
    results[1].userId = kStranger;
    {
        auto packed = PackSearchResults(results);
        // The result area is shared, so it is written under the tables' lock. The inner scope
        // frees the lock before the wait, during which the page's timer reads the area.
        std::lock_guard guard(tables.lock);
        std::copy(packed.begin(), packed.end(), tables.searchResults.begin());
    }
    auto* list = sheet.findChild<QTreeWidget*>(QStringLiteral("1047"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 2; }, 5000));

    sheet.OnBnClickedButtonNext();
    // Going forward sends the last id shown, here 10003.
    EXPECT_EQ(SearchRequest::Unpack(sent.back().payload)->pagingKey, kStranger);
    // The old rows go at once, so the wait for two rows below can only be met by the new reply.
    EXPECT_EQ(list->topLevelItemCount(), 0);
    {
        auto packed = PackSearchResults(results);
        std::lock_guard guard(tables.lock);
        std::copy(packed.begin(), packed.end(), tables.searchResults.begin());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 2; }, 5000));
    sheet.OnBnClickedButtonPrev();
    // Going back sends the first id shown with its sign turned, here -10002; the sign tells the
    // direction.
    EXPECT_EQ(SearchRequest::Unpack(sent.back().payload)->pagingKey, -kFriend);
    {
        auto packed = PackSearchResults(results);
        std::lock_guard guard(tables.lock);
        std::copy(packed.begin(), packed.end(), tables.searchResults.begin());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 2; }, 5000));
    // Taken as a base, so that the two refused requests below can be shown to send nothing.
    const size_t searches = sent.size();

    // The list has rows but none is selected, which is refused before any request is made.
    AnswerNextBox(&box);
    sheet.OnWizardNext();
    EXPECT_EQ(box, QStringLiteral("没有选择用户！"));
    list->setCurrentItem(list->topLevelItem(0));  // already a friend
    AnswerNextBox(&box);
    sheet.OnWizardNext();
    EXPECT_EQ(box, QStringLiteral("用户已经在好友列表！"));
    EXPECT_EQ(sent.size(), searches);

    // The second row is the stranger, 10003, who is not in the friends table.
    list->setCurrentItem(list->topLevelItem(1));
    // Scheduled first, because OnWizardNext opens the dialog that asks for a reason and waits in
    // it; this fills in the reason and accepts.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* cause = qobject_cast<CCauseDlg*>(w); cause && cause->isVisible()) {
                cause->findChild<QLineEdit*>(QStringLiteral("1050"))->setText(
                    QStringLiteral("一起看电影"));
                cause->accept();
            }
    });
    sheet.OnWizardNext();
    ASSERT_EQ(sent.size(), searches + 1);
    EXPECT_EQ(sent.back().h.code, MSG_FRIEND_REQUEST);
    EXPECT_EQ(sent.back().h.arg1, kOwn);
    EXPECT_EQ(sent.back().h.arg2, kStranger);
    // The reason is typed as Unicode and sent as GBK.
    EXPECT_EQ(sent.back().h.text, Gbk::FromUtf8("一起看电影"));
    EXPECT_EQ(sheet.CurrentPage(), 2);
}

// 32830 is live only with the program's sound settings: it shows one dialog, on the microphone
// set, whose slider edits that set.
TEST_F(FriendWindows, MicrophoneCommandShowsTheMicrophoneSettings) {
    // The return type is spelled out because the lambda returns both a QAction pointer and
    // nullptr, which cannot be deduced as one type.
    auto command = [](CFriendChatDlg& chat) -> QAction* {
        for (QAction* a : chat.findChildren<QAction*>())
            if (a->text() == QStringLiteral("麦克风设置")) return a;
        return nullptr;
    };
    {
        CFriendChatDlg chat(links, tables.friends[kFriend], nullptr);
        ASSERT_TRUE(command(chat));
        // Without sound settings in the links the command is still there, but greyed out.
        EXPECT_FALSE(command(chat)->isEnabled());
    }
    // One sound input, so that the dialog has a card to list.
    ASSERT_FALSE(UseMicrophoneFile(std::vector<uint8_t>(960, 0)).empty());
    SoundSettings settings;
    settings.Load("");
    // Set before the second window is built, since that window is expected to have the command
    // enabled from the start.
    links.soundSettings = &settings;
    CFriendChatDlg chat(links, tables.friends[kFriend], nullptr);
    QAction* microphone = command(chat);
    ASSERT_TRUE(microphone && microphone->isEnabled());
    microphone->trigger();
    auto* dlg = chat.findChild<CSoundSettingsDlg*>();
    ASSERT_TRUE(dlg);
    EXPECT_TRUE(dlg->isVisible());
    auto* slider = dlg->findChild<QSlider*>(QString::number(CSoundSettingsDlg::kVolume));
    ASSERT_TRUE(slider);
    // The slider runs against the stored volume: position 900 is stored as -900, and 0 is full
    // volume.
    slider->setValue(900);
    EXPECT_EQ(settings.Get(SoundSettings::kMicrophone).volume, -900);
    // The film set keeps its own volume, so the edit went to the microphone set alone.
    EXPECT_EQ(settings.Get(SoundSettings::kFilm).volume, 0);
    dlg->hide();
    // A second trigger after hiding must reuse the dialog: one child is found, and the slider
    // still stands at 900.
    microphone->trigger();
    EXPECT_EQ(chat.findChildren<CSoundSettingsDlg*>().size(), 1u);
    EXPECT_EQ(slider->value(), 900);
    UseSoundInFile("");
}

// The friend folder's label edit renames the friend entry: an open chat window's caption and
// the lines it writes from then on use the new name; a blank name or a stranger changes nothing.
TEST_F(FriendWindows, RenamedFriendReachesTheOpenChat) {
    FriendHost host;
    host.SetLinks(links);
    CFriendChatDlg* chat = host.NewFriendChat(kFriend);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->windowTitle(), QStringLiteral("好友聊天 - bob"));
    // The spaces around the new name are trimmed before it is stored and shown.
    EXPECT_TRUE(host.RenameFriend(kFriend, "  老同学 "));
    EXPECT_EQ(chat->windowTitle(), QStringLiteral("好友聊天 - 老同学"));
    EXPECT_EQ(tables.friends[kFriend].nickname, Gbk::FromUtf8("老同学"));
    // Writes a fresh line, which must use the new name although the window was opened under the
    // old one.
    chat->OnMenuRequestVideo();
    EXPECT_NE(Body(*chat).find("你对老同学提出了视频申请。"), std::string::npos);

    EXPECT_FALSE(host.RenameFriend(kFriend, "   "));
    EXPECT_FALSE(host.RenameFriend(kStranger, "someone"));
    EXPECT_EQ(chat->windowTitle(), QStringLiteral("好友聊天 - 老同学"));
    // Uses count because operator[] would itself create the missing entry.
    EXPECT_EQ(tables.friends.count(kStranger), 0u);
    host.DestroyWindows();
}

// The name fits the 20-byte nickname field, never splitting a double-byte character.
TEST(FriendEntryName, TrimmedAndCutToTheField) {
    // A name of blanks alone gives no value, which is how a caller can tell it from a usable name.
    EXPECT_EQ(FriendEntryName(" \t "), std::nullopt);
    EXPECT_EQ(FriendEntryName(" bob "), std::optional<std::string>("bob"));
    // Single-byte text is cut at exactly 20 bytes.
    EXPECT_EQ(FriendEntryName(std::string(25, 'x')), std::optional<std::string>(std::string(20, 'x')));
    // 'a' then ten double-byte characters: the tenth would end at byte 21.
    const std::optional<std::string> cut = FriendEntryName("a看看看看看看看看看看");
    ASSERT_TRUE(cut);
    // One byte plus nine characters of two bytes makes 19; the tenth would need 21, so it is
    // dropped whole and the last byte of the field stays unused.
    EXPECT_EQ(*cut, Gbk::FromUtf8("a看看看看看看看看看"));
}

}  // namespace
