/*
 * Hides a frameless tool window once it loses activation.
 */
#include "client/chat/PickerWindow.h"

#include <QEvent>

PickerWindow::PickerWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {}

void PickerWindow::showEvent(QShowEvent* event) {
    // Each showing starts over, so a deactivation before the window has been active does not hide
    // it.
    wasActive_ = false;
    QWidget::showEvent(event);
}

void PickerWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow())
            wasActive_ = true;
        else if (wasActive_)
            hide();
    }
    QWidget::changeEvent(event);
}
