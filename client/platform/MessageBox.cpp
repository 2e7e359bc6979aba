/*
 * Shows a modal message box with Chinese button labels and reports which button ended it.
 * ShowMessageBox builds the box, asks StandardButtonText for the label of each button, and then
 * blocks in exec until the user answers.
 */
#include "client/platform/MessageBox.h"

#include <QAbstractButton>

QString StandardButtonText(QMessageBox::StandardButton button) {
    switch (button) {
        case QMessageBox::Ok:
            return QStringLiteral("确定");
        case QMessageBox::Cancel:
            return QStringLiteral("取消");
        case QMessageBox::Yes:
            return QStringLiteral("是");
        case QMessageBox::No:
            return QStringLiteral("否");
        case QMessageBox::Abort:
            return QStringLiteral("中止");
        case QMessageBox::Retry:
            return QStringLiteral("重试");
        case QMessageBox::Ignore:
            return QStringLiteral("忽略");
        // Buttons without a translation give an empty string, which makes ShowMessageBox keep Qt's
        // own label.
        default:
            return QString();
    }
}

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const QString& text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::Icon icon, const QString& title,
                                           Qt::TextFormat format) {
    QString caption = title.isEmpty() ? QStringLiteral("Tolvane") : title;
    QMessageBox box(icon, caption, QString(), buttons, parent);
    // Before the text: with Qt's automatic format a text is judged as it is set.
    box.setTextFormat(format);
    box.setText(text);
    for (QAbstractButton* b : box.buttons()) {
        QString zh = StandardButtonText(box.standardButton(b));
        if (!zh.isEmpty()) b->setText(zh);
    }
    // Runs a nested event loop, so timers and other events are still handled while the caller
    // waits.
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    // clickedButton is null when the box ended without a button.
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}
