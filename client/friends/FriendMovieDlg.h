#pragma once

#include <QDialog>
#include <functional>

#include "client/friends/FriendMovieLogic.h"

class CVideoWnd;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;

// The film window of a chat (dialog 144 "视频"): the film picture 1003, the slider 1004 and the
// buttons 开始 1015, 文件 1002, 暂停 1008, 停止 1009, 声音 1023 and 放大 1067. It keeps its
// layout, the picture's scale and the slider's one-second timer; every other button goes to
// the chat window through the handlers.
class CFriendMovieDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPicture = 1003, kSlider = 1004, kStart = 1015, kFile = 1002,
                         kPause = 1008, kStop = 1009, kSound = 1023, kScale = 1067;

    struct Handlers {
        std::function<void()> apply, file, pause, stop, sound;
        std::function<void(int seconds)> seek;
        // The window was shown or hidden.
        std::function<void(bool visible)> shown;
    };

    CFriendMovieDlg(Handlers handlers, QWidget* owner);

    CVideoWnd* Picture() const { return picture_; }
    void SetButtons(const FilmButtons& buttons);
    // 1 ("放大" shown) or 1.5 ("还原" shown); the window takes the size of the scaled picture.
    void SetScale(double scale);
    double Scale() const { return scale_; }
    void SetSizeMode(int mode);
    // 暂停 while the film runs, 播放 otherwise.
    void SetPauseText(bool running);
    void SetSliderRange(int seconds);
    void SetSliderPosition(int seconds);
    int SliderPosition() const;
    // While the film runs the timer moves the slider one step a second.
    void SetPlaying(bool playing) { playing_ = playing; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void Layout();

    Handlers handlers_;
    CVideoWnd* picture_ = nullptr;
    QSlider* slider_ = nullptr;
    QPushButton *start_ = nullptr, *file_ = nullptr, *pause_ = nullptr, *stop_ = nullptr,
                *sound_ = nullptr, *scaleButton_ = nullptr;
    QTimer* timer_ = nullptr;
    double scale_ = 1.5;
    int sizeMode_ = 0;
    bool playing_ = false;
    bool moving_ = false;  // the slider is moved by the program, not by the user
};

// The bandwidth choice before a film is offered (dialog 200 "带宽设置"): 窄带视频 (1128, mode 0,
// preselected) or 宽带视频 (1129, mode 1).
class CBroadBandDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kNarrow = 1128, kBroad = 1129;
    explicit CBroadBandDlg(QWidget* parent);
    // The mode of the radios (what OK takes).
    int SizeMode() const;

private:
    QRadioButton *narrow_ = nullptr, *broad_ = nullptr;
};
