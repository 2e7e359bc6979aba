/*
 * Paints the lists' row images with QPainter instead of loading them: each helper draws on a fresh
 * transparent pixmap, TransferImageList puts the results in their slots, and TransferIconImage
 * serves single icons from one list it keeps.
 */
#include "client/transfer/TransferIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "client/transfer/TransferListLogic.h"

namespace {

QPixmap Blank() {
    QPixmap pm(16, 16);
    // A new QPixmap has undefined contents, so without this fill the unpainted pixels could show
    // garbage.
    pm.fill(Qt::transparent);
    return pm;
}

// A down arrow into a tray: grey when stopped, green while it runs.
QPixmap Arrow(const QColor& colour) {
    QPixmap pm = Blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour.darker(150), 1));
    p.setBrush(colour);
    QPainterPath arrow;
    arrow.moveTo(6, 1);
    arrow.lineTo(10, 1);
    arrow.lineTo(10, 7);
    arrow.lineTo(13, 7);
    arrow.lineTo(8, 12);
    arrow.lineTo(3, 7);
    arrow.lineTo(6, 7);
    arrow.closeSubpath();
    p.drawPath(arrow);
    p.drawRect(QRectF(2, 13, 12, 2));
    return pm;
}

QPixmap Forbidden() {
    QPixmap pm = Blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xc0, 0x20, 0x20), 2.2));
    p.drawEllipse(QRectF(2, 2, 12, 12));
    // The circle has centre (8, 8) and radius 6; each end of the slash lies about 4.9 from that
    // centre, where the 2.2 wide ring begins.
    p.drawLine(QPointF(4.5, 11.5), QPointF(11.5, 4.5));
    return pm;
}

QPixmap Finished() {
    QPixmap pm = Blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x1a, 0x70, 0xc0), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
    return pm;
}

}  // namespace

std::vector<QIcon> TransferImageList() {
    std::vector<QIcon> icons(kTransferIconCount);
    icons[kIconStopped] = QIcon(Arrow(QColor(0x90, 0x90, 0x90)));
    icons[kIconRunning] = QIcon(Arrow(QColor(0x2e, 0xa0, 0x4a)));
    icons[2] = QIcon(Blank());
    icons[kIconForbidden] = QIcon(Forbidden());
    icons[kIconFinished] = QIcon(Finished());
    return icons;
}

QIcon TransferIconImage(int index) {
    // Built once, on the first call, which must come after the GUI application exists because
    // pixmaps need it.
    static const std::vector<QIcon> icons = TransferImageList();
    // Any index outside the list, such as the -1 that RowIcon gives for a missing row, yields a
    // null icon.
    if (index < 0 || index >= static_cast<int>(icons.size())) return QIcon();
    return icons[size_t(index)];
}
