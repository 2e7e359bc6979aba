/*
 * Draws the shell's small icons with QPainter instead of loading image files. ShellIcon turns an
 * id into an index, takes the shape and colour at that index from kLooks and has Draw paint them
 * at two sizes, except for the tray id, which gets the program's icon. ShellImageList asks for the
 * ids in order, so a position in its list equals a position in the table.
 */
#include "client/platform/ShellIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace {

// Each image: a shape and a colour, so that groups, rooms and friends are told apart at a glance.
enum class Shape { Folder, Film, Screen, Person, Reel, Arrow, Share, Star, Bubble, Dot };

struct IconLook {
    Shape shape;
    QColor colour;
};

// Entries must stay in id order: id 155 gives index 5, the arrow. The entry for 153 is not drawn,
// but it keeps the later ones in their places.
const IconLook kLooks[kShellIconCount] = {
    {Shape::Folder, QColor(0xd8, 0xa4, 0x30)},  // 150 group / offline friend
    {Shape::Film, QColor(0x3a, 0x6e, 0xc8)},    // 151 room in the tree
    {Shape::Screen, QColor(0xc8, 0x3a, 0x3a)},  // 152 room in the rooms folder
    {Shape::Person, QColor(0x2e, 0xa0, 0x4a)},  // 153: the program's icon instead
    {Shape::Reel, QColor(0x70, 0x50, 0xb0)},    // 154
    {Shape::Arrow, QColor(0x20, 0x90, 0xa0)},   // 155 download
    {Shape::Share, QColor(0xb0, 0x60, 0x20)},   // 156 share
    {Shape::Star, QColor(0xe0, 0xb0, 0x00)},    // 157
    {Shape::Bubble, QColor(0x50, 0x80, 0x50)},  // 158
    {Shape::Dot, QColor(0x80, 0x80, 0x80)},     // 159
};

QPixmap Draw(const IconLook& look, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below are laid out on a 32-unit square. At 16 pixels the factor is 0.5, and the
    // 1.5-unit outline becomes 0.75 pixels wide.
    p.scale(size / 32.0, size / 32.0);
    p.setPen(QPen(look.colour.darker(150), 1.5));
    p.setBrush(look.colour);
    switch (look.shape) {
        case Shape::Folder:
            p.drawRoundedRect(QRectF(3, 9, 26, 19), 2, 2);
            p.drawRect(QRectF(3, 6, 11, 4));
            break;
        case Shape::Film:
            p.drawRect(QRectF(4, 6, 24, 20));
            p.setBrush(Qt::white);
            // y takes 8, 13, 18 and 23, and the last pair of holes ends at 26, the film's lower
            // edge.
            for (int y = 8; y < 26; y += 5) {
                p.drawRect(QRectF(6, y, 3, 3));
                p.drawRect(QRectF(23, y, 3, 3));
            }
            break;
        case Shape::Screen:
            p.drawRoundedRect(QRectF(3, 5, 26, 17), 2, 2);
            p.drawRect(QRectF(13, 22, 6, 4));
            p.drawRect(QRectF(9, 26, 14, 2));
            break;
        case Shape::Person:
            p.drawEllipse(QRectF(10, 3, 12, 12));
            p.drawRoundedRect(QRectF(5, 16, 22, 13), 6, 6);
            break;
        case Shape::Reel:
            p.drawEllipse(QRectF(3, 3, 26, 26));
            p.setBrush(Qt::white);
            p.drawEllipse(QRectF(13, 13, 6, 6));
            break;
        case Shape::Arrow: {
            QPainterPath path;
            path.moveTo(12, 3);
            path.lineTo(20, 3);
            path.lineTo(20, 15);
            path.lineTo(27, 15);
            path.lineTo(16, 28);
            path.lineTo(5, 15);
            path.lineTo(12, 15);
            path.closeSubpath();
            p.drawPath(path);
            break;
        }
        case Shape::Share:
            p.drawEllipse(QRectF(4, 12, 8, 8));
            p.drawEllipse(QRectF(20, 4, 8, 8));
            p.drawEllipse(QRectF(20, 20, 8, 8));
            p.drawLine(QPointF(11, 15), QPointF(21, 9));
            p.drawLine(QPointF(11, 17), QPointF(21, 23));
            break;
        case Shape::Star: {
            QPolygonF star;
            for (int i = 0; i < 10; ++i) {
                // Ten points, 36 degrees apart, alternate between radius 14 and 6. Starting at
                // minus 90 degrees puts point 0 at (16, 3), the upper tip, since y grows
                // downwards.
                double r = i % 2 ? 6 : 14, a = 3.14159265 / 5 * i - 3.14159265 / 2;
                star << QPointF(16 + r * std::cos(a), 17 + r * std::sin(a));
            }
            p.drawPolygon(star);
            break;
        }
        case Shape::Bubble:
            p.drawRoundedRect(QRectF(3, 4, 26, 18), 6, 6);
            // The tail starts at 21, one unit inside the body, which ends at 22, so no gap shows
            // between them.
            p.drawPolygon(QPolygonF({QPointF(8, 21), QPointF(14, 21), QPointF(7, 28)}));
            break;
        case Shape::Dot:
            p.drawEllipse(QRectF(8, 8, 16, 16));
            break;
    }
    return pm;
}

}  // namespace

QIcon ShellIcon(int id) {
    int index = id - kFirstShellIcon;
    // Must come before the table is read: 149 gives -1 and 160 gives 10, both outside it.
    if (index < 0 || index >= kShellIconCount) return {};
    if (id == kTrayIconId) return ProgramIcon();
    QIcon icon;
    icon.addPixmap(Draw(kLooks[index], 16));
    icon.addPixmap(Draw(kLooks[index], 32));
    return icon;
}

std::vector<QIcon> ShellImageList() {
    std::vector<QIcon> out;
    for (int i = 0; i < kShellIconCount; ++i) out.push_back(ShellIcon(kFirstShellIcon + i));
    return out;
}

