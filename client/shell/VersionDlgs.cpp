/*
 * Builds the two version windows and the about box, and opens web addresses from their link and
 * button. The version windows share one base, whose constructor makes all their widgets; the
 * derived classes pass in the id, the title and whether a skip button is offered. The caller sets
 * the version text and the download address before running the window and then reads its result,
 * Accepted or Rejected.
 */
#include "client/shell/VersionDlgs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/platform/Profile.h"
#include "client/shell/DesktopOpen.h"
#include "common/ErrorLog.h"
#include "client/platform/ShellIcons.h"
#include "client/shell/Versions.h"

namespace {

QString MakerPage() { return QString::fromStdString(AppConfig::Instance().MakerPage()); }

QPushButton* MakeButton(QWidget* parent, const char* id, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(id));
    return b;
}

}  // namespace

// The address is escaped because it goes into rich text both as target and as label: "a&b" is
// written as "a&amp;b" and comes back in href as "a&b". QLabel emits linkActivated because
// openExternalLinks stays off, its default, so the click passes through OpenWebAddress.
QLabel* MakeMakerLink(QWidget* parent, const QString& address) {
    auto* link = new QLabel(parent);
    link->setObjectName(QStringLiteral("1149"));
    link->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(address.toHtmlEscaped()));
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    QObject::connect(link, &QLabel::linkActivated, link, [](const QString& href) {
        Guarded("CStaticLink::OnClicked", [&] { OpenWebAddress(href); });
    });
    return link;
}

// `where` is kept as a bare pointer, so it must outlive the window; both derived classes pass a
// string literal.
VersionDlgBase::VersionDlgBase(const char* id, const QString& title, bool offerSkip,
                                 const char* where, QWidget* parent)
    : QDialog(parent), where_(where) {
    setObjectName(QString::fromLatin1(id));
    setWindowTitle(title);
    // SetDownloadAddress replaces this start value for the button alone; link 1149 below keeps the
    // maker's page.
    address_ = MakerPage();
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("1164"));
    auto* upgrade = MakeButton(this, "1", QStringLiteral("升级"));
    upgrade->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(MakeMakerLink(this, MakerPage()));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(upgrade);
    if (offerSkip) {
        auto* skip = MakeButton(this, "2", QStringLiteral("不升级"));
        buttons->addWidget(skip);
        connect(skip, &QPushButton::clicked, this, [this] { reject(); });
    }
    layout->addLayout(buttons);
    connect(upgrade, &QPushButton::clicked, this, [this] { OnBnClickedUpgrade(); });
    // Until the caller gives the newest version, the second line of the text ends after its "V".
    SetVersionText(QString());
}

void VersionDlgBase::SetVersionText(const QString& newestClient) {
    text_->setText(VersionWindowText(newestClient));
}

void VersionDlgBase::OnBnClickedUpgrade() {
    // The window is accepted even when the address was not opened, so Accepted tells that the
    // button was pressed, not that a page came up.
    Guarded(where_, [&] {
        // A download address that is no web address is not opened (it could name a program).
        if (!OpenWebAddress(address_))
            ErrorLog::Write(std::string(where_) + ":not a web address, not opened");
        accept();
    });
}

CLowServerVerDlg::CLowServerVerDlg(QWidget* parent)
    : VersionDlgBase("220", QStringLiteral("需要升级"), false, "CLowServerVerDlg::OnBnClickedOk",
                      parent) {}

CLowClientVerDlg::CLowClientVerDlg(QWidget* parent)
    : VersionDlgBase("235", QStringLiteral("软件升级"), true, "CLowClientVerDlg::OnBnClickedOk",
                      parent) {}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("100"));
    setWindowTitle(QStringLiteral("关于 Tolvane"));
    auto* icon = new QLabel(this);
    icon->setPixmap(ProgramIcon().pixmap(32, 32));
    auto* text =
        new QLabel(QStringLiteral("Tolvane Version ") + QString::fromLatin1(kClientVersion), this);
    auto* ok = MakeButton(this, "1", QStringLiteral("确定"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { accept(); });

    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->addWidget(text);
    texts->addWidget(MakeMakerLink(this, MakerPage()));
    top->addLayout(texts);
    top->addWidget(ok, 0, Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
}
