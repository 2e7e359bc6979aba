/*
 * Builds and lays out the film window of a chat and the small dialog that picks the bandwidth. The
 * film window holds no film logic: clicks and slider moves go out through the handlers given at
 * construction, and the owner sends back button states, pause text, slider range and position.
 * Only the scale button and the one-second slider timer work inside the window. Every change of
 * scale or size mode runs Layout again, which sets the fixed window size. The flag moving_ tells
 * slider moves made by the program from those of the user.
 */
#include "client/friends/FriendMovieDlg.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "uikit/TextFit.h"

#include "client/rooms/CinemaBroadcast.h"
#include "common/ErrorLog.h"

CFriendMovieDlg::CFriendMovieDlg(Handlers handlers, QWidget* owner)
    : QDialog(owner), handlers_(std::move(handlers)) {
    setObjectName(QStringLiteral("144"));
    setWindowTitle(QStringLiteral("视频"));
    setWindowFlags(Qt::Tool | Qt::WindowCloseButtonHint);
    picture_ = new CVideoWnd(this);
    picture_->setObjectName(QString::number(kPicture));
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(QString::number(kSlider));
    slider_->setRange(0, 0);
    // valueChanged fires for every change of value, also one made by the timer or by a new range.
    // Without the moving_ test each tick of the timer would seek the film.
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        if (!moving_ && handlers_.seek)
            Guarded("CFriendMovieDlg::OnHScroll", [&] { handlers_.seek(value); });
    });
    auto button = [this](int id, const char* text, const std::function<void()>& handler,
                         const char* where) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::number(id));
        // The handler is copied into the connection, so a later change of handlers_ would not
        // reach the button. An empty one makes the click do nothing.
        connect(b, &QPushButton::clicked, this, [handler, where] {
            if (handler) Guarded(where, handler);
        });
        return b;
    };
    start_ = button(kStart, "开始", handlers_.apply, "CFriendChatDlg::OnBnClickedButtonApply");
    file_ = button(kFile, "文件", handlers_.file, "CFriendChatDlg::OnBnClickedButtonFile");
    pause_ = button(kPause, "暂停", handlers_.pause, "CFriendChatDlg::OnBnClickedButtonPause");
    stop_ = button(kStop, "停止", handlers_.stop, "CFriendChatDlg::OnBnClickedButtonStop");
    sound_ = button(kSound, "声音", handlers_.sound, "CFriendChatDlg::OnBnClickedButtonAudio");
    // The first label fits the starting scale of 1.5: a click goes to 1, the next one back to 1.5.
    scaleButton_ = button(
        kScale, "还原", [this] { SetScale(scale_ == 1 ? 1.5 : 1); },
        "CFriendMovieDlg::OnBnClickedButtonScale");
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] {
        // The timer runs all the time and playing_ gates it, so the first step may come sooner
        // than a second after the start. At the end of the range the slider clamps the value and
        // stays there.
        if (playing_) SetSliderPosition(slider_->value() + 1);
    });
    timer_->start(1000);
    // Both calls use the widgets made above, so they have to come last.
    SetButtons(FilmButtons{});
    Layout();
}

void CFriendMovieDlg::SetButtons(const FilmButtons& b) {
    start_->setEnabled(b.start);
    file_->setEnabled(b.file);
    pause_->setEnabled(b.pause);
    stop_->setEnabled(b.stop);
    // Without the program's sound settings there is nothing to set.
    sound_->setEnabled(b.sound && handlers_.sound);
    scaleButton_->setEnabled(b.scale);
    slider_->setEnabled(b.slider);
}

void CFriendMovieDlg::SetScale(double scale) {
    scale_ = scale;
    // The label names what the next click does, not the present scale.
    scaleButton_->setText(scale_ == 1 ? QStringLiteral("放大") : QStringLiteral("还原"));
    Layout();
}

void CFriendMovieDlg::SetSizeMode(int mode) {
    sizeMode_ = mode == 1 ? 1 : 0;
    picture_->SetSizeMode(sizeMode_);
    Layout();
}

