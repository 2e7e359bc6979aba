// The client's message boxes show outside texts as they are, never as rich text.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <optional>

#include "client/platform/MessageBox.h"

namespace {

struct Seen {
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    QString buttonText;
};

// Opens the box, reads its text label from inside the modal loop and presses OK.
Seen Show(const QString& text, std::optional<Qt::TextFormat> format) {
    Seen seen;
    QTimer::singleShot(20, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        seen.format = label->textFormat();
        seen.text = label->text();
        seen.buttonText = box->button(QMessageBox::Ok)->text();
        box->button(QMessageBox::Ok)->click();
    });
    if (format)
        ShowMessageBox(nullptr, text, QMessageBox::Ok, QMessageBox::Information, QString(),
                       *format);
    else
        ShowMessageBox(nullptr, text);
    return seen;
}

}  // namespace

TEST(MessageBox, OutsideTextIsPlainUnlessRichTextIsAsked) {
    // A refusal text from the server that Qt's automatic format would take for HTML.
    const QString hostile = QStringLiteral("<b>密码错误！</b><img src='x'>");
    Seen plain = Show(hostile, std::nullopt);
    EXPECT_EQ(plain.format, Qt::PlainText);
    EXPECT_EQ(plain.text, hostile);
    EXPECT_EQ(plain.buttonText, QStringLiteral("确定"));

    Seen rich = Show(QStringLiteral("<b>关于</b>"), Qt::RichText);
    EXPECT_EQ(rich.format, Qt::RichText);
}
