#pragma once

#include <QIcon>
#include <QImage>
#include <QString>
#include <vector>

// The programs' icons, one drawing each for every size: the client's window, tray and menu icon,
// and the converter's. tools/make_icons writes the same drawings as PNG and SVG for the desktop,
// so the installed icons and the ones the programs draw are one picture.
enum class ProgramIconKind { Tolvane, Plovern };

// One shape of a drawing, on a 64-unit square.
struct IconShape {
    enum Kind { RoundRect, Ellipse, Polygon } kind;
    std::vector<double> coords;  // x, y, width, height (RoundRect, Ellipse); x0, y0, x1, ... (Polygon)
    unsigned fill;               // 0xRRGGBB
    double radius = 0;           // RoundRect corner
    unsigned stroke = 0;         // 0xRRGGBB, drawn when strokeWidth > 0
    double strokeWidth = 0;
};

inline constexpr int kProgramIconGrid = 64;

const std::vector<IconShape>& ProgramIconShapes(ProgramIconKind kind);
// The drawing at `size` x `size` pixels, transparent around it.
QImage RenderProgramIcon(ProgramIconKind kind, int size);
// The drawing as an SVG document.
QString ProgramIconSvg(ProgramIconKind kind);
// The drawing at the sizes of menus, title bars and trays.
QIcon ProgramIcon(ProgramIconKind kind = ProgramIconKind::Tolvane);
