/*
 * Shows a small browser window of faces and passes the clicked one to whoever asked last. A caller
 * gets the window from Shared, names itself with SetTarget and shows it with ShowPickerAtCursor. A
 * click arrives as a navigation, from which OnBeforeNavigate2 takes the file name.
 */
#include "client/chat/FacePickerDlg.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "client/chat/WebBrowse.h"
#include "client/platform/Profile.h"

void ShowPickerAtCursor(QWidget* picker) {
    QPoint p = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(p);
    // The cursor may lie on no screen, for example in a gap between monitors.
    if (!screen) screen = QGuiApplication::primaryScreen();
    QSize size = picker->size();
    if (screen) {
        QRect area = screen->geometry();
        if (p.x() + size.width() > area.right()) p.setX(area.right() - size.width());
        if (p.y() + size.height() > area.bottom()) p.setY(area.bottom() - size.height());
        // Applied last, so a picker larger than the screen keeps its top left corner visible.
        p.setX(std::max(p.x(), area.left()));
        p.setY(std::max(p.y(), area.top()));
    }
    picker->move(p);
    picker->show();
    picker->raise();
    picker->activateWindow();
}

CFacePickerDlg::CFacePickerDlg(QWidget* parent) : PickerWindow(parent) {
    setWindowTitle(QStringLiteral("表情"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    browser_ = new CWebBrowse(this);
    browser_->setObjectName(QStringLiteral("1097"));
    browser_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    browser_->SetBeforeNavigate2([this](const QString& url) { OnBeforeNavigate2(url); });
    layout->addWidget(browser_);
    resize(300, 150);
    Reload();
}

CFacePickerDlg* CFacePickerDlg::Shared(QWidget* owner) {
    // The QPointer becomes null when the owning window deletes the picker, so the next call makes
    // a new one.
    static QPointer<CFacePickerDlg> picker;
    if (!picker) picker = new CFacePickerDlg(owner ? owner->window() : nullptr);
    return picker;
}

void CFacePickerDlg::Reload() {
    browser_->Navigate(QString::fromStdString(AppConfig::Instance().ProfilePath("face/face1.htm")));
}

void CFacePickerDlg::SetTarget(QWidget* target, std::function<void(const QString&)> onPick) {
    SetTargetWidget(target);
    onPick_ = std::move(onPick);
}

void CFacePickerDlg::OnBeforeNavigate2(const QString& url) {
    int hash = url.indexOf(QLatin1Char('#'));
    // A link without '#' is not a pick.
    if (hash < 0) return;
    picked_ = url.mid(hash + 1);
    FinishPick([this] {
        if (onPick_) onPick_(picked_);
    });
}
