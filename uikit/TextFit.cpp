/*
 * Compares the pixels a control's text needs with the room its style gives it, and widens rows of
 * controls to suit. FitRow asks WidthFor for each control, which relies on Measure to pick the
 * button or label calculation. Nothing is cached: results come from the current geometry, font and
 * style, so controls need their initial geometry first.
 */
#include "uikit/TextFit.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

namespace TextFit {
namespace {

// Carries the flat and default flags because a style may reserve different frame space for such
// push buttons.
QStyleOptionButton ButtonOption(const QAbstractButton* b) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.icon = b->icon();
    opt.iconSize = b->iconSize();
    if (auto* push = qobject_cast<const QPushButton*>(b)) {
        if (push->isFlat()) opt.features |= QStyleOptionButton::Flat;
        if (push->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
        if (push->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
    }
    return opt;
}

std::optional<TextRoom> MeasureButton(const QAbstractButton* b) {
    if (b->text().isEmpty()) return std::nullopt;
    QStyleOptionButton opt = ButtonOption(b);
    QStyle::SubElement element = QStyle::SE_PushButtonContents;
    if (qobject_cast<const QCheckBox*>(b)) element = QStyle::SE_CheckBoxContents;
    else if (qobject_cast<const QRadioButton*>(b)) element = QStyle::SE_RadioButtonContents;
    else if (!qobject_cast<const QPushButton*>(b)) return std::nullopt;
    QRect room = b->style()->subElementRect(element, &opt, b);
    TextRoom r;
    r.text = b->text();
    // The mnemonic flag keeps the ampersand marker out of the width: "&Save" measures as "Save".
    QSize text = b->fontMetrics().size(Qt::TextShowMnemonic, r.text);
    r.neededWidth = text.width();
    r.neededHeight = b->fontMetrics().height();
    r.width = room.width();
    r.height = room.height();
    // A push button draws its icon beside the text inside the same room.
    if (element == QStyle::SE_PushButtonContents && !b->icon().isNull())
        r.neededWidth += b->iconSize().width() + 4;
    return r;
}

std::optional<TextRoom> MeasureLabel(const QLabel* l) {
    if (l->text().isEmpty() || !l->pixmap().isNull()) return std::nullopt;
    QRect room = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    if (l->indent() > 0) room.adjust(l->indent(), 0, 0, 0);
    TextRoom r;
    r.text = l->text();
    r.width = room.width();
    r.height = room.height();
    bool rich = l->textFormat() == Qt::RichText ||
                (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    if (rich) {
        QTextDocument doc;
        doc.setDefaultFont(l->font());
        doc.setDocumentMargin(0);
        doc.setHtml(l->text());
        if (l->wordWrap()) doc.setTextWidth(room.width());
        r.neededWidth = l->wordWrap() ? int(std::ceil(doc.documentLayout()->documentSize().width()))
                                      : int(std::ceil(doc.idealWidth()));
        r.neededHeight = int(std::ceil(doc.documentLayout()->documentSize().height()));
        // Wrapped text is capped at the room's width, so a lack of space shows up as needed
        // height.
        if (l->wordWrap()) r.neededWidth = std::min(r.neededWidth, r.width);
        return r;
    }
    QFontMetrics fm = l->fontMetrics();
    if (l->wordWrap()) {
        // The very tall box keeps height from limiting the wrap, and the minimum of 1 keeps its
        // width positive when the label has no room.
        QRect box = fm.boundingRect(QRect(0, 0, std::max(1, room.width()), 1 << 20),
                                    Qt::TextWordWrap | Qt::TextShowMnemonic, r.text);
        r.neededWidth = std::min(box.width(), r.width);
        r.neededHeight = box.height();
    } else {
        QSize s = fm.size(Qt::TextShowMnemonic, r.text);
        r.neededWidth = s.width();
        r.neededHeight = s.height();
    }
    return r;
}

}  // namespace

std::optional<TextRoom> Measure(const QWidget* control) {
    if (auto* b = qobject_cast<const QAbstractButton*>(control)) return MeasureButton(b);
    if (auto* l = qobject_cast<const QLabel*>(control)) return MeasureLabel(l);
    return std::nullopt;
}

// A control that can't be measured keeps its width. A label 80 wide with a room of 76 and text of
// 100 has 4 around it and gets 104. A wrapping label never widens here, as its needed width is
// capped at its room.
int WidthFor(const QWidget* control) {
    std::optional<TextRoom> r = Measure(control);
    if (!r) return control->width();
    // What the style keeps around the text room (frame, indicator, default ring) stays; a push
    // button also keeps the style's button margin so its text does not touch the bevel.
    int around = control->width() - r->width;
    if (qobject_cast<const QPushButton*>(control))
        around += control->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, control);
    return std::max(control->width(), r->neededWidth + around);
}

void FitRow(const std::vector<QWidget*>& row, Anchor anchor) {
    if (row.empty()) return;
    std::vector<int> widths;
    bool oneWidth = true;
    for (QWidget* w : row) {
        widths.push_back(WidthFor(w));
        // Compares the widths from before any growth; two buttons of 75 that need 80 and 110 both
        // become 110.
        oneWidth = oneWidth && w->width() == row.front()->width();
    }
    if (oneWidth && row.size() > 1) {
        int widest = *std::max_element(widths.begin(), widths.end());
        std::fill(widths.begin(), widths.end(), widest);
    }
    std::vector<int> xs;
    int x = row.front()->x();
    for (size_t i = 0; i < row.size(); ++i) {
        // The gap comes from the old geometry, so every position is worked out before any control
        // moves. Buttons at 50 and 140, each 80 wide, have a gap of 10; grown to 100, the second
        // starts at 160.
        if (i > 0) x += widths[i - 1] + (row[i]->x() - (row[i - 1]->x() + row[i - 1]->width()));
        xs.push_back(x);
    }
    int oldRight = row.back()->x() + row.back()->width();
    int growth = xs.back() + widths.back() - oldRight;
    // In that example the right edge goes from 220 to 260, a growth of 40. Left leaves the row at
    // 50 and 160, Centre shifts it to 30 and 140, and Right to 10 and 120, ending at 220 again.
    int shift = anchor == Anchor::Left ? 0 : anchor == Anchor::Right ? -growth : -growth / 2;
    // The fixed width must change before setGeometry, which would otherwise clamp the control to
    // its old limits.
    for (size_t i = 0; i < row.size(); ++i) {
        QWidget* c = row[i];
        // A control of fixed width keeps a fixed width, the new one.
        if (c->minimumWidth() == c->maximumWidth()) c->setFixedWidth(widths[i]);
        c->setGeometry(xs[i] + shift, c->y(), widths[i], c->height());
    }
}

}  // namespace TextFit
