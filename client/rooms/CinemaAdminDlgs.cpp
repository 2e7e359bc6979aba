/*
 * Builds the dialogs of a room's administration: setting and asking for its password, applying to
 * administer it, the approval notice, naming a film and switching to a new one. A constructor lays
 * out the widgets and wires the buttons; the caller then reads the answer through the getters,
 * which take it from the widgets. Where an answer has to pass a check, OK goes to an OnOK that
 * shows the refusal and leaves the dialog open; elsewhere OK is connected straight to accept. Text
 * is turned into UTF-8 or GBK bytes where it is handed to the rule functions and back where it is
 * shown.
 */
#include "client/rooms/CinemaAdminDlgs.h"

#include <QButtonGroup>
#include <QFile>
#include <QGroupBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "client/platform/FileDialogs.h"
#include "client/platform/MessageBox.h"
#include "client/platform/QtGbk.h"
#include "client/rooms/FullCinemaLogic.h"
#include "client/rooms/RoomLogic.h"
#include "common/ErrorLog.h"

namespace {

// Both password dialogs use this edit under the same object name. Each creates it once, so a
// search by name inside one dialog finds a single edit.
QLineEdit* PasswordEdit(QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setObjectName("1028");
    e->setEchoMode(QLineEdit::Password);
    return e;
}

// 确定 and 取消 under the form; OK is "1", cancel "2" as in every dialog.
QHBoxLayout* OkCancel(QDialog* dlg, const QString& okText, QPushButton** ok) {
    // Only the cancel button is connected here. OK is handed back through `ok` because some
    // dialogs accept at once and others check first; a caller that passes null gets a button that
    // does nothing. The returned row has no parent until the caller adds it to the dialog's
    // layout.
    auto* okButton = new QPushButton(okText, dlg);
    okButton->setObjectName("1");
    // The default button also answers Enter pressed in one of the line edits.
    okButton->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消"), dlg);
    cancel->setObjectName("2");
    QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(okButton);
    row->addWidget(cancel);
    if (ok) *ok = okButton;
    return row;
}

}  // namespace

// An empty password is a valid answer here, as the note in the window says, so OK accepts without
// any check.
CCinemaSetPassDlg::CCinemaSetPassDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("208");
    setWindowTitle(QStringLiteral("设置电影院密码"));
    auto* note = new QLabel(QStringLiteral("密码为空，则取消密码设置"), this);
    note->setAlignment(Qt::AlignCenter);
    password_ = PasswordEdit(this);
    auto* form = new QHBoxLayout;
    form->addWidget(new QLabel(QStringLiteral("密码："), this));
    form->addWidget(password_);
    QPushButton* ok = nullptr;
    auto* buttons = OkCancel(this, QStringLiteral("确定"), &ok);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* top = new QVBoxLayout(this);
    top->addWidget(note);
    top->addLayout(form);
    top->addLayout(buttons);
}

// Blanks alone come back as an empty string and so mean the same as clearing the password; "  ab "
// comes back as "ab".
QString CCinemaSetPassDlg::Password() const { return password_->text().trimmed(); }

CInputCinemaPassDlg::CInputCinemaPassDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("201");
    setWindowTitle(QStringLiteral("电影院密码"));
    password_ = PasswordEdit(this);
    auto* form = new QHBoxLayout;
    form->addWidget(new QLabel(QStringLiteral("请输入密码："), this));
    form->addWidget(password_);
    QPushButton* ok = nullptr;
    auto* buttons = OkCancel(this, QStringLiteral("确定"), &ok);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addLayout(buttons);
}

// Returned exactly as typed, blanks included.
QString CInputCinemaPassDlg::Password() const { return password_->text(); }

