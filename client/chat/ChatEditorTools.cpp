/*
 * Implements the editor tools shared by chat windows. The picker functions fetch the one shared
 * picker, point it at the new target and show it at the cursor; the pick arrives later through a
 * callback. The other functions act at once on the editor or window they are given.
 */
#include "client/chat/ChatEditorTools.h"

#include <QFontDialog>
#include <QPixmap>
#include <QPointer>
#include <QTextCharFormat>

#include "client/chat/BackgroundDlg.h"
#include "client/chat/ChatAssets.h"
#include "client/chat/ChatPage.h"
#include "client/chat/FacePickerDlg.h"
#include "client/chat/HtmlEdCtrl.h"
#include "client/platform/MessageBox.h"
#include "common/ErrorLog.h"

void InsertFace(CHtmlEdCtrl* editor, const QString& faceFile) {
    editor->PasteHtml(QStringLiteral("<img src=\"") + QString::fromStdString(FaceImageFolder()) +
                      faceFile.toHtmlEscaped() + QStringLiteral("\">"));
}

void ChooseEditorFont(CHtmlEdCtrl* editor, QWidget* parent) {
    bool ok = false;
    QFont font = QFontDialog::getFont(&ok, editor->currentFont(), parent, QStringLiteral("字体"));
    if (!ok) return;
    QTextCharFormat f;
    f.setFont(font);
    editor->mergeCurrentCharFormat(f);
    editor->setFocus();
}

// where is captured as a bare pointer and used only when a face is picked, so it must outlive this
// call; a string literal does.
void ShowFacePickerFor(QWidget* owner, CHtmlEdCtrl* editor, const char* where,
                       std::function<void(const QString&)> onPick) {
    CFacePickerDlg* picker = CFacePickerDlg::Shared(owner);
    // The shared picker can outlast this owner. The QPointer turns null when the owner is
    // destroyed, and a later pick is then dropped instead of reaching a dead window.
    QPointer<QWidget> alive(owner);
    picker->SetTarget(editor, [alive, where, onPick = std::move(onPick)](const QString& face) {
        if (alive) Guarded(where, [&] { onPick(face); });
    });
    ShowPickerAtCursor(picker);
}

void ShowBackgroundPickerFor(QWidget* owner, QWidget* target, const char* where,
                             std::function<void(int)> onPick) {
    CBackgroundDlg* picker = CBackgroundDlg::Shared(owner);
    QPointer<QWidget> alive(owner);
    picker->SetTarget(target, [alive, where, onPick = std::move(onPick)](int id) {
        if (alive) Guarded(where, [&] { onPick(id); });
    });
    ShowPickerAtCursor(picker);
}

bool TileBackground(QWidget* window, int bitmapId) {
    QPixmap tile(QString::fromStdString(BackgroundBitmapPath(bitmapId)));
    // Leaving before the palette is touched keeps the previous background when the picture cannot
    // be loaded.
    if (tile.isNull()) return false;
    QPalette pal = window->palette();
    pal.setBrush(QPalette::Window, QBrush(tile));
    window->setPalette(pal);
    // Without this a child widget would not paint its palette's window brush, and the tile would
    // stay invisible.
    window->setAutoFillBackground(true);
    window->update();
    return true;
}

void ShowNotConnectedBox(QWidget* parent) {
    ShowMessageBox(parent, QStringLiteral("您处于离线状态，不能发送消息！"), QMessageBox::Ok,
                   QMessageBox::Information, QStringLiteral("未连接"));
}

std::optional<std::string> BodyToSend(CHtmlEdCtrl* editor, QWidget* parent) {
    QString body = QString::fromStdString(editor->BodyHtml()).trimmed();
    if (!body.isEmpty()) return body.toStdString();
    ShowMessageBox(parent, QStringLiteral("不能发送空信息！"), QMessageBox::Ok,
                   QMessageBox::Information, QStringLiteral("错误"));
    return std::nullopt;
}
