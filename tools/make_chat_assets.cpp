// Draws the chat's data files: the face pictures and the face picker page, the twelve flowers, the
// background pages, the pane background picture, the nine room background bitmaps and the room
// window's bottom strip.
// usage: make_chat_assets OUTDIR
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kFaceCount = 40;
// The eye and mouth positions in DrawFace and the width and height in the picker page are written
// for 24 pixels, so a new size needs changes there too.
constexpr int kFaceSize = 24;

// ---- a small GIF89a writer: 256-colour palette (index 0 transparent), LZW with a clear code
// before the table would need 10-bit codes, so every code is 9 bits wide.
class BitWriter {
public:
    // Packs codes from the lowest bit up, as GIF requires, and keeps fewer than 8 bits between
    // calls. Code 256 in 9 bits emits 0x00 and leaves a single 1 bit; code 5 then makes 1 + 5 * 2
    // = 11, emits 0x0B and leaves two zero bits.
    void Put(int code, int width) {
        acc_ |= uint32_t(code) << bits_;
        bits_ += width;
        while (bits_ >= 8) {
            bytes_.push_back(char(acc_ & 0xFF));
            acc_ >>= 8;
            bits_ -= 8;
        }
    }
    // Emits the last partial byte, its unused high bits zero. Meant as the last call, since the
    // leftover bits are not cleared.
    QByteArray Finish() {
        if (bits_ > 0) bytes_.push_back(char(acc_ & 0xFF));
        return bytes_;
    }

private:
    QByteArray bytes_;
    uint32_t acc_ = 0;
    int bits_ = 0;
};

// Rounds red and blue to 6 levels and green to 7, giving 1 to 252 and leaving 0 for transparent.
// For (255, 214, 64) the levels are 5, 5 and 1, so the index is 1 + (5 * 7 + 5) * 6 + 1 = 242.
int PaletteIndex(QRgb c) {
    // 6x7x6 colour cube from index 1.
    int r = (qRed(c) * 5 + 127) / 255, g = (qGreen(c) * 6 + 127) / 255,
        b = (qBlue(c) * 5 + 127) / 255;
    return 1 + (r * 7 + g) * 6 + b;
}

// Undoes PaletteIndex up to the rounding: 242 gives levels 5, 5 and 1 again, which is the colour
// (255, 212, 51). Valid for 1 to 252; WriteGif fills the other entries itself.
QRgb PaletteColor(int index) {
    int v = index - 1, b = v % 6, g = (v / 6) % 7, r = v / 42;
    return qRgb(r * 255 / 5, g * 255 / 6, b * 255 / 5);
}

// Builds the whole file in memory and writes it in one go. False when the file cannot be opened or
// takes fewer bytes than given.
bool WriteGif(const QImage& source, const QString& path) {
    QImage img = source.convertToFormat(QImage::Format_ARGB32);
    QByteArray out("GIF89a");
    // GIF stores its 16-bit numbers low byte first.
    auto u16 = [&](int v) {
        out.push_back(char(v & 0xFF));
        out.push_back(char((v >> 8) & 0xFF));
    };
    u16(img.width());
    u16(img.height());
    out.push_back(char(0xF7));  // global table of 256 entries
    out.push_back(char(0));
    out.push_back(char(0));
    for (int i = 0; i < 256; ++i) {
        // The colour cube ends at 252, but the header promises 256 entries, so 0 and 253 to 255
        // are filled with white.
        QRgb c = (i == 0 || i > 252) ? qRgb(255, 255, 255) : PaletteColor(i);
        out.push_back(char(qRed(c)));
        out.push_back(char(qGreen(c)));
        out.push_back(char(qBlue(c)));
    }
    // Graphic control extension: index 0 is transparent.
    out.append("\x21\xF9\x04\x01\x00\x00\x00\x00", 8);
    // Image descriptor: one picture at the origin covering the full canvas, with no colour table
    // of its own and no interlacing.
    out.push_back(char(0x2C));
    u16(0);
    u16(0);
    u16(img.width());
    u16(img.height());
    out.push_back(char(0));
    out.push_back(char(8));  // minimum code size
    BitWriter bits;
    // These follow from the minimum code size of 8: the first two codes after the 256 palette
    // indexes.
    const int clear = 256, end = 257;
    int sinceClear = 0;
    bits.Put(clear, 9);
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            QRgb c = img.pixel(x, y);
            // GIF has no partial transparency, so the smoothed edge of a face becomes either fully
            // clear or fully solid at half alpha.
            int index = qAlpha(c) < 128 ? 0 : PaletteIndex(c);
            // Only plain indexes are written, but a decoder still adds a table entry for each code
            // after the first, starting at 258. 250 codes bring it to 506; past 511 it would
            // expect 10-bit codes and misread the rest.
            if (sinceClear == 250) {
                bits.Put(clear, 9);
                sinceClear = 0;
            }
            bits.Put(index, 9);
            ++sinceClear;
        }
    }
    bits.Put(end, 9);
    QByteArray data = bits.Finish();
    // Image data goes out in blocks of at most 255 bytes, each led by its length. A 24x24 face has
    // 576 pixels, 3 clears and an end code, so 580 codes of 9 bits fill 653 bytes: blocks of 255,
    // 255 and 143.
    for (int at = 0; at < data.size(); at += 255) {
        int n = qMin(255, int(data.size()) - at);
        out.push_back(char(n));
        out.append(data.mid(at, n));
    }
    // An empty block ends the image data, and 0x3B ends the file.
    out.push_back(char(0));
    out.push_back(char(0x3B));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// ---- faces: a round face; colour, eyes and mouth vary with the number. 15 smiles, 16 is sad.