// Applying passes two gates: the radio buttons enable the button, then OnOK judges the hours and
// the introduction. The hours are fixed at construction, so the label and the later check work
// from the same value.
CApplyCinemaAdminDlg::CApplyCinemaAdminDlg(const QString& roomName, float hours, QWidget* parent)
    : QDialog(parent), hours_(hours) {
    setObjectName("205");
    setWindowTitle(QStringLiteral("申请电影院管理员"));
    auto* agreement = new QPlainTextEdit(this);
    agreement->setObjectName("1050");
    agreement->setReadOnly(true);
    // The agreement's lines end in CR LF; the edit wants plain line feeds.
    agreement->setPlainText(QString::fromStdString(AdminAgreementText()).remove(QChar('\r')));
    disagree_ = new QRadioButton(QStringLiteral("不同意"), this);
    disagree_->setObjectName("1137");
    agree_ = new QRadioButton(QStringLiteral("同意"), this);
    agree_->setObjectName("1138");
    auto* choice = new QButtonGroup(this);
    choice->addButton(disagree_);
    choice->addButton(agree_);
    disagree_->setChecked(true);
    auto* name = new QLabel(roomName, this);
    name->setObjectName("1132");
    auto* hoursLabel = new QLabel(QString::fromStdString(HoursText(hours)), this);
    hoursLabel->setObjectName("1133");
    introduction_ = new QPlainTextEdit(this);
    introduction_->setObjectName("1010");
    introduction_->setMaximumHeight(60);

    auto* buttons = OkCancel(this, QStringLiteral("申请"), &apply_);
    // setChecked above emits no clicked signal, so the starting state is set by hand to match the
    // checked 不同意.
    apply_->setEnabled(false);
    // clicked comes from the user's click and not from setChecked; code that changes the choice by
    // setChecked must set the button's state as well.
    connect(agree_, &QRadioButton::clicked, this, [this] { apply_->setEnabled(true); });
    connect(disagree_, &QRadioButton::clicked, this, [this] { apply_->setEnabled(false); });
    // Qt does not support exceptions that leave a slot, so the check runs inside the catch guard.
    connect(apply_, &QPushButton::clicked, this,
            [this] { Guarded("CApplyCinemaAdminDlg::OnOK", [&] { OnOK(); }); });

    auto* radios = new QHBoxLayout;
    radios->addWidget(disagree_);
    radios->addWidget(agree_);
    radios->addStretch();
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("电影院名称："), this), 0, 0);
    grid->addWidget(name, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("您在电影院停留时间："), this), 1, 0);
    grid->addWidget(hoursLabel, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("请输入您的简介："), this), 2, 0, 1, 2);
    grid->addWidget(introduction_, 3, 0, 1, 2);
    auto* top = new QVBoxLayout(this);
    top->addWidget(agreement);
    top->addLayout(radios);
    top->addLayout(grid);
    top->addLayout(buttons);
    resize(460, 420);
}

QString CApplyCinemaAdminDlg::Introduction() const {
    return introduction_->toPlainText().trimmed();
}

// AdminApplyRefusal gives a value only when something is wrong, with the text and caption to show.
// The dialog then stays open and keeps what was typed, so the user can correct it and try again.
void CApplyCinemaAdminDlg::OnOK() {
    if (auto r = AdminApplyRefusal(hours_, Introduction().toStdString())) {
        ShowMessageBox(this, QString::fromUtf8(r->text), QMessageBox::Ok,
                       QMessageBox::Information, QString::fromUtf8(r->caption));
        return;
    }
    accept();
}

CAgreeCinemaAdminDlg::CAgreeCinemaAdminDlg(const QString& roomName, QWidget* parent)
    : QDialog(parent) {
    setObjectName("240");
    setWindowTitle(QStringLiteral("确认"));
    // The dialog's owner deletes it. Closing the notice must only hide it, or the owner would be
    // left with a dangling pointer.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* text = new QLabel(
        QString::fromStdString(AdminApprovedText(roomName.toStdString())), this);
    text->setObjectName("1017");
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName("1");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    auto* top = new QVBoxLayout(this);
    top->addWidget(text);
    top->addLayout(row);
}

// ---------------------------------------------------------------- the full-screen room's films

QString ChooseRoomFilmFile(QWidget* parent) {
    return GetOpenFilePath(parent, QStringLiteral("打开"), QString(),
                           QStringLiteral("媒体(*.asf *.wmv *.wma *.rmvb *.rm)"));
}

