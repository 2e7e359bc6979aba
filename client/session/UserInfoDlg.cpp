/*
 * Shows one user's profile in a form and, for the logged-in user, sends edits to the server.
 * LoadUserInfo is the single path from profile data to widgets; the constructor and the refresh
 * timer both use it. In the other direction, FromForm builds a record that OnBnClickedModify keeps
 * in sent_ and sends, and OnProfileChanged copies it into the own profile once the confirmation
 * message arrives. The two free functions at the end run the dialog modally and register its
 * handle with the server object while the own profile is open.
 */
#include "client/session/UserInfoDlg.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "client/session/AccountWidgets.h"
#include "client/session/IServerRequests.h"
#include "common/ErrorLog.h"

// Widgets are built first, then signals are connected, and the combos are filled last, so the
// first load finds complete lists to select from.
CUserInfoDlg::CUserInfoDlg(IServerRequests& server, int userId, QWidget* parent)
    : QDialog(parent), server_(server), userId_(userId) {
    setWindowTitle(QStringLiteral("用户信息"));
    messages_ = std::make_unique<MessageWindow>(this, "CUserInfoDlg::WindowProc",
                                                [this](unsigned msg, WParam, LParam) -> intptr_t {
                                                    if (msg == WM_PROFILE_CHANGED)
                                                        OnProfileChanged();
                                                    return 0;
                                                });

    auto edit = [&](const char* id, int maxLength) {
        auto* e = new QLineEdit(this);
        e->setObjectName(id);
        e->setMaxLength(maxLength);
        return e;
    };
    auto combo = [&](const char* id) {
        auto* c = new QComboBox(this);
        c->setObjectName(id);
        return c;
    };
    account_ = edit("1052", 10);
    account_->setReadOnly(true);
    nickname_ = edit("1009", kNicknameMax);
    sex_ = combo("1034");
    age_ = edit("1035", 3);
    // The pattern also accepts an empty field, which FromForm turns into age 0.
    age_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), age_));
    province_ = combo("1048");
    city_ = combo("1046");
    introduction_ = edit("1010", kIntroductionMax);
    refreshButton_ = new QPushButton(QStringLiteral("刷新"), this);
    refreshButton_->setObjectName("1038");
    modify_ = new QPushButton(QStringLiteral("修改"), this);
    modify_->setObjectName("1125");
    close_ = new QPushButton(QStringLiteral("关闭"), this);
    close_->setObjectName("2");

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("帐号："), account_);
    form->addRow(QStringLiteral("昵称："), nickname_);
    form->addRow(QStringLiteral("性别："), sex_);
    form->addRow(QStringLiteral("年龄："), age_);
    form->addRow(QStringLiteral("省份："), province_);
    form->addRow(QStringLiteral("城市："), city_);
    form->addRow(QStringLiteral("个人说明："), introduction_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(refreshButton_);
    buttons->addStretch();
    buttons->addWidget(modify_);
    buttons->addWidget(close_);
    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addLayout(buttons);

    // The timer stays idle until a refresh is requested; it then polls for the answer twice a
    // second.
    refresh_ = new QTimer(this);
    refresh_->setInterval(500);
    connect(refresh_, &QTimer::timeout, this,
            [this] { Guarded("CUserInfoDlg::OnTimer", [&] { OnRefreshTick(); }); });
    connect(province_, &QComboBox::currentIndexChanged, this, [this](int row) {
        Guarded("CUserInfoDlg::OnCbnSelchangeProvince", [&] { FillCityCombo(city_, row); });
    });
    connect(refreshButton_, &QPushButton::clicked, this,
            [this] { Guarded("CUserInfoDlg::OnBnClickedRefresh", [&] { OnBnClickedRefresh(); }); });
    connect(modify_, &QPushButton::clicked, this,
            [this] { Guarded("CUserInfoDlg::OnBnClickedModify", [&] { OnBnClickedModify(); }); });
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);

    Guarded("CUserInfoDlg::OnInitDialog", [&] {
        FillSexCombo(sex_);
        FillProvinceCombo(province_);
        // The city list is filled explicitly because LoadUserInfo returns early for an unknown
        // user and would leave it to the province signal alone.
        FillCityCombo(city_, 0);
        if (userId_ > 0) account_->setText(QString::number(userId_));
        // Editing is possible only when the shown id is the own id; OnBnClickedModify tests this
        // again when clicked.
        modify_->setEnabled(userId_ == server_.OwnProfile().userId);
        LoadUserInfo();
    });
}

// The message callback captures this and uses the members, so the message window is closed here,
// before any of them is destroyed.
CUserInfoDlg::~CUserInfoDlg() { messages_->Close(); }

WindowHandle CUserInfoDlg::Handle() const { return messages_->Handle(); }

