/*
 * Builds a three-by-three grid of picture buttons and routes each click through Pick, which stores
 * the bitmap id before FinishPick gets the callback that SetTarget last installed.
 */
#include "client/chat/BackgroundDlg.h"

#include <QEvent>
#include <QGridLayout>
#include <QPixmap>
#include <QPushButton>

#include "client/chat/ChatAssets.h"

CBackgroundDlg::CBackgroundDlg(QWidget* parent) : PickerWindow(parent) {
    setWindowTitle(QStringLiteral("背景"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setSpacing(2);
    for (int k = 0; k < 9; ++k) {
        const Choice c = kChoices[k];
        auto* b = new QPushButton(this);
        b->setObjectName(QString::number(c.buttonId));
        b->setFixedSize(40, 40);
        b->setIconSize(QSize(34, 34));
        b->setIcon(QPixmap(QString::fromStdString(BackgroundBitmapPath(c.bitmapId))));
        b->setToolTip(QString::number(c.bitmapId));
        // c is captured by value because it ends with each turn of the loop.
        connect(b, &QPushButton::clicked, this, [this, c] { Pick(c.bitmapId); });
        grid->addWidget(b, k / 3, k % 3);
    }
    adjustSize();
}

CBackgroundDlg* CBackgroundDlg::Shared(QWidget* owner) {
    static QPointer<CBackgroundDlg> picker;
    // The picker may be destroyed along with its parent window; the QPointer then reads null and
    // the next call builds a new one.
    if (!picker) picker = new CBackgroundDlg(owner ? owner->window() : nullptr);
    return picker;
}

void CBackgroundDlg::SetTarget(QWidget* target, std::function<void(int)> onPick) {
    SetTargetWidget(target);
    onPick_ = std::move(onPick);
}

void CBackgroundDlg::Pick(int bitmapId) {
    picked_ = bitmapId;
    FinishPick([this] {
        if (onPick_) onPick_(picked_);
    });
}
