#pragma once

#include <QMessageBox>
#include <QString>

// The message boxes of the client: "Tolvane" as title unless one is given (the old boxes showed
// the program's name), the Chinese button texts of the old desktop, modal over `parent`.
// Returns the button pressed (Escape or closing the box gives Cancel, No or Ok, the box's way).
// The text is shown as it is: texts from the server or from peers may look like HTML, so rich
// text only when a caller asks for it with its own text.
QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const QString& text,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                           QMessageBox::Icon icon = QMessageBox::Information,
                                           const QString& title = QString(),
                                           Qt::TextFormat format = Qt::PlainText);

// The Chinese text of a standard button ("确定", "取消", "是", "否", ...), empty when none.
QString StandardButtonText(QMessageBox::StandardButton button);
