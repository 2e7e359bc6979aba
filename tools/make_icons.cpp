// Writes the programs' icons for the desktop's icon theme, from the drawings the programs use
// themselves: OUTDIR/hicolor/<N>x<N>/apps/<name>.png for each size and
// OUTDIR/hicolor/scalable/apps/<name>.svg.
// usage: make_icons OUTDIR
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "client/platform/ProgramIcons.h"

namespace {

// Renders each program's drawing at every listed size as a PNG, then writes its SVG once. The
// first file that cannot be written ends the run with status 1, and files written before it stay
// in place.
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

struct Program {
    ProgramIconKind kind;
    const char* name;
};
constexpr Program kPrograms[] = {{ProgramIconKind::Tolvane, "tolvane"},
                                 {ProgramIconKind::Plovern, "plovern"}};

// A failed mkpath is not checked here because the open that follows then fails too. A short write
// also counts as failure, since the byte count must match in full.
bool Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons OUTDIR\n");
        return 2;
    }
    // Must come before QGuiApplication, which picks its platform plugin when constructed;
    // offscreen lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QString root = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor/");
    for (const Program& p : kPrograms) {
        QString name = QString::fromLatin1(p.name);
        for (int size : kSizes) {
            // One arg() call fills both %1 marks, so 16 gives 16x16/apps/.
            QString path = root + QStringLiteral("%1x%1/apps/").arg(size) + name + ".png";
            QDir().mkpath(QFileInfo(path).absolutePath());
            if (!RenderProgramIcon(p.kind, size).save(path, "PNG")) {
                std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
                return 1;
            }
        }
        QString svg = root + QStringLiteral("scalable/apps/") + name + ".svg";
        if (!Write(svg, ProgramIconSvg(p.kind).toUtf8())) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(svg));
            return 1;
        }
    }
    return 0;
}