enum Mouth { kSmile, kSad, kOpen, kFlat, kGrin, kTongue };
// DrawFace casts remainders to these two enums, so its divisors 6 and 5 must match the number of
// mouths and eyes.
enum Eyes { kDots, kClosed, kWink, kHearts, kCrosses };

QImage DrawFace(int n) {
    static const QColor colors[] = {QColor(255, 214, 64), QColor(255, 170, 60),
                                    QColor(250, 150, 170), QColor(150, 220, 120),
                                    QColor(140, 190, 255)};
    // Face 17 has 17 % 6 = 5, the tongue; (17 / 6) % 5 = 2, the wink; and (17 / 3) % 5 = 0, the
    // first skin colour.
    Mouth mouth = Mouth(n % 6);
    Eyes eyes = Eyes((n / 6) % 5);
    QColor skin = colors[(n / 3) % 5];
    if (n == 15) mouth = kSmile, eyes = kDots, skin = colors[0];
    if (n == 16) mouth = kSad, eyes = kDots, skin = colors[0];

    QImage img(kFaceSize, kFaceSize, QImage::Format_ARGB32);
    // What stays transparent outside the circle becomes index 0 in WriteGif.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 80, 0), 1.2));
    p.setBrush(skin);
    p.drawEllipse(QRectF(1.5, 1.5, kFaceSize - 3, kFaceSize - 3));
    QPen ink(QColor(60, 30, 0), 1.6);
    p.setPen(ink);
    p.setBrush(QColor(60, 30, 0));
    for (int side = 0; side < 2; ++side) {
        // The eyes sit 3.5 pixels to either side of the middle at 12.
        double x = side ? 15.5 : 8.5, y = 9.5;
        switch (eyes) {
            case kDots:
                p.drawEllipse(QPointF(x, y), 1.4, 1.8);
                break;
            case kClosed:
                // Qt counts arc angles in sixteenths of a degree, counterclockwise from three
                // o'clock, so this is the upper half of the ellipse.
                p.drawArc(QRectF(x - 2.5, y - 1, 5, 4), 0, 180 * 16);
                break;
            case kWink:
                if (side)
                    p.drawLine(QPointF(x - 2, y), QPointF(x + 2, y));
                else
                    p.drawEllipse(QPointF(x, y), 1.4, 1.8);
                break;
            case kHearts: {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(220, 20, 60));
                QPainterPath h;
                h.moveTo(x, y + 2.5);
                h.cubicTo(x - 4, y - 0.5, x - 1.5, y - 3.5, x, y - 1);
                h.cubicTo(x + 1.5, y - 3.5, x + 4, y - 0.5, x, y + 2.5);
                p.drawPath(h);
                // The heart was drawn without a pen. If the ink pen were not put back, a mouth
                // made only of lines would not show.
                p.setPen(ink);
                p.setBrush(QColor(60, 30, 0));
                break;
            }
            case kCrosses:
                p.drawLine(QPointF(x - 1.8, y - 1.8), QPointF(x + 1.8, y + 1.8));
                p.drawLine(QPointF(x - 1.8, y + 1.8), QPointF(x + 1.8, y - 1.8));
                break;
        }
    }
    p.setBrush(Qt::NoBrush);
    QRectF m(6.5, 9.5, 11, 8);
    switch (mouth) {
        case kSmile:
            // From 200 to 340 degrees, the bottom of the ellipse. The sad mouth takes 20 to 160
            // degrees, the top of a lower one.
            p.drawArc(m, 200 * 16, 140 * 16);
            break;
        case kSad:
            p.drawArc(QRectF(7, 15, 10, 7), 20 * 16, 140 * 16);
            break;
        case kOpen:
            p.setBrush(QColor(120, 20, 20));
            p.drawEllipse(QPointF(12, 16.5), 2.5, 2.5);
            break;
        case kFlat:
            p.drawLine(QPointF(8, 16.5), QPointF(16, 16.5));
            break;
        case kGrin:
            p.setBrush(Qt::white);
            p.drawChord(m, 180 * 16, 180 * 16);
            break;
        case kTongue:
            p.drawArc(m, 200 * 16, 140 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(230, 80, 100));
            p.drawEllipse(QPointF(13, 18.5), 2, 2);
            break;
    }
    return img;
}

