#pragma once

#include <QString>
#include <QTextBrowser>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/platform/Automation.h"

// The browser control of the chat panes and the face picker: shows a local HTML page (GBK) and
// hands every link click to the owner's BeforeNavigate2 handler with the link's URL as written.
// The automation interface reads the shown page's body lines ("lines", "plain") and clicks links
// ({"cmd":"activate", ..., "href":URL} or "link":N).
class CWebBrowse : public QTextBrowser, public AutomationTarget {
    Q_OBJECT
public:
    explicit CWebBrowse(QWidget* parent = nullptr);

    // "file://PATH#anchor", "file://PATH" or a plain path: loads the page and shows the anchor.
    // False when the file cannot be read (the pane keeps what it showed).
    bool Navigate(const QString& url);
    // Adds lines of the shown page's body at its end and shows the newest, without reloading the
    // page; the oldest lines go once the pane holds a quarter more than `maxLines`.
    void AppendHtml(const QString& html, size_t maxLines);
    // Empties the shown document (the page stays the current one): lines that follow replace
    // everything shown.
    void ClearLines();
    QTextDocument* Document() const { return document(); }
    const QString& CurrentPath() const { return path_; }

    void SetBeforeNavigate2(std::function<void(const QString& url)> handler) {
        beforeNavigate2_ = std::move(handler);
    }

    // The shown page's body split into its lines ("<br><br>"), as HTML and as plain text.
    std::vector<std::string> BodyLines() const;
    static std::vector<std::string> SplitBodyLines(const std::string& page);
    static std::string PlainText(const std::string& html);

    void AutomationDescribe(nlohmann::json& out) const override;
    bool AutomationActivate(const nlohmann::json& request, std::string& error) override;

private:
    void OnAnchorClicked(const QUrl& url);

    void ShowEnd();

    // What the document holds, oldest first: the loaded page, then each appended part, with
    // its length in characters and its lines.
    struct Part {
        int chars;
        size_t lines;
    };
    std::deque<Part> parts_;
    size_t lines_ = 0;
    QString path_;
    std::function<void(const QString&)> beforeNavigate2_;
};
