/*
 * Runs the login window: it restores the saved account list, check boxes and password, then logs
 * in, enters as a guest or opens registration. A login passes from the boxes through
 * CheckLoginAccount into the saved list and the server's own profile, and then waits for the
 * reply. OK closes the window for a login or a guest, while a refused login leaves it open for
 * another try. Passwords are GBK in the profile and before enciphering, but Unicode in the box.
 */
#include "client/session/LoginDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "common/ExitFlag.h"
#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "client/session/AccountWidgets.h"
#include "client/session/IServerRequests.h"
#include "client/session/RegisterDlg.h"
#include "common/ErrorLog.h"
#include "client/platform/LocalFiles.h"

namespace {

// The file error box of a UserList.dat that cannot be created.
constexpr char kUserListSaveFailedText[] = "无法创建文件 UserList.dat。";

}  // namespace

CLoginDlg::CLoginDlg(IServerRequests& server, std::string profileFolder, std::string passwordKey,
                     QWidget* parent)
    : QDialog(parent),
      server_(server),
      folder_(std::move(profileFolder)),
      key_(std::move(passwordKey)) {
    setWindowTitle(QStringLiteral("登录"));

    account_ = new QComboBox(this);
    account_->setObjectName("1027");
    account_->setEditable(true);
    // Enter in the edit field must not add a row, because SaveUserList writes every row of the
    // list back to the file.
    account_->setInsertPolicy(QComboBox::NoInsert);
    password_ = new QLineEdit(this);
    password_->setObjectName("1028");
    password_->setEchoMode(QLineEdit::Password);
    password_->setMaxLength(kPasswordMax);
    remember_ = new QCheckBox(QStringLiteral("记住密码"), this);
    remember_->setObjectName("1134");
    autoLogin_ = new QCheckBox(QStringLiteral("自动登录"), this);
    autoLogin_->setObjectName("1135");
    register_ = new QPushButton(QStringLiteral("申请账号"), this);
    register_->setObjectName("1015");
    login_ = new QPushButton(QStringLiteral("登录"), this);
    login_->setObjectName("1029");
    login_->setDefault(true);
    guest_ = new QPushButton(QStringLiteral("游客进入"), this);
    guest_->setObjectName("1");
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_->setObjectName("2");

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("帐号："), account_);
    form->addRow(QStringLiteral("密码："), password_);
    auto* checks = new QHBoxLayout;
    checks->addWidget(remember_);
    checks->addWidget(autoLogin_);
    checks->addStretch();
    checks->addWidget(register_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(login_);
    buttons->addWidget(guest_);
    buttons->addWidget(cancel_);
    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addLayout(checks);
    top->addLayout(buttons);

    // Both boxes use clicked, which setChecked does not emit. The handlers and LoadUserList can
    // therefore set the ticks without asking the questions again.
    connect(remember_, &QCheckBox::clicked, this,
            [this] { Guarded("CLoginDlg::OnBnClickedRemember", [&] { OnRememberClicked(); }); });
    connect(autoLogin_, &QCheckBox::clicked, this,
            [this] { Guarded("CLoginDlg::OnBnClickedAutoLogin", [&] { OnAutoLoginClicked(); }); });
    connect(register_, &QPushButton::clicked, this,
            [this] { Guarded("CLoginDlg::OnBnClickedRegister", [&] { OnBnClickedRegister(); }); });
    connect(login_, &QPushButton::clicked, this,
            [this] { Guarded("CLoginDlg::OnBnClickedLogin", [&] { OnBnClickedLogin(); }); });
    connect(guest_, &QPushButton::clicked, this,
            [this] { Guarded("CLoginDlg::OnBnClickedGuest", [&] { OnBnClickedGuest(); }); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    // Comes last because it writes into the widgets created above.
    Guarded("CLoginDlg::OnInitDialog", [&] { LoadUserList(); });
}

void CLoginDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!autoLoginPending_) return;
    // Cleared before the login is queued, so showing the dialog again after a refused login does
    // not start another one.
    autoLoginPending_ = false;
    // Once the dialog's own loop runs, so that a successful login can close it.
    QTimer::singleShot(
        0, this, [this] { Guarded("CLoginDlg::OnBnClickedLogin", [&] { OnBnClickedLogin(); }); });
}

