/*
 * Keeps each program icon as one list of shapes and turns it into pixels or SVG text.
 * RenderProgramIcon paints the list at a given size, ProgramIconSvg writes the same list as
 * elements, and ProgramIcon gathers several rendered sizes into one QIcon. Shapes are drawn in
 * list order, later ones covering earlier ones, so the background has to stay first. Both outputs
 * read the coordinates by the shape's kind: a rectangle or ellipse entry must hold four values, a
 * polygon x, y pairs.
 */
#include "client/platform/ProgramIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

namespace {

// Tolvane: two people before a screen that shows a film.
const std::vector<IconShape> kTolvane = {
    {IconShape::RoundRect, {2, 2, 60, 60}, 0x1f4e8c, 12, 0x16365f, 2},
    {IconShape::RoundRect, {10, 9, 44, 27}, 0xf4f1e6, 3},
    {IconShape::Polygon, {27, 15, 27, 30, 40, 22.5}, 0xc83a3a},
    {IconShape::Ellipse, {14, 37, 12, 12}, 0x2ea04a},
    {IconShape::RoundRect, {10, 47, 20, 14}, 0x2ea04a, 6},
    {IconShape::Ellipse, {38, 37, 12, 12}, 0xe0b000},
    {IconShape::RoundRect, {34, 47, 20, 14}, 0xe0b000, 6},
};

// Plovern: a film strip turned into a file.
const std::vector<IconShape> kPlovern = {
    {IconShape::RoundRect, {2, 2, 60, 60}, 0x70509b, 12, 0x4e3870, 2},
    {IconShape::RoundRect, {8, 12, 20, 40}, 0x2b2b2b, 2},
    {IconShape::RoundRect, {10, 15, 3, 5}, 0xffffff},
    {IconShape::RoundRect, {10, 24, 3, 5}, 0xffffff},
    {IconShape::RoundRect, {10, 33, 3, 5}, 0xffffff},
    {IconShape::RoundRect, {10, 42, 3, 5}, 0xffffff},
    {IconShape::RoundRect, {23, 15, 3, 5}, 0xffffff},
    {IconShape::RoundRect, {23, 24, 3, 5}, 0xffffff},
    {IconShape::RoundRect, {23, 33, 3, 5}, 0xffffff},
    {IconShape::RoundRect, {23, 42, 3, 5}, 0xffffff},
    {IconShape::Polygon, {31, 27, 41, 27, 41, 19, 56, 32, 41, 45, 41, 37, 31, 37}, 0xf0c040},
};

QColor Rgb(unsigned rgb) { return QColor::fromRgb(QRgb(0xff000000u | rgb)); }

// Padding to six digits keeps leading zeros: 0x0000ff becomes "#0000ff", not "#ff".
QString Hex(unsigned rgb) { return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0')); }

// QString::number ignores the locale, so 22.5 is written with a point, as SVG requires, and 60 has
// no trailing zeros.
QString Num(double v) { return QString::number(v, 'g', 6); }

}  // namespace

const std::vector<IconShape>& ProgramIconShapes(ProgramIconKind kind) {
    // A kind other than Plovern gets the Tolvane drawing, so a new kind needs its own branch here.
    return kind == ProgramIconKind::Plovern ? kPlovern : kTolvane;
}

QImage RenderProgramIcon(ProgramIconKind kind, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and the shapes do not cover the corners.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes keep their 64-unit coordinates and the painter maps them. At size 32 the factor
    // is 0.5, so the background from 2 to 62 lands on 1 to 31 and its stroke of 2 becomes 1 pixel
    // wide.
    p.scale(double(size) / kProgramIconGrid, double(size) / kProgramIconGrid);
    for (const IconShape& s : ProgramIconShapes(kind)) {
        p.setBrush(Rgb(s.fill));
        if (s.strokeWidth > 0)
            p.setPen(QPen(Rgb(s.stroke), s.strokeWidth));
        else
            p.setPen(Qt::NoPen);
        const std::vector<double>& c = s.coords;
        switch (s.kind) {
            case IconShape::RoundRect:
                p.drawRoundedRect(QRectF(c[0], c[1], c[2], c[3]), s.radius, s.radius);
                break;
            case IconShape::Ellipse:
                p.drawEllipse(QRectF(c[0], c[1], c[2], c[3]));
                break;
            case IconShape::Polygon: {
                QPolygonF poly;
                // Six values give three points; an odd value left at the end is ignored.
                for (size_t i = 0; i + 1 < c.size(); i += 2) poly << QPointF(c[i], c[i + 1]);
                p.drawPolygon(poly);
                break;
            }
        }
    }
    return image;
}

QString ProgramIconSvg(ProgramIconKind kind) {
    QString out = QStringLiteral(
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
                      "viewBox=\"0 0 %1 %1\">\n")
                      .arg(kProgramIconGrid);
    for (const IconShape& s : ProgramIconShapes(kind)) {
        const std::vector<double>& c = s.coords;
        // Starts with a space, because it is placed directly after the last attribute of each
        // element.
        QString paint = QStringLiteral(" fill=\"%1\"").arg(Hex(s.fill));
        if (s.strokeWidth > 0)
            paint += QStringLiteral(" stroke=\"%1\" stroke-width=\"%2\"")
                         .arg(Hex(s.stroke), Num(s.strokeWidth));
        switch (s.kind) {
            case IconShape::RoundRect:
                out += QStringLiteral("  <rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                                      "rx=\"%5\"%6/>\n")
                           .arg(Num(c[0]), Num(c[1]), Num(c[2]), Num(c[3]), Num(s.radius), paint);
                break;
            case IconShape::Ellipse:
                // SVG wants the centre and radii where the table has the bounding box: 14, 37, 12,
                // 12 becomes centre 20, 43 with radii 6, 6.
                out += QStringLiteral("  <ellipse cx=\"%1\" cy=\"%2\" rx=\"%3\" ry=\"%4\"%5/>\n")
                           .arg(Num(c[0] + c[2] / 2), Num(c[1] + c[3] / 2), Num(c[2] / 2),
                                Num(c[3] / 2), paint);
                break;
            case IconShape::Polygon: {
                QStringList points;
                for (size_t i = 0; i + 1 < c.size(); i += 2)
                    points << Num(c[i]) + QLatin1Char(',') + Num(c[i + 1]);
                out += QStringLiteral("  <polygon points=\"%1\"%2/>\n")
                           .arg(points.join(QLatin1Char(' ')), paint);
                break;
            }
        }
    }
    return out + QStringLiteral("</svg>\n");
}

QIcon ProgramIcon(ProgramIconKind kind) {
    QIcon icon;
    // Each size is painted from the shapes rather than scaled from another bitmap. QPixmap needs a
    // QGuiApplication to exist, while RenderProgramIcon works on a QImage alone.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(RenderProgramIcon(kind, size)));
    return icon;
}
