#pragma once

#include <functional>

#include "client/chat/PickerWindow.h"

// The room background picker (dialog 195): nine picture buttons, each choosing one background
// bitmap. A click keeps the bitmap id, hides the picker, hands the id to the target and gives
// the target the focus. One picker serves every room.
class CBackgroundDlg : public PickerWindow {
    Q_OBJECT
public:
    // Button ids and the bitmap each one selects.
    struct Choice {
        int buttonId;
        int bitmapId;
    };
    static constexpr Choice kChoices[9] = {{1121, 168}, {1005, 188}, {1038, 189},
                                           {1002, 190}, {1118, 191}, {1116, 192},
                                           {1115, 193}, {1113, 194}, {1114, 196}};

    explicit CBackgroundDlg(QWidget* parent = nullptr);
    static CBackgroundDlg* Shared(QWidget* owner);

    void SetTarget(QWidget* target, std::function<void(int bitmapId)> onPick);
    int PickedBitmap() const { return picked_; }
    void Pick(int bitmapId);

private:
    int picked_ = 168;
    std::function<void(int)> onPick_;
};
