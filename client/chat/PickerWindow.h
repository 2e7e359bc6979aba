#pragma once

#include <QPointer>
#include <QWidget>

// The base of the face and background pickers: a borderless tool window that goes away when
// another window comes above it, as a menu would; a pick hides it, is handed on, and gives the
// focus back to the window that asked.
class PickerWindow : public QWidget {
public:
    explicit PickerWindow(QWidget* parent);

protected:
    void SetTargetWidget(QWidget* target) { target_ = target; }
    template <class F>
    void FinishPick(F&& handOn) {
        hide();
        handOn();
        if (target_) target_->setFocus();
    }
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QPointer<QWidget> target_;
    bool wasActive_ = false;
};
