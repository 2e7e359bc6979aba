#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

class CTransFile;
class QLabel;
class QProgressBar;
class QTimer;

// The progress of one friend transfer (dialog 154 "文件传输"), a child of its chat window. It
// shows the job's percentage every second; 取消 (or Escape) stops the job and tells the friend
// with 1217, OK (called by the chat's check when the job completed) with 1218. Either hides the
// window; the chat destroys it.
class CFriendTransFileProgDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kText = 1017, kBar = 1063, kPercent = 1064, kCancel = 2;
    static constexpr int kTimerMs = 1000;

    // `send` sends a server message to the chat's friend with the offer rebuilt from the job.
    using SendOffer = std::function<void(uint16_t code, std::span<const uint8_t> offer)>;
    CFriendTransFileProgDlg(std::shared_ptr<CTransFile> job, SendOffer send, QWidget* chat);
    ~CFriendTransFileProgDlg() override;

    const std::shared_ptr<CTransFile>& Job() const { return job_; }
    // Once the window has been closed with either answer.
    bool Answered() const { return answered_; }

    void OnTimer();
    void OnCancel();
    void OnOK();

protected:
    void reject() override;  // Escape and the close box
    void accept() override;  // Enter does not finish a transfer

private:
    void Finish(uint16_t code);

    std::shared_ptr<CTransFile> job_;
    SendOffer send_;
    QLabel* text_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
    QTimer* timer_ = nullptr;
    bool answered_ = false;
};
