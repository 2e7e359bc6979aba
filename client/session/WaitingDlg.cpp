/*
 * Blocks the caller in a modal dialog until an awaited server reply arrives, fails or times out.
 * WaitServerReply resets the shared reply state and runs the dialog; Open sends the request after
 * the window is shown, and OnTimer then polls that state and turns it into IDOK or IDCANCEL. All
 * waiting limits are counted in timer ticks.
 */
#include "client/session/WaitingDlg.h"

#include <QCloseEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "client/platform/MessageBox.h"
#include "common/ErrorLog.h"

namespace {
// Limits scale with this interval: 500 ticks are nominally five seconds.
constexpr int kTimerMs = 10;
}

CWaitingDlg::CWaitingDlg(CSysInfoSocketClient& session, int awaitedCode, QWidget* parent,
                         std::function<bool()> request)
    : QDialog(parent),
      session_(session),
      code_(awaitedCode),
      request_(std::move(request)),
      limits_(session.GetWaitLimits()) {
    setObjectName("133");
    setWindowTitle(QStringLiteral("等待..."));
    setModal(true);
    text_ = new QLabel(this);
    text_->setObjectName("1017");
    text_->setAlignment(Qt::AlignCenter);
    text_->setMinimumWidth(240);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    timer_ = new QTimer(this);
    timer_->setInterval(kTimerMs);
    connect(timer_, &QTimer::timeout, this, [this] {
        Guarded("CWaitingDlg::OnTimer", [&] { OnTimer(); });
    });
}

QString CWaitingDlg::WaitText(int code) {
    switch (code) {
        case MSG_REGISTER: return QStringLiteral("正在注册，请稍候...");
        case MSG_LOGIN: return QStringLiteral("正在登录，请稍候...");
        case MSG_UDP_CONFIRMED: return QStringLiteral("正在连接服务器，请稍候...");
        case MSG_ROOM_LIST: return QStringLiteral("正在下载电影院列表，请稍候...");
        case MSG_ENTER_ROOM: return QStringLiteral("正在下载电影院信息，请稍候...");
        case MSG_ROOM_USERS: return QStringLiteral("正在下载用户列表，请稍候...");
        case MSG_ROOM_CATALOG: return QStringLiteral("正在下载电影院目录，请稍候...");
        case MSG_FRIEND_LIST: return QStringLiteral("正在下载好友列表，请稍候...");
    }
    return {};
}

void CWaitingDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once, for instance after being hidden; the request must go
    // out only the first time.
    if (opened_) return;
    opened_ = true;
    // After the window is up: a request may ask something of the user first (room password).
    QTimer::singleShot(0, this, [this] { Guarded("CWaitingDlg::OnInitDialog", [&] { Open(); }); });
}

void CWaitingDlg::Open() {
    bool sent = true;
    if (request_)
        sent = request_();
    else
        session_.SendRequestFor(code_);
    // A failed send is entered as a failed reply, so the next tick closes the dialog by the same
    // path as a refusal from the server.
    if (!sent) session_.Tables().reply.Finish(code_, false);
    text_->setText(WaitText(code_));
    ticks_ = 0;
    timer_->start();
}

// Calls done directly and not reject, which would ask the user about quitting.
void CWaitingDlg::Finish(int result) {
    timer_->stop();
    done(result);
}

void CWaitingDlg::OnTimer() {
    ReplyWait& reply = session_.Tables().reply;
    // Tested before the limits, so a reply that arrives just before the last tick still counts.
    if (reply.done) {
        ticks_ = 0;
        Finish(reply.success ? IDOK : IDCANCEL);
        return;
    }
    ++ticks_;
    if (ticks_ >= limits_.timeoutTicks) {
        // The message box runs its own event loop; a running timer would keep ticking there and
        // open further boxes.
        timer_->stop();
        ShowMessageBox(this, QStringLiteral("服务器忙,请重新登录!"), QMessageBox::Ok,
                       QMessageBox::Information, QStringLiteral("信息"));
        if (IMainWindowSink* main = session_.Hosts().main) main->OnCommand(ID_RELOGIN);
        Finish(IDCANCEL);
        return;
    }
    // With a resend interval of 100 ticks and a give-up limit of 450, the limit is noticed at tick
    // 500, the next multiple. Giving up reports IDOK with udpBlocked set, so the caller carries
    // on.
    if (code_ == MSG_UDP_CONFIRMED && ticks_ % limits_.udpResendTicks == 0) {
        if (ticks_ >= limits_.udpGiveUpTicks) {
            session_.Tables().udpBlocked = true;
            Finish(IDOK);
        }
        if (IUdpSink* udp = session_.Hosts().udp) udp->LoginAddr();
    }
}

// Qt sends both Escape and the title bar's close button here, so cancelling the wait means leaving
// the program; declining returns to waiting.
void CWaitingDlg::reject() {
    Guarded("CWaitingDlg::OnCancel", [&] {
        QMessageBox::StandardButton b =
            ShowMessageBox(this, QStringLiteral("是否退出程序?"),
                           QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Question,
                           QStringLiteral("确认"));
        if (b != QMessageBox::Ok) return;
        if (IMainWindowSink* main = session_.Hosts().main) main->CloseMainWindow();
        Finish(IDCANCEL);
    });
}

int CSysInfoSocketClient::WaitServerReply(int code, QWidget* parent,
                                          std::function<bool()> request) {
    // Must come before the dialog runs: a leftover finished reply would end the new wait on its
    // first tick.
    tables_.reply.Reset(code);
    CWaitingDlg dlg(*this, code, parent, std::move(request));
    int result = dlg.exec();
    return result == IDOK ? IDOK : IDCANCEL;
}
