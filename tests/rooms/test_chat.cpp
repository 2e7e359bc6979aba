/*
 * Tests room chat from raw text to the page on disk and the pane that shows it. The text functions
 * are checked first with tables, then ChatPage and the editor alone, then a CinemaChat whose host
 * is a set of lambdas. In that fixture outgoing lines are captured as unpacked records, incoming
 * ones are queued and drawn one at a time, and results are read back from the two panes. Tests
 * that need a profile share one folder, so files written by one test are there for the next. The
 * asset test overwrites the forbidden words in it and stands last.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTimer>
#include <atomic>
#include <set>
#include <thread>

#include "client/platform/CommandLine.h"
#include "client/platform/QtGbk.h"
#include "client/platform/Profile.h"
#include "client/rooms/BackgroundDlg.h"
#include "client/rooms/ChatAssets.h"
#include "client/rooms/ChatPage.h"
#include "client/rooms/ChatSanitizer.h"
#include "client/rooms/CinemaChat.h"
#include "client/rooms/FacePickerDlg.h"
#include "client/rooms/HtmlEdCtrl.h"
#include "client/rooms/WebBrowse.h"
#include "client/session/AccountRules.h"
#include "client/session/SockResult.h"
#include "tests/rooms/RoomTestKit.h"

namespace {

// One profile folder for the whole binary, seeded like a first run.
const std::string& TestProfile() {
    // Static, so the folder outlives each single test and is removed at program exit. It must come
    // before loaded, whose initialiser uses its path.
    static QTemporaryDir dir;
    // Runs once, on the first call. Load has to come before seeding because the profile folder is
    // taken from the loaded configuration.
    static bool loaded = [] {
        CommandLine cl;
        cl.profile = dir.path().toStdString();
        std::string error;
        bool ok = AppConfig::Instance().Load(cl, error);
        return ok && SeedProfileAssets(AppConfig::Instance().ProfileFolder());
    }();
    // Checked on each call, so a failed setup is reported in each test that depends on it and not
    // just in the first.
    EXPECT_TRUE(loaded);
    return AppConfig::Instance().ProfileFolder();
}

// Converts to UTF-8 so that file content compares directly with the literals here. The "<missing>"
// text tells an unopenable file from an empty one in a failure message.
std::string ReadGbkFile(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    QByteArray b = f.readAll();
    return Gbk::ToUtf8(std::string_view(b.constData(), size_t(b.size())));
}

// ---- sanitizer

struct SanitizeCase {
    const char* input;
    const char* expected;
};

TEST(ChatSanitizer, KeepsTheAllowListAndDefusesTheRest) {
    // A refused tag stays visible as escaped text, and its closing tag with it. An allowed tag is
    // rebuilt from the attributes that pass: a font loses a bad value and stays, while an image or
    // link with a bad target is refused as a whole. In "<b><i>x</b>y" the closing b closes the
    // inner i first, and i is not opened again for y.
    const SanitizeCase cases[] = {
        {"hello 你好", "hello 你好"},
        // scripts and unknown tags show as their text
        {"<script>alert(1)</script>hi", "&lt;script&gt;alert(1)&lt;/script&gt;hi"},
        {"<SCRIPT src=x.js></SCRIPT>", "&lt;SCRIPT src=x.js&gt;&lt;/SCRIPT&gt;"},
        {"<iframe src=\"http://x\"></iframe>",
         "&lt;iframe src=&quot;http://x&quot;&gt;&lt;/iframe&gt;"},
        {"<!-- x -->", "&lt;!-- x --&gt;"},
        // event attributes are dropped from allowed tags
        {"<img src=\"#face/img/3.gif\" onerror=\"alert(1)\">", "<img src=\"#face/img/3.gif\">"},
        {"<b onmouseover=alert(1)>x</b>", "<b>x</b>"},
        {"<font color=red onclick='x()' style=\"a\">t</font>", "<font color=\"red\">t</font>"},
        // images only from the face and flower folders, by plain file name
        {"<img src=\"/etc/passwd\">", "&lt;img src=&quot;/etc/passwd&quot;&gt;"},
        {"<img src=\"#face/img/../../etc/passwd\">",
         "&lt;img src=&quot;#face/img/../../etc/passwd&quot;&gt;"},
        {"<img src=\"file:///etc/passwd\">", "&lt;img src=&quot;file:///etc/passwd&quot;&gt;"},
        {"<img src=\"#face/img/:).gif\">", "&lt;img src=&quot;#face/img/:).gif&quot;&gt;"},
        {"<img>", "&lt;img&gt;"},
        {"<img src=#face/img/1.gif>", "<img src=\"#face/img/1.gif\">"},
        {"<IMG SRC='#flower/img/天使.jpg'>", "<img src=\"#flower/img/天使.jpg\">"},
        // links only to members
        {"<a href=\"file:///etc/passwd\">x</a>",
         "&lt;a href=&quot;file:///etc/passwd&quot;&gt;x&lt;/a&gt;"},
        {"<a href=\"javascript:alert(1)\">x</a>",
         "&lt;a href=&quot;javascript:alert(1)&quot;&gt;x&lt;/a&gt;"},
        {"<a href='#user?12' onclick=x>bob</a>", "<a href='#USER?12'>bob</a>"},
        {"<a href='#USER?12x'>bob</a>", "&lt;a href=&#39;#USER?12x&#39;&gt;bob&lt;/a&gt;"},
        // font values that could carry more than a value
        {"<font color=\"red;background:url(x)\" size=9 face=\"宋体\">t</font>",
         "<font face=\"宋体\">t</font>"},
        {"<font size=+2 color=#ff0000>t</font>", "<font size=\"+2\" color=\"#ff0000\">t</font>"},
        // structure: open tags closed at the end, stray closes shown, nesting repaired
        {"<b>bold", "<b>bold</b>"},
        {"<font color=red>x", "<font color=\"red\">x</font>"},
        {"</b>x", "&lt;/b&gt;x"},
        {"<b><i>x</b>y", "<b><i>x</i></b>y"},
        {"a<br>b<BR/>c", "a<br>b<br>c"},
        // a tag cut in half by the length limit
        {"x<img src=\"#face/im", "x&lt;img src=&quot;#face/im"},
        // stray characters and entities
        {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
        {"&amp; &#39; &#x4e2d; &bogus", "&amp; &#39; &#x4e2d; &amp;bogus"},
        {"tab\tand\nnew\x01line", "tab\tand\nnewline"},
    };
    for (const SanitizeCase& c : cases)
        EXPECT_EQ(SanitizeChatHtml(c.input), c.expected) << "input: " << c.input;
}

TEST(ChatSanitizer, OutputIsStable) {
    // What it lets through passes again unchanged, so lines shown twice never drift.
    for (const char* s : {"<b>x</b><img src=\"#face/img/3.gif\">", "<script>x</script>",
                          "<a href='#USER?5'>n</a> &lt;", "<font size=\"3\">a</font>"}) {
        std::string once = SanitizeChatHtml(s);
        // The second pass must recognise its own entities: turning "&lt;" into "&amp;lt;" would
        // show the reader the entity's letters.
        EXPECT_EQ(SanitizeChatHtml(once), once) << s;
    }
}

TEST(ChatSanitizer, EscapesNames) {
    // Names get no allow-list: even a harmless "<b>" is escaped, unlike in SanitizeChatHtml.
    EXPECT_EQ(EscapeHtml("<b>\"x\"&'"), "&lt;b&gt;&quot;x&quot;&amp;&#39;");
}

// ---- image references, cut, forbidden words

TEST(ChatText, LocalImageRefsPointIntoTheProgramFolder) {
    const std::string f = "/p/face/img/";
    EXPECT_EQ(LocalImageRefs("hi :)", "/p"), "hi <img src=\"" + f + "15.gif\">");
    // Full-width punctuation works too, and each form may stand directly beside the next: the
    // three faces become 15, 16 and 16.
    EXPECT_EQ(LocalImageRefs("：）:(：（", "/p"), "<img src=\"" + f + "15.gif\"><img src=\"" + f +
                                                      "16.gif\"><img src=\"" + f + "16.gif\">");
    // A folder given with a trailing slash yields the same path, without a doubled slash.
    EXPECT_EQ(LocalImageRefs("<img src=\"#face/img/3.gif\">", "/p/"),
              "<img src=\"" + f + "3.gif\">");
    EXPECT_EQ(LocalImageRefs("<img src=\"#flower/img/天使.jpg\">", "/p"),
              "<img src=\"/p/flower/img/天使.jpg\">");
}

TEST(ChatText, PortableImageRefsCutTheFolderAway) {
    // The reverse of LocalImageRefs: what stands between the opening quote and the face or flower
    // folder is replaced by "#", so the sender's own path does not travel. Both slash styles are
    // accepted. Text that merely mentions such a folder must stay as it is, even when an earlier
    // tag contains quotes.
    const SanitizeCase cases[] = {
        {"<img src=\"/home/u/.local/share/tolvane/face/img/3.gif\">",
         "<img src=\"#face/img/3.gif\">"},
        {"<img src=\"C:\\Tolvane\\face\\img\\3.gif\">", "<img src=\"#face/img/3.gif\">"},
        {"送上一朵“天使”<img src=\"/x/flower/img/天使.jpg\">",
         "送上一朵“天使”<img src=\"#flower/img/天使.jpg\">"},
        {"<img src=\"/a/face/img/1.gif\"><img src=\"/b/face/img/2.gif\">",
         "<img src=\"#face/img/1.gif\"><img src=\"#face/img/2.gif\">"},
        // no quote before it: left alone
        {"see /face/img/ here", "see /face/img/ here"},
        // a quote of an earlier tag does not swallow the text between
        {"<img src=\"#face/img/1.gif\">text /face/img/x",
         "<img src=\"#face/img/1.gif\">text /face/img/x"},
    };
    for (const SanitizeCase& c : cases)
        EXPECT_EQ(PortableImageRefs(c.input), c.expected) << c.input;
}

TEST(ChatText, CutGbkKeepsWholeCharacters) {
    EXPECT_EQ(CutGbk(std::string(250, 'a'), 200), std::string(200, 'a'));
    EXPECT_EQ(CutGbk("abc", 200), "abc");
    std::string zhong = Gbk::FromUtf8("中");
    // The two cuts below depend on this character taking two bytes.
    ASSERT_EQ(zhong.size(), 2u);
    // 198 + 2 is exactly 200, so the character stays and only "b" is lost.
    EXPECT_EQ(CutGbk(std::string(198, 'a') + zhong + "b", 200), std::string(198, 'a') + zhong);
    // 199 + 2 is 201: a byte cut would keep half the character, so the whole of it goes and 199
    // bytes remain.
    EXPECT_EQ(CutGbk(std::string(199, 'a') + zhong, 200), std::string(199, 'a'));
}

TEST(ChatText, ForbiddenWordsAreFoundAnywhereInTheHtml) {
    ForbiddenWords words;
    words.SetWords({"坏词", "bad"});
    EXPECT_TRUE(words.Contains("前面坏词后面"));
    // The search covers the raw HTML, so a word inside an attribute value counts as well.
    EXPECT_TRUE(words.Contains("<font face=\"bad\">x</font>"));
    EXPECT_FALSE(words.Contains("好词 good"));
    // The shipped table is seeded into the profile and read from there.
    TestProfile();
    // The call to TestProfile has to come first, because the shared table is read from the seeded
    // profile.
    EXPECT_GT(ForbiddenWords::Shared().Size(), 10u);
    EXPECT_TRUE(ForbiddenWords::Shared().Contains("你这个王八蛋"));
}

// ---- chat page

class ChatPageTest : public ::testing::Test {
protected:
    // Each test gets a new fixture object and with it an empty folder, which is deleted when the
    // test ends.
    QTemporaryDir dir;
    // Only builds the name. Nothing is created, so a test can also ask for a path whose folder
    // does not exist yet.
    std::string Path(const char* name) { return (dir.path() + "/" + name).toStdString(); }
};

TEST_F(ChatPageTest, WritesTheWholePageOnEveryAppend) {
    ChatPage page;
    ASSERT_TRUE(page.Open(Path("Bk_x.HTM")));
    page.SetBackground("Big_x.jpg");  // not there: the default picture
    EXPECT_EQ(page.Background(), "bkBigImg.jpg");
    page.Append("<a href='#USER?7'>bob</a>对 所有人 说：hi\n");
    page.Append("two\n");
    // Compares the whole document: header, body tag, lines and tail. The newline that ends each
    // appended line is stored as a double break.
    std::string expected = std::string(kChatPageHeader) +
                           "<body background='img/bkBigImg.jpg' bgProperties=fixed>"
                           "<a href='#USER?7'>bob</a>对 所有人 说：hi<br><br>two<br><br>"
                           "<a name=last></body></html>";
    EXPECT_EQ(ReadGbkFile(Path("Bk_x.HTM")), expected);
    // The file is GBK: 宋体 of the header as two double-byte characters.
    QFile f(QString::fromStdString(Path("Bk_x.HTM")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains(QByteArray("\xCB\xCE\xCC\xE5")));
}

TEST_F(ChatPageTest, BackgroundFoundBesideThePageAndNoBackground) {
    QDir(dir.path()).mkpath("img");
    QFile pic(dir.path() + "/img/Big_y.jpg");
    // An empty file is enough: the lookup accepts the picture by its presence and does not decode
    // it.
    ASSERT_TRUE(pic.open(QIODevice::WriteOnly));
    pic.close();
    ChatPage page;
    page.Open(Path("Bk_y.HTM"));
    page.SetBackground("Big_y.jpg");
    EXPECT_EQ(page.Background(), "Big_y.jpg");

    // A page that was never given a background has no such attribute at all, unlike one whose
    // picture was not found, which falls back to the default.
    ChatPage plain;
    plain.Open(Path("ChatBk_y.htm"));
    plain.Append("x");
    EXPECT_NE(ReadGbkFile(Path("ChatBk_y.htm")).find("<body bgProperties=fixed>x<a name=last>"),
              std::string::npos);
}

// The first content must be longer than the last. Otherwise remains of the old file behind the new
// end could not show up.
TEST_F(ChatPageTest, ClearThenOneLineLeavesOneLine) {
    ChatPage page;
    page.Open(Path("p.htm"));
    page.Append("a longer first line\n");
    page.Append("second\n");
    page.ClearBody();
    page.Append("only\n");
    std::string doc = ReadGbkFile(Path("p.htm"));
    EXPECT_EQ(CWebBrowse::SplitBodyLines(doc), std::vector<std::string>{"only"});
    // Truncated to the new length: nothing of the longer old content is left at the end.
    EXPECT_EQ(doc.substr(doc.size() - 7), "</html>");
}

TEST_F(ChatPageTest, UnopenableFileKeepsLinesForLater) {
    ChatPage page;
    std::string path = Path("later/p.htm");
    // The folder "later" does not exist, so opening fails, but the page keeps its path and
    // collects lines in memory.
    EXPECT_FALSE(page.Open(path));
    page.Append("first\n");
    EXPECT_EQ(page.Body(), "first<br><br>");
    QDir(dir.path()).mkpath("later");
    // The next append writes the complete body, so the line from before the folder existed reaches
    // the file too.
    page.Append("second\n");
    EXPECT_EQ(CWebBrowse::SplitBodyLines(ReadGbkFile(path)),
              (std::vector<std::string>{"first", "second"}));
}

TEST_F(ChatPageTest, RemoveLineCutsTheLineHoldingTheToken) {
    ChatPage page;
    page.Open(Path("r.htm"));
    // Lines are separated by single breaks here. Removing the middle one takes one break with it,
    // and a token that is not found changes nothing.
    page.Append("keep<br>drop TOKEN here<br>tail");
    page.RemoveLine("TOKEN");
    EXPECT_EQ(page.Body(), "keep<br>tail");
    page.RemoveLine("absent");
    EXPECT_EQ(page.Body(), "keep<br>tail");
}

// ---- editor

TEST(HtmlEdCtrl, CompactBodyHtml) {
    CHtmlEdCtrl ed;
    ed.setPlainText("a <b> & c");
    EXPECT_EQ(ed.BodyHtml(), "a &lt;b&gt; &amp; c");

    ed.setPlainText("line1\nline2");
    EXPECT_EQ(ed.BodyHtml(), "line1<br>line2");

    ed.clear();
    // The image source comes back exactly as pasted, still with its local path.
    ed.PasteHtml("x<img src=\"/p/face/img/3.gif\">y");
    EXPECT_EQ(ed.BodyHtml(), "x<img src=\"/p/face/img/3.gif\">y");

    ed.ClearDocument();
    EXPECT_EQ(ed.BodyHtml(), "");
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    ed.textCursor().insertText("B", bold);
    // The plain format is passed explicitly, since text inserted without one would continue in
    // bold.
    ed.textCursor().insertText("n", QTextCharFormat());
    EXPECT_EQ(ed.BodyHtml(), "<b>B</b>n");

    ed.ClearDocument();
    QTextCharFormat font;
    font.setFontFamilies({QStringLiteral("宋体")});
    // The point size is reduced to the HTML scale of 1 to 7: 18.5 points becomes size 5.
    font.setFontPointSize(18.5);
    font.setForeground(QColor(255, 0, 0));
    ed.textCursor().insertText("f", font);
    EXPECT_EQ(ed.BodyHtml(), "<font face=\"宋体\" size=5 color=#ff0000>f</font>");
    // Whatever the editor writes passes the receivers' sanitizer untouched.
    EXPECT_EQ(SanitizeChatHtml(ed.BodyHtml()),
              "<font face=\"宋体\" size=\"5\" color=\"#ff0000\">f</font>");
}

TEST(HtmlEdCtrl, EnterSendsCtrlEnterAsksForANewLine) {
    CHtmlEdCtrl ed;
    QSignalSpy send(&ed, &CHtmlEdCtrl::sendRequested), next(&ed, &CHtmlEdCtrl::nextLineRequested);
    ed.setPlainText("abc");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers synchronously, so the spies can be read without running the event loop.
    QApplication::sendEvent(&ed, &enter);
    QKeyEvent ctrlEnter(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
    QApplication::sendEvent(&ed, &ctrlEnter);
    // The keypad key has its own key code and always carries a modifier, so "no modifier" is not
    // the rule for sending. With the main key it makes two sends.
    QKeyEvent keypad(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
    QApplication::sendEvent(&ed, &keypad);
    EXPECT_EQ(send.count(), 2);
    EXPECT_EQ(next.count(), 1);
    EXPECT_EQ(ed.toPlainText(), "abc");  // the keys themselves are swallowed
}

// ---- the chat part with a fake room around it

constexpr uint32_t kOwn = 1000, kBob = 2000, kCarol = 3000;

// Surrounds a CinemaChat with a fake room. Its lambdas read these fields at call time, so a test
// changes the situation by assigning to them after SetUp.
class CinemaChatTest : public ::testing::Test {
protected:
    QWidget room;
    std::recursive_mutex roomLock;
    std::set<uint32_t> members{kOwn, kBob, kCarol};
    bool loggedIn = true, connected = true;
    std::vector<std::pair<ServerMsgHeader, FriendMessage>> sent;
    std::vector<uint32_t> menus;
    std::vector<FriendMessage> applied;
    // Declared last on purpose of lifetime: members are destroyed in reverse order, and the chat
    // holds pointers and captures to those above.
    std::unique_ptr<CinemaChat> chat;

    void SetUp() override {
        // Has to precede the chat, which works with files in the profile folder.
        TestProfile();
        CinemaChatHost host;
        host.ownClientNumber = [] { return kOwn; };
        host.loggedIn = [this] { return loggedIn; };
        host.connected = [this] { return connected; };
        host.roomId = [] { return 7; };
        host.isMember = [this](uint32_t c) { return members.count(c) > 0; };
        // Number 0 stands for everyone. The name of kCarol contains markup so that the tests below
        // can see whether names are escaped, and unknown numbers get a generated name.
        host.findUserName = [](uint32_t c) -> std::string {
            if (c == 0) return "所有人";
            if (c == kBob) return "鲍勃";
            if (c == kCarol) return "<i>carol</i>";
            return "用户" + std::to_string(c);
        };
        host.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t> p) {
            // Keeps the record unpacked from the real payload, so the tests see what a receiver
            // would read.
            sent.emplace_back(h, *FriendMessage::Unpack(p));
            return SOCK_OK;
        };
        host.openMemberMenu = [this](uint32_t c) { menus.push_back(c); };
        host.applyNotice = [this](const FriendMessage& m) { applied.push_back(m); };
        room.resize(1000, 700);
        chat = std::make_unique<CinemaChat>(host, &roomLock, &room);
        chat->LayoutChat(1000, 700);
        // A child widget counts as visible only while its parents are shown, and some tests check
        // visibility.
        room.show();
        // The tests enter under the same name and so reuse the same page files. Entering starts
        // them empty.
        chat->EnterCinema(QStringLiteral("影院"));
    }

    std::vector<std::string> PubLines() { return chat->PublicPane()->BodyLines(); }
    std::vector<std::string> PriLines() { return chat->PrivatePane()->BodyLines(); }

    // Plays one incoming message on the test's own thread: from goes to value1, to goes to value2,
    // and flag 1 marks a whisper. The text is given in UTF-8 and converted to GBK on the way.
    void Queue(uint16_t code, uint32_t from, uint32_t to, const std::string& text,
               uint8_t flag = 0) {
        chat->OnCinemaMsg(RoomMessage(code, from, to, text, flag));
        ASSERT_TRUE(chat->ProcessNextMsg());
    }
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
    // The slashes become underscores and the dots stay. Without a separator ".." is part of a file
    // name and cannot leave the folder.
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
    EXPECT_EQ(h.receiver, 0u);
    EXPECT_EQ(m.value1, int32_t(kOwn));
    EXPECT_EQ(m.value2, 0);
    EXPECT_EQ(m.flag, 0);
    // The smiley travels as typed. The picture is put in only for display, so each client uses its
    // own face folder.
    EXPECT_EQ(m.text, "hello :)");
    // Split screen is on: the own line goes to the private pane, with the local face.
    EXPECT_EQ(PriLines(),
              std::vector<std::string>{"你对所有人说：hello <img src=\"" + Face("15.gif") + "\">"});
    EXPECT_TRUE(chat->Editor()->toPlainText().isEmpty());
}

TEST_F(CinemaChatTest, LongLineIsCutTo200BytesAndFacesTravelPortable) {
    chat->Editor()->setPlainText(QString(250, QLatin1Char('x')));
    chat->OnBnClickedButtonSend();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.text, std::string(200, 'x'));

    chat->OnFacePick("3.gif");
    chat->OnBnClickedButtonSend();
    ASSERT_EQ(sent.size(), 2u);
    // The editor held the full local path, and the "#" form replaces it when the line is sent.
    EXPECT_EQ(sent[1].second.text, "<img src=\"#face/img/3.gif\">");

    chat->SendFlower(ChatIds::kFlowerFirst + 8);  // 天使
    ASSERT_EQ(sent.size(), 3u);
    // A flower and a quick reply go out directly, without the editor or the send button.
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
    const Case cases[] = {
        {[this] { loggedIn = false; }, "hi", "您还没有登录，请先登录后发言！"},
        {[this] { connected = false; }, "hi", "您处于离线状态，不能发送消息！"},
        {[] {}, "   ", "不能发送空信息！"},
        {[] {}, "你这个王八蛋", "有不文明或受禁止语言！"},
    };
    for (const Case& c : cases) {
        // Resets both states first, so that a row is not refused for the reason of the row before
        // it.
        loggedIn = connected = true;
        c.arrange();
        chat->Editor()->setPlainText(QString::fromUtf8(c.editorText));
        QString text;
        // Must be armed before the click: the message box blocks inside the send handler, and the
        // timer fires in its event loop. If no box appears, text stays empty and the comparison
        // fails.
        AnswerNextBox(&text);
        chat->OnBnClickedButtonSend();
        EXPECT_EQ(text.toStdString(), c.box);
        // The refused text stays in the editor, so the user can correct it and try again.
        EXPECT_EQ(chat->Editor()->toPlainText().toStdString(), c.editorText);  // kept
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(CinemaChatTest, WhisperToAMemberWhoLeftShowsTheRedNotice) {
    chat->OnMemberSelected(kBob, QStringLiteral("鲍勃"), false);
    chat->ToggleWhisper();
    members.erase(kBob);
    chat->Editor()->setPlainText("psst");
    chat->OnBnClickedButtonSend();
    EXPECT_TRUE(sent.empty());
    // The notice is drawn locally and nothing is sent. It names the member by number.
    EXPECT_EQ(PriLines(), std::vector<std::string>{"<font color=red>2000 已经退出电影院！</font>"});

    members.insert(kBob);
    // Needs no new text, because the refused whisper was left in the editor.
    chat->OnBnClickedButtonSend();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first.receiver, kBob);
    EXPECT_EQ(sent[0].second.flag, 1);
    EXPECT_EQ(PriLines().back(), "你悄悄地对<a href='#USER?2000'>鲍勃</a>说：psst");
}

// Covers the routing with split screen on: lines addressed to the own number and the own refusal
// go to the private pane, while general lines, talk between others and room notices go to the
// public one.
TEST_F(CinemaChatTest, QueueLinesGoWhereTheTableSays) {
    Queue(MSG_ROOM_ENTERED, kBob, 0, "");
    Queue(MSG_ROOM_CHAT, kBob, 0, "hi :)");
    Queue(MSG_ROOM_CHAT, kBob, kOwn, "secret", 1);
    Queue(MSG_ROOM_CHAT, kBob, kOwn, "to you");
    Queue(MSG_ROOM_CHAT, kBob, kCarol, "to carol");
    // Here value1 is the member who was removed and the text is the reason, which gets a line of
    // its own.
    Queue(MSG_KICK_USER, kCarol, 0, "spam");
    Queue(MSG_TOKEN_REFUSED, kOwn, 0, "full");
    // Code 0 with sender 0 is shown without a name in front. Its single break stays inside one
    // line, since lines are separated by double breaks.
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
    // Just the removal and the refusal are passed on to the room. Entering, leaving and talk are
    // only drawn.
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].code, MSG_KICK_USER);
    EXPECT_EQ(applied[1].code, MSG_TOKEN_REFUSED);
    // An empty queue is reported as false.
    EXPECT_FALSE(chat->ProcessNextMsg());
}

TEST_F(CinemaChatTest, WithoutSplitScreenEverythingIsPublic) {
    chat->ToggleSplit();
    // The split starts switched on, so one toggle hides the private pane. The check is on its
    // parent widget.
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
    // The line leaves "<b>" open at its end. It must be closed within the same line, or the bold
    // would run on into the next member's text.
    Queue(MSG_ROOM_CHAT, kBob, 0,
          "<script>alert(1)</script><img src=x onerror=alert(1)><img src=\"/etc/passwd\">"
          "<a href=\"file:///etc/passwd\">f</a><b>open");
    Queue(MSG_ROOM_CHAT, kCarol, 0, "next");
    auto lines = PubLines();
    ASSERT_EQ(lines.size(), 2u);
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
    // New lines must still arrive after clearing, and the count of 1 shows that the old ones do
    // not come back with them.
    Queue(MSG_ROOM_CHAT, kBob, 0, "c");
    EXPECT_EQ(PubLines().size(), 1u);
}

TEST_F(CinemaChatTest, NameLinksAndListsChooseTheTarget) {
    auto field = [this] {
        // The label is found by its object name, which is the control id written as a decimal
        // number.
        return chat->findChild<QLabel*>(QString::number(ChatIds::kTargetField))
            ->text()
            .toStdString();
    };
    EXPECT_EQ(field(), "你对 所有人 说");
    // The prefix is matched without regard to case. One click sets the target and also opens the
    // member menu, even for a number that is not in the room.
    chat->BeforeNavigate2("#user?12");
    EXPECT_EQ(chat->ChatTarget(), 12u);
    EXPECT_EQ(field(), "你对 用户12 说");
    EXPECT_EQ(menus, std::vector<uint32_t>{12});
    // No digits, letters, dots between digits and a foreign address: none of them may change the
    // target chosen before.
    for (const char* bad : {"#USER?", "#USER?abc", "#USER?1.2.3", "http://x/?5"}) {
        chat->BeforeNavigate2(bad);
        EXPECT_EQ(chat->ChatTarget(), 12u) << bad;
    }
    // With the last argument true the text carries a "<<...>>" suffix, which is cut off before the
    // name is shown.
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
    ASSERT_TRUE(chat->PublicPane()->AutomationActivate({{"link", 0}}, error));
    EXPECT_TRUE(error.empty());
    // Lets events queued by the activation run before the target is checked.
    QApplication::processEvents();
    EXPECT_EQ(chat->ChatTarget(), kBob);
}

TEST_F(CinemaChatTest, CtrlEnterAddsALineEnterSends) {
    chat->Editor()->setPlainText("a");
    // setPlainText leaves the cursor at the start, where the new line would end up before the "a".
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
    // Returns the same picker that ShowFacePicker has opened, so the test can drive it directly.
    CFacePickerDlg* picker = CFacePickerDlg::Shared(chat.get());
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->Browser()->CurrentPath().toStdString(), TestProfile() + "/face/face1.htm");
    // The picker takes the file name after the "#", hides itself and puts the face into the editor
    // with its local path.
    picker->OnBeforeNavigate2("#16.gif");
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(chat->Editor()->BodyHtml(), "<img src=\"" + Face("16.gif") + "\">");

    chat->ShowBackgroundPicker();
    CBackgroundDlg* bk = CBackgroundDlg::Shared(chat.get());
    ASSERT_TRUE(bk->isVisible());
    bk->findChild<QPushButton*>("1114")->click();
    EXPECT_FALSE(bk->isVisible());
    EXPECT_EQ(chat->Background(), 196);
    // The chosen picture is painted on the room window around the chat, which now has a texture
    // brush.
    EXPECT_EQ(room.palette().brush(QPalette::Window).style(), Qt::TexturePattern);
}

TEST_F(CinemaChatTest, MessageThreadWritesWhileTheUiReads) {
    std::atomic<bool> stop{false};
    // From here to join no ASSERT may be used: returning early would destroy a joinable thread,
    // which ends the program. The worker empties the queue itself, so this test does not use the
    // Queue helper.
    std::thread worker([&] { chat->ProcessCinemaMsgThrd(stop); });
    for (int i = 0; i < 50; ++i) {
        FriendMessage m;
        m.code = MSG_ROOM_CHAT;
        m.value1 = kBob;
        m.text = "n" + std::to_string(i);
        chat->OnCinemaMsg(m);
    }
    // Waits at most 200 rounds of 20 ms, about four seconds, and stops as soon as the 50 lines are
    // there. Events are processed in each round so that the UI side keeps running.
    for (int i = 0; i < 200 && PubLines().size() < 50; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Must be set before join, since the worker runs until it sees the flag.
    stop = true;
    worker.join();
    auto lines = PubLines();
    ASSERT_EQ(lines.size(), 50u);
    // The line queued last is also shown last, so the order survives the change of thread.
    EXPECT_NE(lines.back().find("n49"), std::string::npos);
}

// ---- assets

TEST(ChatAssets, ProfileIsSeededWithEveryPicture) {
    const std::string& p = TestProfile();
    std::vector<std::string> files = {"face/face1.htm",        "face/img/15.gif",
                                      "face/img/16.gif",       "background/BLANK.HTM",
                                      "background/ChatBk.htm", "background/img/bkBigImg.jpg",
                                      "ForbiddenWords.txt"};
    for (const char* f : {"出水芙蓉", "纯洁的心", "粉霞满天", "风华绝代", "佳节佳人", "蓝色幻想",
                          "梦幻之心", "情深款款", "天使", "香草森林", "真的爱你", "最真的梦"})
        files.push_back(std::string("flower/img/") + f + ".jpg");
    // Takes the list from the background dialog, so a new choice without a bitmap fails here.
    for (const auto& c : CBackgroundDlg::kChoices)
        files.push_back("background/bitmap/" + std::to_string(c.bitmapId) + ".bmp");
    for (const std::string& f : files) {
        QImage img;
        QString path = QString::fromStdString(p + "/" + f);
        EXPECT_TRUE(QFile::exists(path)) << f;
        // The pages and the word list are checked for presence only, pictures also for being
        // readable.
        if (f.ends_with(".gif") || f.ends_with(".jpg") || f.ends_with(".bmp"))
            EXPECT_TRUE(img.load(path)) << f << " does not decode";
    }
    // Every face that the picker lists exists and decodes.
    std::string picker = ReadGbkFile(p + "/face/face1.htm");
    int faces = 0;
    for (size_t at = picker.find("href=\"#"); at != std::string::npos;
         at = picker.find("href=\"#", at + 1)) {
        // The search text is seven characters long, so the name starts at at + 7 and ends at the
        // next quote: href="#16.gif" gives 16.gif.
        size_t end = picker.find('"', at + 7);
        std::string name = picker.substr(at + 7, end - at - 7);
        // An image that is missing or cannot be decoded has width 0.
        EXPECT_TRUE(QImage(QString::fromStdString(p + "/face/img/" + name)).width() > 0) << name;
        ++faces;
    }
    // Without a minimum the loop would also pass on a page in which it finds no link at all.
    EXPECT_GE(faces, 16);
    // A file the user changed is not replaced by a later start.
    QFile words(QString::fromStdString(p + "/ForbiddenWords.txt"));
    ASSERT_TRUE(words.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Changes the profile shared by the whole binary, so a test that reads the word list after
    // this one would find just this word.
    words.write("mine\n");
    words.close();
    // Leaving an existing file alone still counts as success.
    EXPECT_TRUE(SeedProfileAssets(p));
    EXPECT_EQ(ReadGbkFile(p + "/ForbiddenWords.txt"), "mine\n");
}

}  // namespace
