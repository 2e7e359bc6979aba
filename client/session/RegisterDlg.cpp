/*
 * Builds the registration form, checks the input, writes it into the session's own profile and
 * waits for the server's reply. The data travels through the shared profile: the form fills it
 * before the wait, and the user id found in it afterwards decides which result is shown. Until a
 * valid submit the profile is untouched, so cancelling an unsent form changes nothing. After the
 * reply the same dialog turns into a result page on which only 确定 is left.
 */
#include "client/session/RegisterDlg.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "common/ExitFlag.h"
#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "client/session/AccountWidgets.h"
#include "client/session/IServerRequests.h"
#include "common/ErrorLog.h"

CRegisterDlg::CRegisterDlg(IServerRequests& server, QWidget* parent)
    : QDialog(parent), server_(server) {
    setWindowTitle(QStringLiteral("注册"));

    // The input rows share one container, so a single hide() clears the whole form when the result
    // is shown.
    inputs_ = new QWidget(this);
    auto* form = new QFormLayout(inputs_);
    auto edit = [&](const char* id, int maxLength) {
        auto* e = new QLineEdit(inputs_);
        e->setObjectName(id);
        e->setMaxLength(maxLength);
        return e;
    };
    auto combo = [&](const char* id) {
        auto* c = new QComboBox(inputs_);
        c->setObjectName(id);
        return c;
    };
    nickname_ = edit("1009", kNicknameMax);
    password_ = edit("1028", kPasswordMax);
    password_->setEchoMode(QLineEdit::Password);
    again_ = edit("1033", kPasswordMax);
    again_->setEchoMode(QLineEdit::Password);
    sex_ = combo("1034");
    FillSexCombo(sex_);
    age_ = edit("1035", 3);
    // The validator accepts digits only and the edit takes three characters, so the age is at most
    // 999 and fits the int16_t of the profile.
    age_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), age_));
    province_ = combo("1048");
    FillProvinceCombo(province_);
    city_ = combo("1046");
    FillCityCombo(city_, 0);
    introduction_ = edit("1010", kIntroductionMax);
    form->addRow(QStringLiteral("昵称："), nickname_);
    form->addRow(QStringLiteral("密码："), password_);
    form->addRow(QStringLiteral("重输密码："), again_);
    form->addRow(QStringLiteral("性别："), sex_);
    form->addRow(QStringLiteral("年龄："), age_);
    form->addRow(QStringLiteral("省份："), province_);
    form->addRow(QStringLiteral("城市："), city_);
    form->addRow(QStringLiteral("个人说明："), introduction_);

    result_ = new QLabel(this);
    result_->setObjectName("1037");
    // The result label and 确定 exist from the start but stay hidden until a reply has been handled.
    result_->hide();

    submit_ = new QPushButton(QStringLiteral("提交"), this);
    submit_->setObjectName("1005");
    submit_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_->setObjectName("2");
    ok_ = new QPushButton(QStringLiteral("确定"), this);
    ok_->setObjectName("1");
    ok_->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(submit_);
    buttons->addWidget(cancel_);
    buttons->addWidget(ok_);
    auto* top = new QVBoxLayout(this);
    top->addWidget(inputs_);
    top->addWidget(result_);
    top->addLayout(buttons);

    // Connected only after both combos exist and are filled. Adding the first item to an empty
    // combo box emits currentIndexChanged, and an earlier connection would run the handler while
    // city_ is still unset.
    connect(province_, &QComboBox::currentIndexChanged, this, [this](int row) {
        Guarded("CRegisterDlg::OnCbnSelchangeProvince", [&] { OnProvinceChanged(row); });
    });
    connect(submit_, &QPushButton::clicked, this,
            [this] { Guarded("CRegisterDlg::OnBnClickedSubmit", [&] { OnBnClickedSubmit(); }); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
}

// The combo row is passed on directly as the province code, which works because row 0 is the
// placeholder.
void CRegisterDlg::OnProvinceChanged(int province) { FillCityCombo(city_, province); }

void CRegisterDlg::OnBnClickedSubmit() {
    // Blanks are trimmed from the nickname only; the password is taken exactly as typed.
    std::string nickname = TrimBlanks(nickname_->text().toStdString());
    std::string password = password_->text().toStdString();
    std::string message = CheckRegistration(nickname, password, again_->text().toStdString());
    if (!message.empty()) {
        ShowInfo(this, message);
        return;
    }

    // Starts from the current profile so that fields the form does not cover keep their values.
    UserInfo own = server_.OwnProfile();
    // Cleared before the wait, so a nonzero id afterwards can only have been set since this
    // submit.
    own.userId = 0;
    // The edit limits characters, but a Chinese character takes two bytes in GBK, so the converted
    // text is cut again to the field size.
    own.nickname = CutGbk(Gbk::FromUtf8(nickname), UserInfo::kNicknameSize);
    own.password = Gbk::FromUtf8(password);
    own.introduction = CutGbk(Gbk::FromQString(introduction_->text()), kIntroductionMax);
    own.age = static_cast<int16_t>(age_->text().toInt());
    // currentIndex() is -1 when a combo has no selection; max turns that into 0.
    own.sex = static_cast<uint8_t>(std::max(0, sex_->currentIndex()));
    own.province = static_cast<int16_t>(std::max(0, province_->currentIndex()));
    own.city = static_cast<int16_t>(std::max(0, city_->currentIndex()));
    server_.SetOwnProfile(own);

    // The profile has to be stored before this call. The outcome is read from the user id further
    // down, not from the return value.
    server_.WaitServerReply(1001);
    // The program may be ending by the time the wait returns; the dialog then closes as rejected
    // without showing a result.
    if (ExitRequested()) {
        reject();
        return;
    }

    inputs_->hide();
    submit_->hide();
    cancel_->hide();
    result_->setText(Qs(RegistrationResultText(server_.OwnProfile().userId)));
    result_->show();
    ok_->show();
    // Takes over from the hidden 提交, so Enter now closes the dialog.
    ok_->setDefault(true);
}