void CLoginDlg::LoadUserList() {
    UserListData file;
    // Without a readable file the boxes stay empty and no automatic login is pending.
    if (!file.Load(folder_)) return;
    remember_->setChecked(file.rememberPassword);
    autoLogin_->setChecked(file.autoLogin);
    password_->setText(Gbk::ToQString(PasswordToShow(file.rememberPassword, file.password, key_)));
    for (const auto& account : file.accounts) account_->addItem(Qs(account));
    // Rows sort as text, not by value: "10" comes before "9".
    account_->model()->sort(0);
    // Set after the rows are added, since the first row added to an empty box becomes current and
    // would replace the text.
    account_->setEditText(Qs(file.lastAccount));
    autoLoginPending_ = file.autoLogin;
}

void CLoginDlg::SaveUserList() {
    UserListData file;
    file.lastAccount = TrimBlanks(account_->currentText().toStdString());
    file.rememberPassword = remember_->isChecked();
    file.autoLogin = autoLogin_->isChecked();
    // Converted to GBK before enciphering because LoadUserList reads the deciphered bytes as GBK.
    // With remember off, an empty password is written, which replaces one stored earlier.
    file.password = PasswordToStore(
        file.rememberPassword, Gbk::FromUtf8(TrimBlanks(password_->text().toStdString())), key_);
    for (int i = 0; i < account_->count(); ++i)
        file.accounts.insert(account_->itemText(i).toStdString());
    if (!file.Save(folder_)) ShowInfo(this, kUserListSaveFailedText);
}

void CLoginDlg::OnRememberClicked() {
    // The click has already changed the tick, so this state holds the new value that
    // RememberClicked expects. A No answer is undone by the setChecked calls below.
    LoginChecks now{remember_->isChecked(), autoLogin_->isChecked()};
    now = RememberClicked(
        now, [this](const std::string& q) { return AskYes(this, q, Qs(kQuestionCaption)); });
    remember_->setChecked(now.remember);
    autoLogin_->setChecked(now.autoLogin);
}

void CLoginDlg::OnAutoLoginClicked() {
    LoginChecks now{remember_->isChecked(), autoLogin_->isChecked()};
    now = AutoLoginClicked(
        now, [this](const std::string& q) { return AskYes(this, q, Qs(kQuestionCaption)); });
    remember_->setChecked(now.remember);
    autoLogin_->setChecked(now.autoLogin);
}

void CLoginDlg::OnBnClickedLogin() {
    std::string account = TrimBlanks(account_->currentText().toStdString());
    std::string password = TrimBlanks(password_->text().toStdString());
    int userId = 0;
    std::string message = CheckLoginAccount(account, &userId);
    if (!message.empty()) {
        ShowInfo(this, message);
        return;
    }

    // Saved before the server is asked, so the account and ticks are kept even when the login is
    // refused.
    SaveUserList();

    // Changes two fields on a copy and puts it back before the wait, so the profile holds this
    // account when the request goes out. The cast loses nothing, as CheckLoginAccount refuses ids
    // above 32767.
    UserInfo own = server_.OwnProfile();
    own.userId = static_cast<int16_t>(userId);
    own.password = Gbk::FromUtf8(password);
    server_.SetOwnProfile(own);

    bool answered = server_.WaitServerReply(1003);
    // Tested before the reply: when the program is ending, the dialog closes with Cancel whatever
    // the wait returned.
    if (ExitRequested()) {
        reject();
        return;
    }
    // A wait without an answer has said so itself and starts the program again.
    if (!answered) return;
    // An answered wait does not by itself mean a login; this flag separates acceptance from
    // refusal.
    if (server_.LoggedIn()) {
        accept();
        return;
    }
    ShowInfo(this, Gbk::ToUtf8(server_.LoginError()));
}

void CLoginDlg::OnBnClickedGuest() {
    // A refused login before may have left its account in the own profile; a guest is user 0.
    if (!server_.LoggedIn()) server_.SetOwnProfile(UserInfo{});
    accept();
}

// Starts from an empty profile so that nothing of an earlier login attempt goes into the
// registration. Success only fills the two boxes: the user still has to log in.
void CLoginDlg::OnBnClickedRegister() {
    server_.SetOwnProfile(UserInfo{});
    CRegisterDlg dlg(server_, this);
    if (dlg.exec() != QDialog::Accepted) return;
    UserInfo own = server_.OwnProfile();
    // Without an assigned id the boxes keep what they showed.
    if (own.userId <= 0) return;
    account_->setEditText(QString::number(own.userId));
    password_->setText(Gbk::ToQString(own.password));
}
