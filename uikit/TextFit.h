#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

// Windows that place their controls at fixed pixel sizes were drawn for a smaller font than the
// desktop's CJK one: these measure a control's text against the room its style leaves for it,
// and grow a row of controls just enough, keeping its order and gaps.
namespace TextFit {

// The text of a button, check box, radio button or label, in pixels of its own font, and the
// room inside the control its style draws the text in.
struct TextRoom {
    QString text;
    int neededWidth = 0, neededHeight = 0;
    int width = 0, height = 0;
    bool Fits() const { return neededWidth <= width && neededHeight <= height; }
};

// Nothing for a control that shows no text of these kinds (a picture label, an empty button).
std::optional<TextRoom> Measure(const QWidget* control);

// The width the control needs to hold its text with its style's margins; never less than it has.
int WidthFor(const QWidget* control);

enum class Anchor { Left, Centre, Right };

// `row` lists controls of one row, left to right. Each grows to WidthFor; the others move so that
// their order and the gaps between them stay, the row keeping its left edge, its centre or its
// right edge. Controls that shared one width keep one width. Hidden controls keep their place.
void FitRow(const std::vector<QWidget*>& row, Anchor anchor = Anchor::Left);

}  // namespace TextFit
