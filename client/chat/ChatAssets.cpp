/*
 * Finds the folder of delivered files, copies what is lacking into the profile folder, and builds
 * background picture paths there. Seeding depends on the folder search, while the picture paths
 * come from the profile alone.
 */
#include "client/chat/ChatAssets.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "client/platform/Profile.h"

#ifndef TOLVANE_BUILD_ASSET_DIR
#define TOLVANE_BUILD_ASSET_DIR ""
#endif

namespace {

bool HoldsAssets(const QString& folder) {
    return !folder.isEmpty() && QFileInfo::exists(folder + QStringLiteral("/face/face1.htm"));
}

}  // namespace

std::string AssetFolder() {
    QStringList candidates;
    // applicationDirPath needs an application object, so without one only the build-time folder is
    // tried.
    if (QCoreApplication::instance()) {
        QString bin = QCoreApplication::applicationDirPath();
        candidates << bin + QStringLiteral("/assets")
                   << bin + QStringLiteral("/../share/tolvane/assets");
    }
    candidates << QString::fromUtf8(TOLVANE_BUILD_ASSET_DIR);
    for (const QString& c : candidates)
        if (HoldsAssets(c)) return QDir(c).absolutePath().toStdString();
    return {};
}

bool SeedProfileAssets(const std::string& profileFolder) {
    QString from = QString::fromStdString(AssetFolder());
    if (from.isEmpty()) return false;
    QDir source(from), target(QString::fromStdString(profileFolder));
    bool ok = true;
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString file = it.next();
        QString rel = source.relativeFilePath(file);
        if (rel.startsWith(QLatin1Char('.'))) continue;  // build stamps
        QString dest = target.filePath(rel);
        if (QFileInfo::exists(dest)) continue;
        // QFile::copy does not create folders, so the target's parent folder has to exist first.
        QDir().mkpath(QFileInfo(dest).absolutePath());
        // A failed copy does not stop the loop: the remaining files are still tried, and a later
        // call retries those still absent.
        if (!QFile::copy(file, dest)) ok = false;
    }
    return ok;
}

std::string BackgroundBitmapPath(int id) {
    return AppConfig::Instance().ProfilePath("background/bitmap/" + std::to_string(id) + ".bmp");
}
