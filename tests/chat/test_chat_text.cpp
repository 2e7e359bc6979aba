#include <gtest/gtest.h>

#include <string>

#include "client/chat/ChatPage.h"
#include "client/chat/ChatSanitizer.h"
#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "tests/chat/ChatTestKit.h"

namespace {

// ---- sanitizer

struct SanitizeCase {
    const char* input;
    const char* expected;
};

TEST(ChatSanitizer, KeepsTheAllowListAndDefusesTheRest) {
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
        EXPECT_EQ(SanitizeChatHtml(once), once) << s;
    }
}

TEST(ChatSanitizer, EscapesNames) {
    EXPECT_EQ(EscapeHtml("<b>\"x\"&'"), "&lt;b&gt;&quot;x&quot;&amp;&#39;");
}

// ---- image references, cut, forbidden words

TEST(ChatText, LocalImageRefsPointIntoTheProgramFolder) {
    const std::string f = "/p/face/img/";
    EXPECT_EQ(LocalImageRefs("hi :)", "/p"), "hi <img src=\"" + f + "15.gif\">");
    EXPECT_EQ(LocalImageRefs("：）:(：（", "/p"), "<img src=\"" + f + "15.gif\"><img src=\"" + f +
                                                      "16.gif\"><img src=\"" + f + "16.gif\">");
    EXPECT_EQ(LocalImageRefs("<img src=\"#face/img/3.gif\">", "/p/"),
              "<img src=\"" + f + "3.gif\">");
    EXPECT_EQ(LocalImageRefs("<img src=\"#flower/img/天使.jpg\">", "/p"),
              "<img src=\"/p/flower/img/天使.jpg\">");
}

TEST(ChatText, PortableImageRefsCutTheFolderAway) {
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
    ASSERT_EQ(zhong.size(), 2u);
    EXPECT_EQ(CutGbk(std::string(198, 'a') + zhong + "b", 200), std::string(198, 'a') + zhong);
    EXPECT_EQ(CutGbk(std::string(199, 'a') + zhong, 200), std::string(199, 'a'));
}

TEST(ChatText, ForbiddenWordsAreFoundAnywhereInTheHtml) {
    ForbiddenWords words;
    words.SetWords({"坏词", "bad"});
    EXPECT_TRUE(words.Contains("前面坏词后面"));
    EXPECT_TRUE(words.Contains("<font face=\"bad\">x</font>"));
    EXPECT_FALSE(words.Contains("好词 good"));
    // The shipped table is seeded into the profile and read from there.
    TestProfile();
    EXPECT_GT(ForbiddenWords::Shared().Size(), 10u);
    EXPECT_TRUE(ForbiddenWords::Shared().Contains("你这个王八蛋"));
}

}  // namespace
