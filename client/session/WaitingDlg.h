#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "client/session/SysInfoSocketClient.h"

class QLabel;
class QTimer;

// The waiting window (dialog 133 "等待..."): sends the request of the awaited code, shows what it
// waits for and ends when the receiving thread marks the reply wait done, when the time runs
// out, or, for the UDP registration, when it gives up and marks the client UDP blocked.
// exec() returns IDOK or IDCANCEL.
class CWaitingDlg : public QDialog {
    Q_OBJECT
public:
    CWaitingDlg(CSysInfoSocketClient& session, int awaitedCode, QWidget* parent = nullptr,
                std::function<bool()> request = {});

    // The text shown while waiting for `code` (UTF-8); empty for a code without one.
    static QString WaitText(int code);

    int Ticks() const { return ticks_; }

public slots:
    // Closing by the user asks whether to quit the program.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Open();
    void OnTimer();
    void Finish(int result);

    CSysInfoSocketClient& session_;
    const int code_;
    std::function<bool()> request_;
    WaitLimits limits_;
    QLabel* text_;
    QTimer* timer_;
    int ticks_ = 0;
    bool opened_ = false;
};
