/*
 * Shows the progress of one transfer and reports its outcome to the friend. A timer polls the job
 * for its percentage, while cancelling and completing both end in Finish, which stops timer and
 * job, sends the answer and hides the window. answered_ keeps that answer to a single one, however
 * often the window is closed.
 */
#include "client/friends/FriendTransFileProgDlg.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "client/friends/FriendFiles.h"
#include "client/transfer/TransFile.h"
#include "common/ErrorLog.h"
#include "protocol/ServerMsg.h"

CFriendTransFileProgDlg::CFriendTransFileProgDlg(std::shared_ptr<CTransFile> job, SendOffer send,
                                                 QWidget* chat)
    : QDialog(chat), job_(std::move(job)), send_(std::move(send)) {
    setObjectName(QStringLiteral("154"));
    const QString name = QString::fromStdString(job_->FileName());
    // The file in the title tells two transfers of one chat apart.
    setWindowTitle(QStringLiteral("文件传输 - ") + name);
    text_ = new QLabel(QStringLiteral("正在传输") + name, this);
    text_->setObjectName(QString::number(kText));
    // Keeps a file name that contains markup characters from being rendered as rich text.
    text_->setTextFormat(Qt::PlainText);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QString::number(kBar));
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    percent_ = new QLabel(QStringLiteral("0%"), this);
    percent_->setObjectName(QString::number(kPercent));
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QString::number(kCancel));
    // Otherwise Enter in the dialog would press this button and cancel the transfer.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this,
            [this] { Guarded("CFriendTransFileProgDlg::OnCancel", [&] { OnCancel(); }); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(bar_);
    layout->addWidget(percent_);
    layout->addWidget(cancel, 0, Qt::AlignRight);
    resize(320, 120);

    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this,
            [this] { Guarded("CFriendTransFileProgDlg::OnTimer", [&] { OnTimer(); }); });
    timer_->start(kTimerMs);
}

CFriendTransFileProgDlg::~CFriendTransFileProgDlg() = default;

// The label rounds and the bar cuts off: 42.567 gives "42.57%" and 42, so the bar reaches 100 only
// when the percentage does.
void CFriendTransFileProgDlg::OnTimer() {
    const float p = FriendFiles::Percent(*job_);
    percent_->setText(QString::asprintf("%0.2f%s", static_cast<double>(p), "%"));
    bar_->setValue(static_cast<int>(std::trunc(p)));
}

// A second call still stops the job and hides the window but sends nothing.
void CFriendTransFileProgDlg::Finish(uint16_t code) {
    timer_->stop();
    job_->StopTrans(true);
    // Answered once: the chat's check closes a window the user already closed again.
    if (!answered_) {
        answered_ = true;
        FriendOffer offer;
        offer.fileId = job_->FileId();
        offer.fileName = OfferName(job_->FileName());
        offer.fileSize = job_->Size();
        // Held in a local because the callback takes a span, which does not own the bytes.
        const auto payload = offer.Packed();
        if (send_) send_(code, payload);
    }
    hide();
}

void CFriendTransFileProgDlg::OnCancel() { Finish(MSG_FILE_REFUSED); }

void CFriendTransFileProgDlg::OnOK() { Finish(MSG_FILE_FINISHED); }

// Does not call QDialog::reject, so Escape takes the same path as the cancel button and the friend
// is told.
void CFriendTransFileProgDlg::reject() {
    Guarded("CFriendTransFileProgDlg::OnCancel", [&] { OnCancel(); });
}

void CFriendTransFileProgDlg::accept() {}
