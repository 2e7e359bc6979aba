/*
 * Checks the compact HTML that the chat editor produces from plain text, pasted HTML and formatted
 * runs, and the signals it emits for the Enter keys. One result is also passed through
 * SanitizeChatHtml, tying the sender's output to what receivers accept.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTextCursor>

#include "client/chat/ChatSanitizer.h"
#include "client/chat/HtmlEdCtrl.h"

namespace {

// ---- editor

TEST(HtmlEdCtrl, CompactBodyHtml) {
    CHtmlEdCtrl ed;
    ed.setPlainText("a <b> & c");
    EXPECT_EQ(ed.BodyHtml(), "a &lt;b&gt; &amp; c");

    ed.setPlainText("line1\nline2");
    EXPECT_EQ(ed.BodyHtml(), "line1<br>line2");

    ed.clear();
    ed.PasteHtml("x<img src=\"/p/face/img/3.gif\">y");
    EXPECT_EQ(ed.BodyHtml(), "x<img src=\"/p/face/img/3.gif\">y");

    ed.ClearDocument();
    EXPECT_EQ(ed.BodyHtml(), "");
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    ed.textCursor().insertText("B", bold);
    // The explicit default format ends the bold run; text inserted without one would take over the
    // format at the cursor.
    ed.textCursor().insertText("n", QTextCharFormat());
    EXPECT_EQ(ed.BodyHtml(), "<b>B</b>n");

    ed.ClearDocument();
    QTextCharFormat font;
    font.setFontFamilies({QStringLiteral("宋体")});
    // A fractional point size still has to map to a whole HTML font size, here 5.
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
    // sendEvent delivers the key before it returns, so the spies can be read without running an
    // event loop.
    QApplication::sendEvent(&ed, &enter);
    QKeyEvent ctrlEnter(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
    QApplication::sendEvent(&ed, &ctrlEnter);
    // The keypad key has its own key code and carries KeypadModifier, so sending must not depend
    // on an empty modifier set.
    QKeyEvent keypad(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
    QApplication::sendEvent(&ed, &keypad);
    EXPECT_EQ(send.count(), 2);
    EXPECT_EQ(next.count(), 1);
    EXPECT_EQ(ed.toPlainText(), "abc");  // the keys themselves are swallowed
}

}  // namespace