// ---- flowers: petals around a heart, colours and petal count from the number.
QImage DrawFlower(int n) {
    static const QColor petals[] = {
        QColor(255, 182, 193), QColor(255, 255, 255), QColor(255, 120, 160), QColor(200, 30, 60),
        QColor(255, 200, 80),  QColor(90, 140, 255),  QColor(200, 120, 255), QColor(230, 40, 90),
        QColor(250, 250, 210), QColor(120, 200, 120), QColor(255, 60, 60),   QColor(170, 200, 255)};
    QImage img(64, 64, QImage::Format_RGB32);
    img.fill(QColor(250, 248, 240));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Stem and leaf come first so that the petals cover the upper end of the stem.
    p.setPen(QPen(QColor(40, 120, 40), 3));
    p.drawLine(QPointF(32, 34), QPointF(32, 62));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 150, 60));
    p.drawEllipse(QRectF(33, 46, 12, 6));
    // Five to eight petals, so flower 6 has 5 + 6 % 4 = 7.
    int count = 5 + n % 4;
    p.setBrush(petals[n % 12]);
    p.setPen(QPen(petals[n % 12].darker(130), 1));
    for (int k = 0; k < count; ++k) {
        // Spreads the petals evenly: with five of them each is turned 72 degrees from the last.
        // Their centres lie 11 from the middle and their radius is 9, so the flower reaches 20 out
        // and stays inside the picture.
        double a = 2 * M_PI * k / count;
        p.drawEllipse(QPointF(32 + 11 * std::cos(a), 24 + 11 * std::sin(a)), 9, 9);
    }
    // Drawn last, over the inner ends of the petals.
    p.setBrush(QColor(250, 210, 40));
    p.drawEllipse(QPointF(32, 24), 6, 6);
    return img;
}

// ---- backgrounds
QImage DrawPaneBackground() {
    QImage img(480, 360, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, 360);
    g.setColorAt(0, QColor(250, 252, 255));
    g.setColorAt(1, QColor(225, 236, 250));
    // A new QImage holds undefined pixels, so the fill has to cover all of it before the lines are
    // drawn.
    p.fillRect(img.rect(), g);
    p.setPen(QPen(QColor(205, 220, 240), 1));
    // Each line climbs 360 pixels while moving 360 to the right. Starting at -360 brings the
    // pattern into the upper left corner as well.
    for (int x = -360; x < 480; x += 24) p.drawLine(x, 360, x + 360, 0);
    return img;
}

// The bottom strip of the room window (picture 1096), stretched over the window's width: a
// band that reads as the foot of a screen, made of lines only so that it stretches cleanly.
QImage DrawRoomStrip() {
    QImage img(1024, 40, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, 40);
    g.setColorAt(0, QColor(74, 104, 164));
    g.setColorAt(0.45, QColor(44, 66, 118));
    g.setColorAt(1, QColor(22, 34, 68));
    p.fillRect(img.rect(), g);
    p.setPen(QColor(168, 196, 240));
    p.drawLine(0, 0, 1023, 0);
    p.setPen(QColor(120, 150, 205));
    p.drawLine(0, 1, 1023, 1);
    p.setPen(QColor(12, 20, 44));
    p.drawLine(0, 39, 1023, 39);
    return img;
}

