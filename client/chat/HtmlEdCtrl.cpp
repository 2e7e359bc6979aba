/*
 * Lets the user edit rich text and reduces it to short HTML for sending. CompactBodyHtml walks the
 * document block by block and fragment by fragment: StyleOf reduces a format to its differences
 * from the default font, Open and Close write the tags around a run, and EscapeText writes the
 * characters. The control turns Enter into signals and leaves sending or breaking the line to its
 * owner. Automation presses go through the same key handler.
 */
#include "client/chat/HtmlEdCtrl.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

#include "client/chat/ChatSanitizer.h"

namespace {

// HTML font sizes 1..7 by point size, as the old editor's font dialog mapped them.
int HtmlFontSize(double points) {
    // Each entry is an exclusive upper limit: 12 points is not below 10.5 but is below 12.5,
    // giving size 3; 30 and more give 7.
    static const double limits[] = {8.5, 10.5, 12.5, 15, 20, 30};
    for (int i = 0; i < 6; ++i)
        if (points < limits[i]) return i + 1;
    return 7;
}

struct Style {
    QString face;
    int size = 0;
    QString color;
    bool bold = false, italic = false, underline = false;
    bool operator==(const Style&) const = default;
};

// Face and size stay unset when they equal the document's default, so ordinary text gets no font
// tag and uses none of the message's limited length.
Style StyleOf(const QTextCharFormat& f, const QTextCharFormat& base) {
    Style s;
    QStringList families = f.fontFamilies().toStringList();
    QStringList baseFamilies = base.fontFamilies().toStringList();
    if (!families.isEmpty() && families != baseFamilies) s.face = families.front();
    if (f.hasProperty(QTextFormat::FontPointSize) && f.fontPointSize() > 0 &&
        f.fontPointSize() != base.fontPointSize())
        s.size = HtmlFontSize(f.fontPointSize());
    if (f.hasProperty(QTextFormat::ForegroundBrush) && f.foreground().style() != Qt::NoBrush)
        s.color = f.foreground().color().name();
    s.bold = f.fontWeight() >= QFont::Bold;
    s.italic = f.fontItalic();
    s.underline = f.fontUnderline();
    return s;
}

std::string Open(const Style& s) {
    std::string out;
    if (!s.face.isEmpty() || s.size || !s.color.isEmpty()) {
        out += "<font";
        if (!s.face.isEmpty()) out += " face=\"" + EscapeHtml(s.face.toStdString()) + "\"";
        if (s.size) out += " size=" + std::to_string(s.size);
        if (!s.color.isEmpty()) out += " color=" + s.color.toStdString();
        out += ">";
    }
    if (s.bold) out += "<b>";
    if (s.italic) out += "<i>";
    if (s.underline) out += "<u>";
    return out;
}

// Must mirror Open in reverse order and with the same font condition, or the tags would not nest.
std::string Close(const Style& s) {
    std::string out;
    if (s.underline) out += "</u>";
    if (s.italic) out += "</i>";
    if (s.bold) out += "</b>";
    if (!s.face.isEmpty() || s.size || !s.color.isEmpty()) out += "</font>";
    return out;
}

// Line separators inside a block become "<br>"; block ends are handled by CompactBodyHtml.
// Non-breaking spaces become plain ones.
std::string EscapeText(const QString& text) {
    std::string out;
    for (QChar c : text) {
        if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator || c == QLatin1Char('\n')) {
            out += "<br>";
        } else if (c == QChar::Nbsp) {
            out += ' ';
        } else if (c == QChar::ObjectReplacementCharacter) {
            // an image without its format: nothing to show
        } else {
            out += EscapeHtml(QString(c).toStdString());
        }
    }
    return out;
}

}  // namespace

std::string CompactBodyHtml(const QTextDocument& doc) {
    std::string out;
    QTextCharFormat base;
    base.setFont(doc.defaultFont());
    bool firstBlock = true;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        // Written between blocks, not after each, so a single paragraph has no trailing "<br>".
        if (!firstBlock) out += "<br>";
        firstBlock = false;
        // Starts afresh in each block, since the previous block closed its tags.
        Style current;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            QTextFragment frag = it.fragment();
            QTextCharFormat f = frag.charFormat();
            if (f.isImageFormat()) {
                QString name = f.toImageFormat().name();
                // One image per replacement character.
                for (int k = 0; k < frag.length(); ++k)
                    out += "<img src=\"" + EscapeHtml(name.toStdString()) + "\">";
                // The open style is left as it is, so text after a picture in the same style needs
                // no new tags.
                continue;
            }
            Style s = StyleOf(f, base);
            // Tags change only where the style does: plain "a" followed by bold "b" gives
            // "a<b>b</b>". Closing the default style writes nothing.
            if (!(s == current)) {
                out += Close(current);
                out += Open(s);
                current = s;
            }
            out += EscapeText(frag.text());
        }
        out += Close(current);
    }
    return out;
}

CHtmlEdCtrl::CHtmlEdCtrl(QWidget* parent) : QTextEdit(parent) {
    setAcceptRichText(true);
    setContextMenuPolicy(Qt::NoContextMenu);
}

std::string CHtmlEdCtrl::BodyHtml() const { return CompactBodyHtml(*document()); }

void CHtmlEdCtrl::PasteHtml(const QString& html) {
    // textCursor() returns a copy, so it must be set back for the caret to end up behind the
    // inserted content.
    QTextCursor c = textCursor();
    c.insertHtml(html);
    setTextCursor(c);
}

void CHtmlEdCtrl::ClearDocument() {
    clear();
    // clear() can leave the typing format in place when the caret is already at the start; without
    // this, new text could keep the old font.
    setCurrentCharFormat(QTextCharFormat());
    setReadOnly(false);
}

void CHtmlEdCtrl::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (event->modifiers() & Qt::ControlModifier)
            emit nextLineRequested();
        else
            emit sendRequested();
        // The base class never sees the key, so no line break is inserted here.
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void CHtmlEdCtrl::mousePressEvent(QMouseEvent* event) {
    // Kept from the base class, so a right click does not move the caret or drop the selection.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTextEdit::mousePressEvent(event);
}

void CHtmlEdCtrl::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void CHtmlEdCtrl::AutomationDescribe(nlohmann::json& out) const { out["html"] = BodyHtml(); }

bool CHtmlEdCtrl::AutomationActivate(const nlohmann::json& request, std::string& error) {
    auto k = request.find("key");
    // False means the request has no text "key"; an unknown key returns true with `error` set.
    if (k == request.end() || !k->is_string()) return false;
    std::string key = k->get<std::string>();
    Qt::KeyboardModifiers mods = Qt::NoModifier;
    if (key == "ctrl+enter")
        mods = Qt::ControlModifier;
    else if (key != "enter") {
        error = "key must be \"enter\" or \"ctrl+enter\"";
        return true;
    }
    Automation::Defer(this, [this, mods] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, mods);
        keyPressEvent(&press);
    });
    return true;
}