// The own profile comes from the session and is always available; another user's comes from a
// lookup that may find nothing. In that case the widgets keep what they showed before, and the
// false result tells OnRefreshTick to keep polling.
bool CUserInfoDlg::LoadUserInfo() {
    UserInfo own = server_.OwnProfile();
    std::optional<UserInfo> info;
    if (userId_ == own.userId) {
        info = own;
    } else {
        info = server_.FindProfile(userId_);
    }
    if (!info) return false;

    nickname_->setText(Gbk::ToQString(info->nickname));
    sex_->setCurrentIndex(info->sex < sex_->count() ? info->sex : 0);
    age_->setText(QString::number(info->age));
    // An index outside the list falls back to the first entry: with five provinces, 4 is kept,
    // while 5 and -1 become 0. The city needs the same check, but only after its list has been
    // refilled for this province.
    int province = info->province >= 0 && info->province < province_->count() ? info->province : 0;
    province_->setCurrentIndex(province);
    FillCityCombo(city_, province);  // the province may not have changed
    city_->setCurrentIndex(info->city >= 0 && info->city < city_->count() ? info->city : 0);
    introduction_->setText(Gbk::ToQString(info->introduction));
    // Passes on the freshly loaded nickname of another user, still in its GBK form; the own name
    // is not reported this way.
    if (userId_ != own.userId) server_.ShowFriendName(userId_, info->nickname);
    return true;
}

// Dropping the stored entry first is what makes polling work: the lookup then fails until a new
// entry is stored, so old data cannot pass for the answer. A reply stored 1.2 seconds after the
// click appears at the tick near 1.5 seconds. For the own id the first tick succeeds at once,
// since LoadUserInfo does not use the lookup there.
void CUserInfoDlg::OnBnClickedRefresh() {
    server_.RemoveProfile(userId_);
    server_.SendGetUserInfo(userId_);
    refresh_->start();
}

// There is no limit on the number of ticks; without an answer, polling lasts as long as the dialog
// exists.
void CUserInfoDlg::OnRefreshTick() {
    if (LoadUserInfo()) refresh_->stop();
}

// The id and password are taken from the own profile because the form cannot change them. Fields
// not set here keep the defaults of UserInfo.
UserInfo CUserInfoDlg::FromForm(const UserInfo& own) const {
    UserInfo info;
    info.userId = own.userId;
    info.password = own.password;
    // The edit limits characters, but a Chinese character takes two bytes in GBK, so ten of them
    // need twenty. The encoded text therefore has to be cut again.
    info.nickname = CutGbk(Gbk::FromQString(nickname_->text()), UserInfo::kNicknameSize);
    // A combo without a selection reports -1, which becomes 0 before the narrowing cast; otherwise
    // the unsigned field would hold 255.
    info.sex = static_cast<uint8_t>(std::max(0, sex_->currentIndex()));
    // Three digits at most, so the largest value is 999 and fits the 16-bit field.
    info.age = static_cast<int16_t>(age_->text().toInt());
    info.province = static_cast<int16_t>(std::max(0, province_->currentIndex()));
    info.city = static_cast<int16_t>(std::max(0, city_->currentIndex()));
    info.introduction = CutGbk(Gbk::FromQString(introduction_->text()), kIntroductionMax);
    return info;
}

void CUserInfoDlg::OnBnClickedModify() {
    UserInfo own = server_.OwnProfile();
    if (userId_ != own.userId) return;
    // The record is kept because the confirmation brings no profile data to OnProfileChanged. A
    // second click before it arrives replaces the first record.
    sent_ = FromForm(own);
    server_.SendChangeProfile(*sent_);
}

// A confirmation without an earlier send is ignored. The edited fields are laid over a newly read
// own profile, so anything else that changed in it since the send survives.
void CUserInfoDlg::OnProfileChanged() {
    if (!sent_) return;
    UserInfo own = server_.OwnProfile();
    own.nickname = sent_->nickname;
    own.sex = sent_->sex;
    own.age = sent_->age;
    own.introduction = sent_->introduction;
    // The server stored the region too; keep the own profile in step with it.
    own.province = sent_->province;
    own.city = sent_->city;
    server_.SetOwnProfile(own);
    ShowInfo(this, kProfileChangedText, Qs(kProfileChangedCaption));
}

namespace {

// The own profile's window is the account window while it runs, wherever it was opened from:
// its 修改 waits for the server's confirmation.
void RunProfileWindow(IServerRequests& server, int userId, QWidget* parent) {
    CUserInfoDlg dlg(server, userId, parent);
    // Decided once, before the modal loop, so that registering and clearing the handle stay paired
    // even if the own profile changes while the dialog is open.
    bool own = userId == server.OwnProfile().userId;
    if (own) server.SetAccountWindow(dlg.Handle());
    dlg.exec();
    // The dialog is destroyed on return, so its handle must not stay registered.
    if (own) server.SetAccountWindow({});
}

}  // namespace

void OpenOwnProfile(IServerRequests& server, QWidget* parent) {
    if (!server.LoggedIn()) {
        ShowInfo(parent, kNotLoggedInText);
        return;
    }
    RunProfileWindow(server, server.OwnProfile().userId, parent);
}

// Passing the own id here is allowed and gives the editable form, as the dialog decides by id and
// not by its opener.
void OpenUserProfile(IServerRequests& server, int userId, QWidget* parent) {
    RunProfileWindow(server, userId, parent);
}