void CFriendMovieDlg::SetPauseText(bool running) {
    pause_->setText(running ? QStringLiteral("暂停") : QStringLiteral("播放"));
}

void CFriendMovieDlg::SetSliderRange(int seconds) {
    // A shorter range can clamp the value and fire valueChanged at once, inside setRange; the flag
    // keeps that from becoming a seek.
    moving_ = true;
    // A negative length counts as 0, which leaves the slider nowhere to move.
    slider_->setRange(0, std::max(0, seconds));
    moving_ = false;
}

void CFriendMovieDlg::SetSliderPosition(int seconds) {
    moving_ = true;
    slider_->setValue(seconds);
    moving_ = false;
}

int CFriendMovieDlg::SliderPosition() const { return slider_->value(); }

// W x scale + 30 wide, H x scale + 60 high under the caption; the picture at (10, 10), the
// slider under it and the six buttons centred in a row beneath.
void CFriendMovieDlg::Layout() {
    const QSize nominal = NominalVideoSize(sizeMode_);
    // For example, mode 1 (320 x 240) at scale 1.5 gives a picture of 480 x 360 and a window of at
    // least 510 x 420.
    const int w = int(nominal.width() * scale_), h = int(nominal.height() * scale_);
    picture_->setGeometry(10, 10, w, h);
    slider_->setGeometry(10, 10 + h + 2, w, 15);
    constexpr int kButtonW = 25, kButtonH = 22, kGap = 4;
    const std::vector<QWidget*> row = {start_, file_, pause_, stop_, sound_, scaleButton_};
    const int total = 6 * kButtonW + 5 * kGap;
    // The row starts as 6 x 25 + 5 x 4 = 170 pixels; under a picture 176 wide it begins at 10 + 6
    // / 2 = 13.
    int x = 10 + (w - total) / 2;
    for (QWidget* b : row) {
        b->setGeometry(x, 10 + h + 20, kButtonW, kButtonH);
        x += kButtonW + kGap;
    }
    // 25 pixels hold no label in the desktop's CJK font: the row grows about its centre, and a
    // row wider than the picture widens the window rather than leave it.
    TextFit::FitRow(row, TextFit::Anchor::Centre);
    // A row that grew past the left margin pushes everything right. With its first button at -5
    // the shift is 15: the row then starts at 10 and the picture at 25.
    const int shift = std::max(0, 10 - row.front()->x());
    for (QWidget* b : row) b->move(b->x() + shift, b->y());
    picture_->move(10 + shift, 10);
    slider_->move(10 + shift, slider_->y());
    // right() is the last pixel inside the button, so + 1 gives its edge and + 10 the margin. The
    // wider of picture and row decides the width.
    setFixedSize(std::max(w + 30 + 2 * shift, row.back()->geometry().right() + 1 + 10), h + 60);
}

void CFriendMovieDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Qt also sends show and hide events when a window is minimised and restored, so the handler
    // can be called many times.
    if (handlers_.shown) handlers_.shown(true);
}

void CFriendMovieDlg::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (handlers_.shown) handlers_.shown(false);
}

// ---------------------------------------------------------------- bandwidth

CBroadBandDlg::CBroadBandDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("200"));
    setWindowTitle(QStringLiteral("带宽设置"));
    auto* layout = new QVBoxLayout(this);
    narrow_ = new QRadioButton(QStringLiteral("窄带视频"), this);
    narrow_->setObjectName(QString::number(kNarrow));
    broad_ = new QRadioButton(QStringLiteral("宽带视频"), this);
    broad_->setObjectName(QString::number(kBroad));
    // Radio buttons with the same parent exclude each other, so with this one preset exactly one
    // is checked at any time.
    narrow_->setChecked(true);
    layout->addWidget(narrow_);
    layout->addWidget(broad_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Answers the same way after a cancel, so the caller has to look at the dialog's result first.
int CBroadBandDlg::SizeMode() const { return broad_->isChecked() ? 1 : 0; }
