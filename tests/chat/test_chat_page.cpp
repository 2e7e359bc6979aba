/*
 * Drives ChatPage against real files in a temporary folder and compares what lands on disk,
 * decoded from GBK, with the body the page holds in memory. Lines are mostly read back through
 * CWebBrowse::SplitBodyLines, so the page writer and that reader are tested as a pair. The last
 * test leaves the page alone and checks the profile folder that TestProfile seeds once for the
 * process, which it shares with whatever else calls that function.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "client/chat/BackgroundDlg.h"
#include "client/chat/ChatAssets.h"
#include "client/chat/ChatPage.h"
#include "client/chat/WebBrowse.h"
#include "tests/chat/ChatTestKit.h"

namespace {

// ---- chat page

class ChatPageTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test gets its own empty folder, removed
    // again when the fixture goes.
    QTemporaryDir dir;
    std::string Path(const char* name) { return (dir.path() + "/" + name).toStdString(); }
};

// The page stays open while the file is read, so each Append must have reached the disk by itself.
// The newline that ends a line becomes two <br> tags.
TEST_F(ChatPageTest, WritesTheWholePageOnEveryAppend) {
    ChatPage page;
    ASSERT_TRUE(page.Open(Path("Bk_x.HTM")));
    page.SetBackground("Big_x.jpg");  // not there: the default picture
    EXPECT_EQ(page.Background(), "bkBigImg.jpg");
    page.Append("<a href='#USER?7'>bob</a>对 所有人 说：hi\n");
    page.Append("two\n");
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
    // An empty file is enough here: the picture is looked up by name in img next to the page, and
    // its content plays no part.
    QFile pic(dir.path() + "/img/Big_y.jpg");
    ASSERT_TRUE(pic.open(QIODevice::WriteOnly));
    pic.close();
    ChatPage page;
    page.Open(Path("Bk_y.HTM"));
    page.SetBackground("Big_y.jpg");
    EXPECT_EQ(page.Background(), "Big_y.jpg");

    ChatPage plain;
    plain.Open(Path("ChatBk_y.htm"));
    // Without a newline at the end of the text no <br> is added, so the closing anchor follows the
    // x directly.
    plain.Append("x");
    EXPECT_NE(ReadGbkFile(Path("ChatBk_y.htm")).find("<body bgProperties=fixed>x<a name=last>"),
              std::string::npos);
}

TEST_F(ChatPageTest, ClearThenOneLineLeavesOneLine) {
    ChatPage page;
    page.Open(Path("p.htm"));
    page.Append("a longer first line\n");
    page.Append("second\n");
    page.ClearBody();
    page.Append("only\n");
    std::string doc = ReadGbkFile(Path("p.htm"));
    // The body holds "only<br><br>", yet the split gives one entry: the double break does not
    // count as an extra empty line.
    EXPECT_EQ(CWebBrowse::SplitBodyLines(doc), std::vector<std::string>{"only"});
    // Truncated to the new length: nothing of the longer old content is left at the end.
    EXPECT_EQ(doc.substr(doc.size() - 7), "</html>");
}

TEST_F(ChatPageTest, UnopenableFileKeepsLinesForLater) {
    ChatPage page;
    std::string path = Path("later/p.htm");
    // Open fails because the folder "later" does not exist yet, but the page keeps the path. Once
    // the folder is there, the next Append writes both lines without a second Open.
    EXPECT_FALSE(page.Open(path));
    page.Append("first\n");
    EXPECT_EQ(page.Body(), "first<br><br>");
    QDir(dir.path()).mkpath("later");
    page.Append("second\n");
    EXPECT_EQ(CWebBrowse::SplitBodyLines(ReadGbkFile(path)),
              (std::vector<std::string>{"first", "second"}));
}

TEST_F(ChatPageTest, RemoveLineCutsTheLineHoldingTheToken) {
    ChatPage page;
    page.Open(Path("r.htm"));
    // One Append may carry several lines. RemoveLine takes the matching line together with one
    // <br>, so the neighbours stay separated by exactly one.
    page.Append("keep<br>drop TOKEN here<br>tail");
    page.RemoveLine("TOKEN");
    EXPECT_EQ(page.Body(), "keep<br>tail");
    page.RemoveLine("absent");
    EXPECT_EQ(page.Body(), "keep<br>tail");
}

// The file follows the body however it changed, and a long chat keeps its newest lines.
TEST_F(ChatPageTest, FileFollowsTheBodyAndKeepsTheNewestLines) {
    ChatPage page;
    ASSERT_TRUE(page.Open(Path("long.htm")));
    auto file = [&] { return ReadGbkFile(Path("long.htm")); };
    // The two Chinese characters take six bytes in UTF-8 but four in GBK, so positions in the body
    // and in the file differ from the first line on.
    page.Append("宋体 first\n");
    page.Append("second\n");
    EXPECT_EQ(file(), page.Document());
    // A missing picture selects the default one, which adds a background attribute to the body tag
    // and moves everything after it in the file.
    page.SetBackground("none.jpg");
    page.Append("third\n");
    EXPECT_EQ(file(), page.Document());
    // Here the file must follow without an Append after the change.
    page.RemoveLine("second");
    EXPECT_EQ(file(), page.Document());
    page.Append("fourth\n");
    EXPECT_EQ(file(), page.Document());

    const size_t total = ChatPage::kMaxLines * 2;
    for (size_t i = 0; i < total; ++i) page.Append("n" + std::to_string(i) + "\n");
    EXPECT_EQ(file(), page.Document());
    auto lines = CWebBrowse::SplitBodyLines(file());
    // The page may exceed kMaxLines by up to a quarter before old lines go, so the test accepts a
    // range. If the limit were 400, 800 lines would go in and 400 to 500 remain; with 450 left,
    // the first must be n350.
    EXPECT_GE(lines.size(), ChatPage::kMaxLines);
    EXPECT_LE(lines.size(), ChatPage::kMaxLines + ChatPage::kMaxLines / 4);
    EXPECT_EQ(lines.size(), page.Lines());
    EXPECT_EQ(lines.back(), "n" + std::to_string(total - 1));
    EXPECT_EQ(lines.front(), "n" + std::to_string(total - lines.size()));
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
    // The names come from the dialog's own table, so a new choice there without its bitmap fails
    // this test.
    for (const auto& c : CBackgroundDlg::kChoices)
        files.push_back("background/bitmap/" + std::to_string(c.bitmapId) + ".bmp");
    for (const std::string& f : files) {
        QImage img;
        QString path = QString::fromStdString(p + "/" + f);
        EXPECT_TRUE(QFile::exists(path)) << f;
        if (f.ends_with(".gif") || f.ends_with(".jpg") || f.ends_with(".bmp"))
            EXPECT_TRUE(img.load(path)) << f << " does not decode";
    }
    // Every face that the picker lists exists and decodes.
    std::string picker = ReadGbkFile(p + "/face/face1.htm");
    int faces = 0;
    // The search text is seven characters long, so href="#15.gif" yields the name from at + 7 up
    // to the next quote, 15.gif.
    for (size_t at = picker.find("href=\"#"); at != std::string::npos;
         at = picker.find("href=\"#", at + 1)) {
        size_t end = picker.find('"', at + 7);
        std::string name = picker.substr(at + 7, end - at - 7);
        // A QImage that could not be loaded has width 0, so a missing file and a damaged one both
        // fail here.
        EXPECT_TRUE(QImage(QString::fromStdString(p + "/face/img/" + name)).width() > 0) << name;
        ++faces;
    }
    EXPECT_GE(faces, 16);
    // A file the user changed is not replaced by a later start.
    QFile words(QString::fromStdString(p + "/ForbiddenWords.txt"));
    // The shared profile keeps this changed word list for the rest of the run.
    ASSERT_TRUE(words.open(QIODevice::WriteOnly | QIODevice::Truncate));
    words.write("mine\n");
    words.close();
    EXPECT_TRUE(SeedProfileAssets(p));
    EXPECT_EQ(ReadGbkFile(p + "/ForbiddenWords.txt"), "mine\n");
}

}  // namespace
