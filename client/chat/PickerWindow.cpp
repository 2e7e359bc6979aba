#include "client/chat/PickerWindow.h"

#include <QEvent>

CPickerWindow::CPickerWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {}

void CPickerWindow::showEvent(QShowEvent* event) {
    wasActive_ = false;
    QWidget::showEvent(event);
}

void CPickerWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow())
            wasActive_ = true;
        else if (wasActive_)
            hide();
    }
    QWidget::changeEvent(event);
}