// k picks the colour directly and must be 0 to 8; the pattern repeats every three, so tile 4 gets
// the crossed diagonals.
QImage DrawTile(int k) {
    static const QColor base[] = {
        QColor(212, 208, 200), QColor(200, 220, 240), QColor(230, 215, 190),
        QColor(210, 235, 210), QColor(240, 210, 220), QColor(220, 220, 240),
        QColor(235, 235, 205), QColor(200, 230, 230), QColor(225, 205, 240)};
    QImage img(32, 32, QImage::Format_RGB32);
    QColor c = base[k];
    img.fill(c);
    QPainter p(&img);
    p.setPen(QPen(c.darker(112), 1));
    switch (k % 3) {
        case 0:
            // The spacing of 8 divides the tile height of 32, so the lines stay evenly spaced
            // where tiles meet.
            for (int i = 0; i < 32; i += 8) p.drawLine(0, i, 31, i);
            break;
        case 1:
            p.drawLine(0, 0, 31, 31);
            p.drawLine(0, 31, 31, 0);
            break;
        case 2:
            p.setBrush(c.darker(106));
            p.drawEllipse(QPointF(16, 16), 6, 6);
            break;
    }
    return img;
}

bool WriteText(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Leaves the html element open; each page adds its body and the closing tags. The pages contain
// only ASCII, which reads the same in the declared character set.
const char* const kPageHead =
    "<html><head><META http-equiv=Content-Type content=\"text/html; charset=gb2312\">"
    "<title></title></head>";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_chat_assets OUTDIR\n");
        return 2;
    }
    // Must be set before the application object is created, which is when Qt picks its platform;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QDir out(QString::fromLocal8Bit(argv[1]));
    // mkpath also creates the parent folders. The writers below do not create any, so this has to
    // come first.
    for (const char* sub : {"face/img", "flower/img", "background/img", "background/bitmap"})
        out.mkpath(QString::fromLatin1(sub));
    // Collected with &=, which does not short-circuit: after a failed file the others are still
    // written, and only the exit code tells.
    bool ok = true;

    QByteArray picker = QByteArray(kPageHead) + "<body bgcolor=#ffffff><table cellspacing=2>";
    for (int n = 1; n <= kFaceCount; ++n) {
        QString name = QStringLiteral("%1.gif").arg(n);
        ok &= WriteGif(DrawFace(n), out.filePath(QStringLiteral("face/img/") + name));
        // Rows of ten: a row opens at 1, 11, 21 and 31 and closes at 10, 20, 30 and 40. A face
        // count that is not a multiple of ten would leave the last row unclosed.
        if ((n - 1) % 10 == 0) picker += "<tr>";
        picker += "<td><a href=\"#" + name.toLatin1() + "\"><img src=\"img/" + name.toLatin1() +
                  "\" border=0 width=24 height=24></a></td>";
        if (n % 10 == 0) picker += "</tr>";
    }
    picker += "</table></body></html>";
    ok &= WriteText(out.filePath(QStringLiteral("face/face1.htm")), picker);

    // The position in this list is the number given to DrawFlower, so reordering the names changes
    // which picture each one gets.
    static const char* const flowers[] = {"出水芙蓉", "纯洁的心", "粉霞满天", "风华绝代",
                                          "佳节佳人", "蓝色幻想", "梦幻之心", "情深款款",
                                          "天使",     "香草森林", "真的爱你", "最真的梦"};
    for (int n = 0; n < 12; ++n)
        ok &= DrawFlower(n).save(
            out.filePath(QStringLiteral("flower/img/") + QString::fromUtf8(flowers[n]) + ".jpg"),
            "JPG", 90);

    ok &= DrawPaneBackground().save(out.filePath(QStringLiteral("background/img/bkBigImg.jpg")),
                                    "JPG", 90);
    // File names of the tiles, paired by position with the nine colours in DrawTile.
    static const int bitmaps[] = {168, 188, 189, 190, 191, 192, 193, 194, 196};
    for (int k = 0; k < 9; ++k)
        ok &= DrawTile(k).save(
            out.filePath(QStringLiteral("background/bitmap/%1.bmp").arg(bitmaps[k])), "BMP");

    ok &= DrawRoomStrip().save(out.filePath(QStringLiteral("background/bitmap/RoomStrip.bmp")),
                               "BMP");

    // The picture path is relative to the page's own folder, background, where the pane picture
    // was saved above.
    QByteArray blank = QByteArray(kPageHead) +
                       "<body background='img/bkBigImg.jpg' bgProperties=fixed></body></html>";
    ok &= WriteText(out.filePath(QStringLiteral("background/BLANK.HTM")), blank);
    ok &= WriteText(
        out.filePath(QStringLiteral("background/ChatBk.htm")),
        QByteArray(kPageHead) + "<body bgcolor=#f4f8ff bgProperties=fixed></body></html>");
    if (!ok) std::fprintf(stderr, "make_chat_assets: could not write every file\n");
    return ok ? 0 : 1;
}
