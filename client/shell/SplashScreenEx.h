#pragma once

#include <QString>
#include <QWidget>

class QPropertyAnimation;

// The start-up splash: an always-on-top tool window owned by the main window, centred on the
// screen, fading in (500 ms) and out (200 ms, then destroyed), with one line of text.
class CSplashScreenEx : public QWidget {
    Q_OBJECT
public:
    explicit CSplashScreenEx(QWidget* owner);

    void SetText(const QString& text);
    QString Text() const { return text_; }
    void Show();
    // Fades out; the window deletes itself afterwards.
    void Hide();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QPropertyAnimation* fade_ = nullptr;
};
