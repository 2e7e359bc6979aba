#pragma once

#include <QString>
#include <functional>

#include "client/chat/PickerWindow.h"

class CWebBrowse;

// Shows `picker` at the cursor, moved left and up so that it stays on the screen.
void ShowPickerAtCursor(QWidget* picker);

// The face picker (dialog 186): a borderless window with browser 1097 showing face/face1.htm. A
// click on a link "#<file>" keeps <file>, hides the picker, hands the file to the target and
// gives the target the focus. One picker serves every room and chat window.
class CFacePickerDlg : public PickerWindow {
    Q_OBJECT
public:
    explicit CFacePickerDlg(QWidget* parent = nullptr);

    // The shared picker, made on first use as a window of `owner`'s top-level window.
    static CFacePickerDlg* Shared(QWidget* owner);

    // Who gets the next pick (message 32968 of the old window).
    void SetTarget(QWidget* target, std::function<void(const QString& face)> onPick);
    const QString& PickedFace() const { return picked_; }
    CWebBrowse* Browser() const { return browser_; }
    // Loads face/face1.htm of the program folder again.
    void Reload();
    // A link of the picker page was clicked.
    void OnBeforeNavigate2(const QString& url);

private:
    CWebBrowse* browser_ = nullptr;
    QString picked_;
    std::function<void(const QString&)> onPick_;
};
