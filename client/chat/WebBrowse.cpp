/*
 * Shows a local GBK page and lets the shown document grow at its end without a reload. `Navigate`
 * fills the document from the file; `AppendHtml` adds pieces and drops the oldest, for which
 * `parts_` and `lines_` must keep describing exactly what the document holds, front to back.
 * `BodyLines` and the automation description read the file again rather than the document, so
 * appended text shows up there only once it is in the file too. Real and automated clicks both end
 * in `OnAnchorClicked`.
 */
#include "client/chat/WebBrowse.h"

#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include "client/platform/QtGbk.h"
#include "common/ErrorLog.h"

CWebBrowse::CWebBrowse(QWidget* parent) : QTextBrowser(parent) {
    // With link opening off, Qt still emits anchorClicked but does not load the target itself, so
    // the owner's handler alone decides what a click does.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    connect(this, &QTextBrowser::anchorClicked, this, &CWebBrowse::OnAnchorClicked);
}

bool CWebBrowse::Navigate(const QString& url) {
    QString path = url, anchor;
    if (path.startsWith(QStringLiteral("file://"))) path = path.mid(7);
    if (int hash = path.indexOf(QLatin1Char('#')); hash >= 0) {
        anchor = path.mid(hash + 1);
        path = path.left(hash);
    }
    QFile f(path);
    // Nothing has been changed yet, so a failed open keeps the old page, path and parts.
    if (!f.open(QIODevice::ReadOnly)) return false;
    QByteArray bytes = f.readAll();
    path_ = path;
    // The trailing slash makes the page's folder the base, so relative image names resolve inside
    // it.
    document()->setBaseUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath() + QLatin1Char('/')));
    QString html = Gbk::ToQString(std::string_view(bytes.constData(), size_t(bytes.size())));
    setHtml(html);
    parts_.clear();
    lines_ = size_t(html.count(QLatin1String("<br><br>")));
    // The document's final paragraph mark is counted by characterCount but cannot be removed,
    // hence the minus one. The loaded page is a single part and can only be dropped whole.
    parts_.push_back({document()->characterCount() - 1, lines_});
    if (anchor == QLatin1String("last"))
        ShowEnd();
    else if (!anchor.isEmpty())
        scrollToAnchor(anchor);
    return true;
}

void CWebBrowse::AppendHtml(const QString& html, size_t maxLines) {
    QTextCursor at(document());
    at.movePosition(QTextCursor::End);
    const int before = at.position();
    at.insertHtml(html);
    const size_t lines = std::max<size_t>(1, size_t(html.count(QLatin1String("<br><br>"))));
    parts_.push_back({at.position() - before, lines});
    lines_ += lines;
    // Trimming waits for a quarter of slack, so it does not run on each append. With maxLines 100
    // it starts at 126 lines and removes old parts as long as at least 100 lines remain; a loaded
    // page of 300 lines therefore stays until the parts after it hold 100.
    if (lines_ > maxLines + maxLines / 4) {
        int cut = 0;
        while (parts_.size() > 1 && lines_ - parts_.front().lines >= maxLines) {
            cut += parts_.front().chars;
            lines_ -= parts_.front().lines;
            parts_.pop_front();
        }
        QTextCursor old(document());
        old.setPosition(0);
        old.setPosition(std::min(cut, document()->characterCount() - 1), QTextCursor::KeepAnchor);
        old.removeSelectedText();
    }
    ShowEnd();
}

void CWebBrowse::ClearLines() {
    QTextCursor all(document());
    all.select(QTextCursor::Document);
    all.removeSelectedText();
    // The bookkeeping goes with the text; a stale part would make a later trim cut characters of
    // newer lines.
    parts_.clear();
    lines_ = 0;
}

void CWebBrowse::ShowEnd() {
    moveCursor(QTextCursor::End);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void CWebBrowse::OnAnchorClicked(const QUrl& url) {
    Guarded("CWebBrowse::BeforeNavigate2", [&] {
        if (beforeNavigate2_) beforeNavigate2_(url.toString());
    });
}

std::vector<std::string> CWebBrowse::SplitBodyLines(const std::string& page) {
    std::vector<std::string> lines;
    size_t body = page.find("<body");
    if (body == std::string::npos) return lines;
    size_t start = page.find('>', body);
    if (start == std::string::npos) return lines;
    ++start;
    size_t end = page.find("<a name=last>", start);
    if (end == std::string::npos) end = page.find("</body>", start);
    if (end == std::string::npos) end = page.size();
    std::string text = page.substr(start, end - start);
    // "a<br><br>b<br><br>" gives "a" and "b": the empty rest after the last separator is skipped.
    // The step of 8 is the length of "<br><br>".
    for (size_t at = 0; at <= text.size();) {
        size_t next = text.find("<br><br>", at);
        std::string line = text.substr(at, next == std::string::npos ? next : next - at);
        if (!line.empty()) lines.push_back(line);
        if (next == std::string::npos) break;
        at = next + 8;
    }
    return lines;
}

std::string CWebBrowse::PlainText(const std::string& html) {
    QTextDocument doc;
    doc.setHtml(QString::fromStdString(html));
    return doc.toPlainText().toStdString();
}

std::vector<std::string> CWebBrowse::BodyLines() const {
    QFile f(path_);
    if (path_.isEmpty() || !f.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = f.readAll();
    return SplitBodyLines(Gbk::ToUtf8(std::string_view(bytes.constData(), size_t(bytes.size()))));
}

void CWebBrowse::AutomationDescribe(nlohmann::json& out) const {
    nlohmann::json lines = nlohmann::json::array(), plain = nlohmann::json::array();
    for (const std::string& l : BodyLines()) {
        lines.push_back(l);
        plain.push_back(PlainText(l));
    }
    out["lines"] = lines;
    out["plain"] = plain;
    out["path"] = path_.toStdString();
}

bool CWebBrowse::AutomationActivate(const nlohmann::json& request, std::string& error) {
    QString href;
    // "href" wins over "link". True means the request was handled, even when `error` is set; false
    // means it had neither field.
    if (auto h = request.find("href"); h != request.end() && h->is_string()) {
        href = QString::fromStdString(h->get<std::string>());
    } else if (auto l = request.find("link"); l != request.end() && l->is_number_integer()) {
        // The N-th link of the shown document.
        int want = l->get<int>(), n = 0;
        for (QTextBlock b = document()->begin(); b.isValid() && href.isEmpty(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                QTextCharFormat f = it.fragment().charFormat();
                if (!f.isAnchor() || f.anchorHref().isEmpty()) continue;
                // Counting starts at 0 and goes by text fragment, so a link whose text changes
                // format midway counts more than once.
                if (n++ == want) {
                    href = f.anchorHref();
                    break;
                }
            }
        if (href.isEmpty()) {
            error = "no link " + std::to_string(want);
            return true;
        }
    } else {
        return false;
    }
    Automation::Defer(this, [this, href] { OnAnchorClicked(QUrl(href)); });
    return true;
}
