/*
 * Changes the password of the own account in two steps: the click checks the boxes and sends the
 * request, and a later WM_PASSWORD_CHANGED message confirms it. In between, the window stays open
 * and holds the sent password, while the own profile keeps the old one. Only the confirmation
 * updates the profile and closes the window. The session must know this window's handle to post
 * that message, which OpenChangePassword arranges.
 */
#include "client/session/ModifyPassDlg.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "client/session/AccountWidgets.h"
#include "client/session/IServerRequests.h"
#include "common/ErrorLog.h"

CModifyPassDlg::CModifyPassDlg(IServerRequests& server, QWidget* parent)
    : QDialog(parent), server_(server) {
    setWindowTitle(QStringLiteral("修改密码"));
    messages_ = std::make_unique<MessageWindow>(this, "CModifyPassDlg::WindowProc",
                                                [this](unsigned msg, WParam, LParam) -> intptr_t {
                                                    if (msg == WM_PASSWORD_CHANGED)
                                                        OnPasswordChanged();
                                                    return 0;
                                                });

    account_ = new QLineEdit(this);
    account_->setObjectName("1052");
    account_->setReadOnly(true);
    password_ = new QLineEdit(this);
    password_->setObjectName("1028");
    password_->setEchoMode(QLineEdit::Password);
    password_->setMaxLength(kPasswordMax);
    again_ = new QLineEdit(this);
    again_->setObjectName("1033");
    again_->setEchoMode(QLineEdit::Password);
    again_->setMaxLength(kPasswordMax);
    modify_ = new QPushButton(QStringLiteral("修改"), this);
    modify_->setObjectName("1125");
    modify_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_->setObjectName("2");

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("帐号："), account_);
    form->addRow(QStringLiteral("新密码："), password_);
    form->addRow(QStringLiteral("确认："), again_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(modify_);
    buttons->addWidget(cancel_);
    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addLayout(buttons);

    connect(modify_, &QPushButton::clicked, this,
            [this] { Guarded("CModifyPassDlg::OnBnClickedModify", [&] { OnBnClickedModify(); }); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    int own = server_.OwnProfile().userId;
    // A guest has id 0 and gets an empty account box.
    if (own > 0) account_->setText(QString::number(own));
}

// The message handler captures this, so the message window is closed before the dialog's members
// go.
CModifyPassDlg::~CModifyPassDlg() { messages_->Close(); }

WindowHandle CModifyPassDlg::Handle() const { return messages_->Handle(); }

void CModifyPassDlg::OnBnClickedModify() {
    std::string message =
        CheckNewPassword(password_->text().toStdString(), again_->text().toStdString());
    if (!message.empty()) {
        ShowInfo(this, message);
        return;
    }
    // Kept apart from the box, whose text can still be edited before the confirmation arrives; the
    // profile must receive what was sent.
    sentPassword_ = Gbk::FromQString(password_->text());
    // Set before sending, so that a confirmation handled during the call is not ignored.
    sent_ = true;
    // The request record carries the current password from the profile, and the new one travels
    // beside it. Writing the new password to the profile earlier would lose the old one here.
    server_.SendChangePassword(sentPassword_, PasswordChangeRequest(server_.OwnProfile()));
}

void CModifyPassDlg::OnPasswordChanged() {
    // A confirmation of nothing this window asked for changes nothing.
    if (!sent_) return;
    // Read again rather than kept from the click, so other profile changes made in the meantime
    // survive.
    UserInfo own = server_.OwnProfile();
    own.password = sentPassword_;
    server_.SetOwnProfile(own);
    ShowInfo(this, kProfileChangedText, Qs(kProfileChangedCaption));
    accept();
}

void OpenChangePassword(IServerRequests& server, QWidget* parent) {
    CModifyPassDlg dlg(server, parent);
    // Registered before exec, because the confirmation arrives while the dialog's loop runs.
    server.SetAccountWindow(dlg.Handle());
    dlg.exec();
    // Cleared while dlg still exists, so the session is not left with the handle of a destroyed
    // window.
    server.SetAccountWindow({});
}
