/*
 * Shows one advertisement address in a text pane and passes web addresses on to the desktop's
 * browser. Navigate sorts the address into web address, local HTML page or neither, and a link
 * clicked in the pane also goes to OpenWebAddress, so the pane itself does not follow links.
 */
#include "client/shell/PopAdsDlg.h"

#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "client/shell/DesktopOpen.h"
#include "common/ErrorLog.h"

namespace {
// A window larger than any screen serves no advertisement.
constexpr int kMaxSide = 4096;
}  // namespace

CPopAdsDlg::CPopAdsDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("202"));
    setWindowTitle(QStringLiteral("广告"));
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    browser_ = new QTextBrowser(this);
    browser_->setObjectName(QStringLiteral("1130"));
    browser_->setOpenLinks(false);
    connect(browser_, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        Guarded("CPopAdsDlg::BeforeNavigate2", [&] { OpenWebAddress(url.toString()); });
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
}

void CPopAdsDlg::SizeFor(int width, int height) {
    // A width of 0 becomes 1 and one of 5000 becomes 4096, so sizes taken from a record still give
    // a usable window.
    resize(std::clamp(width, 1, kMaxSide), std::clamp(height, 1, kMaxSide));
}

void CPopAdsDlg::Navigate(const QString& address) {
    address_ = address.trimmed();
    if (IsWebAddress(address_)) {
        OpenWebAddress(address_);
        browser_->setHtml(QStringLiteral("<p><a href=\"%1\">%2</a></p>")
                              .arg(address_.toHtmlEscaped(), address_.toHtmlEscaped()));
        return;
    }
    // A file: URL is turned into a path; a plain path such as /tmp/ad.html is no file: URL and is
    // used as it stands.
    QUrl url(address_);
    QString path = url.isLocalFile() ? url.toLocalFile() : address_;
    // Local pages only: a path to anything else is not shown.
    QFileInfo file(path);
    QString suffix = file.suffix().toLower();
    if (file.isFile() && (suffix == QLatin1String("htm") || suffix == QLatin1String("html"))) {
        browser_->setSource(QUrl::fromLocalFile(file.absoluteFilePath()));
    } else {
        browser_->clear();
    }
}