// The path may be typed or browsed for and both fields stay editable, so nothing is checked before
// OnOK.
CInputMovieNameDlg::CInputMovieNameDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("222");
    setWindowTitle(QStringLiteral("电影名称"));
    path_ = new QLineEdit(this);
    path_->setObjectName("1007");
    name_ = new QLineEdit(this);
    name_->setObjectName("1009");
    auto* browse = new QPushButton(QStringLiteral("浏览"), this);
    browse->setObjectName("1008");
    connect(browse, &QPushButton::clicked, this, [this] {
        Guarded("CInputMovieNameDlg::OnBnClickedButtonBrowse", [&] { OnBnClickedButtonBrowse(); });
    });
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("请选择您播放的电影："), this), 0, 0, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("文件路径："), this), 1, 0);
    grid->addWidget(path_, 1, 1);
    grid->addWidget(browse, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("影片名称："), this), 2, 0);
    grid->addWidget(name_, 2, 1);
    QPushButton* ok = nullptr;
    auto* buttons = OkCancel(this, QStringLiteral("确定"), &ok);
    connect(ok, &QPushButton::clicked, this,
            [this] { Guarded("CInputMovieNameDlg::OnOK", [&] { OnOK(); }); });
    auto* top = new QVBoxLayout(this);
    top->addLayout(grid);
    top->addLayout(buttons);
}

// Trimming happens at each read, so callers get the same strings whether or not OnOK has written
// the fields back.
QString CInputMovieNameDlg::Path() const { return path_->text().trimmed(); }
QString CInputMovieNameDlg::Name() const { return name_->text().trimmed(); }

// Cancelling the file dialog leaves both fields as they were. A chosen file replaces both,
// including a name the user had already typed.
void CInputMovieNameDlg::OnBnClickedButtonBrowse() {
    const QString path = ChooseRoomFilmFile(this);
    if (path.isEmpty()) return;
    path_->setText(path);
    // MovieNameFromPath works on GBK bytes, so the path is converted on the way in and the name on
    // the way out.
    name_->setText(Gbk::ToQString(MovieNameFromPath(Gbk::FromQString(path))));
}

void CInputMovieNameDlg::OnOK() {
    // The trimmed text is put back into the fields first, so what the user sees is what gets
    // checked and returned.
    path_->setText(Path());
    name_->setText(Name());
    QFile file(Path());
    // Opening is only a test that the file can be read; the QFile closes itself on return. The
    // empty path is ruled out first, so open is not tried without a file name.
    const bool opens = !Path().isEmpty() && file.open(QIODevice::ReadOnly);
    if (auto refusal = MovieNameRefusal(Gbk::FromQString(Path()), opens, Gbk::FromQString(Name()))) {
        ShowMessageBox(this, QString::fromUtf8(*refusal));
        return;
    }
    accept();
}

// 否 rejects the dialog but leaves the radio buttons as they are. The caller must look at the
// dialog's result first, because Choice has a meaning only after 是.
CNewVideoConfirmDlg::CNewVideoConfirmDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("219");
    setWindowTitle(QStringLiteral("切换新影片"));
    auto* text = new QLabel(
        QStringLiteral("已经有新的影片，您是否要切换到新影片，如果您还想继续收看该片，可以点“否”，"
                       "或者选择“继续下载并切换到新片”，下载完毕后到硬盘查找播放。"),
        this);
    text->setWordWrap(true);
    auto* group = new QGroupBox(QStringLiteral("切换选择"), this);
    // The two radio buttons share the group box as parent, which makes them exclusive without a
    // QButtonGroup.
    stopOld_ = new QRadioButton(QStringLiteral("不再下载并切换新片"), group);
    stopOld_->setObjectName("1128");
    keepOld_ = new QRadioButton(QStringLiteral("继续下载并切换新片"), group);
    keepOld_->setObjectName("1129");
    stopOld_->setChecked(true);
    auto* choices = new QVBoxLayout(group);
    choices->addWidget(stopOld_);
    choices->addWidget(keepOld_);
    auto* yes = new QPushButton(QStringLiteral("是"), this);
    yes->setObjectName("1");
    yes->setDefault(true);
    auto* no = new QPushButton(QStringLiteral("否"), this);
    no->setObjectName("2");
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(yes);
    row->addWidget(no);
    auto* top = new QVBoxLayout(this);
    top->addWidget(text);
    top->addWidget(group);
    top->addLayout(row);
}

// One of the two is checked from the start and they exclude each other, so testing one is enough.
int CNewVideoConfirmDlg::Choice() const { return keepOld_->isChecked() ? 1 : 0; }
