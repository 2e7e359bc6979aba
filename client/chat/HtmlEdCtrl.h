#pragma once

#include <QString>
#include <QTextEdit>
#include <string>

#include "client/platform/Automation.h"

class QTextDocument;

// The chat editor: rich text with faces and fonts. Enter asks the owner to send
// (sendRequested, message 32869 of the room), Ctrl+Enter for a new line (nextLineRequested,
// 32870); both keys and the right button are swallowed. BodyHtml() is the compact form that goes
// on the wire: text, <br>, <img src="...">, <font face size color>, <b>, <i>, <u>.
// Automation: "get" adds "html"; {"cmd":"activate", ..., "key":"enter"|"ctrl+enter"} presses a key.
class CHtmlEdCtrl : public QTextEdit, public AutomationTarget {
    Q_OBJECT
public:
    explicit CHtmlEdCtrl(QWidget* parent = nullptr);

    std::string BodyHtml() const;
    // Pastes HTML at the caret (faces, "<br>").
    void PasteHtml(const QString& html);
    // Loads an empty document; the editor stays editable ("design mode").
    void ClearDocument();

    void AutomationDescribe(nlohmann::json& out) const override;
    bool AutomationActivate(const nlohmann::json& request, std::string& error) override;

signals:
    void sendRequested();
    void nextLineRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

// The compact body HTML of a document (the editor's, or any other).
std::string CompactBodyHtml(const QTextDocument& doc);
