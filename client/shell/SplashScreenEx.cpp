/*
 * Paints a small card with one line of text and fades it in and out by animating windowOpacity.
 * Show centres the window on the primary screen and starts the fade-in; Hide fades it out and then
 * schedules the object's deletion, so it must not be used after that. Where CanFade is false both
 * act at once, without an animation.
 */
#include "client/shell/SplashScreenEx.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>

namespace {
constexpr int kWidth = 400, kHeight = 300;
// Where the text goes, as on the old bitmap.
const QRect kTextRect(100, 100, 290, 180);

// Fading needs a platform that blends windows; elsewhere the window is simply shown or hidden.
bool CanFade() { return QGuiApplication::platformName() != QLatin1String("offscreen"); }
}  // namespace

CSplashScreenEx::CSplashScreenEx(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("SplashScreenExClass"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(kWidth, kHeight);
}

void CSplashScreenEx::SetText(const QString& text) {
    text_ = text;
    update();
}

void CSplashScreenEx::Show() {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    if (!CanFade()) {
        show();
        return;
    }
    // The opacity is 0 before show, or the window would flash up at full strength before the fade
    // begins.
    setWindowOpacity(0.0);
    show();
    fade_ = new QPropertyAnimation(this, "windowOpacity", this);
    fade_->setDuration(500);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    fade_->start();
}

void CSplashScreenEx::Hide() {
    // A fade-in still running would write windowOpacity against the fade-out, so it is stopped
    // first.
    if (fade_) fade_->stop();
    if (!CanFade()) {
        hide();
        deleteLater();
        return;
    }
    auto* out = new QPropertyAnimation(this, "windowOpacity", this);
    out->setDuration(200);
    // Starts from the present opacity: hidden 250 ms into the 500 ms fade-in, it goes from about
    // 0.5 to 0 without a jump.
    out->setStartValue(windowOpacity());
    out->setEndValue(0.0);
    connect(out, &QPropertyAnimation::finished, this, [this] {
        hide();
        deleteLater();
    });
    out->start();
}

void CSplashScreenEx::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A drop shadow, then the card.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    // The shadow and the card are both 394 x 294, the shadow 6 pixels further right and down.
    p.drawRoundedRect(rect().adjusted(6, 6, 0, 0), 14, 14);
    QLinearGradient g(0, 0, 0, kHeight);
    g.setColorAt(0, QColor(0x9a, 0x1f, 0x1f));
    g.setColorAt(1, QColor(0x2a, 0x0a, 0x0a));
    p.setBrush(g);
    p.drawRoundedRect(rect().adjusted(0, 0, -6, -6), 14, 14);
    p.setPen(QColor(0xf0, 0xd0, 0x80));
    QFont big(QStringLiteral("宋体"));
    big.setPointSize(28);
    big.setBold(true);
    p.setFont(big);
    p.drawText(QRect(0, 30, kWidth - 6, 60), Qt::AlignCenter, QStringLiteral("Tolvane"));
    QFont font(QStringLiteral("宋体"));
    font.setPointSize(10);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(kTextRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text_);
}
