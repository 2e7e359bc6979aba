/*
 * Hands web addresses, folders and films to the desktop or a player. Each accepted request is
 * first added to a list under a lock; in record-only mode it ends there and counts as a success,
 * otherwise it is launched.
 */
#include "client/shell/DesktopOpen.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QUrl>
#include <mutex>
#include <optional>

#include "client/platform/Profile.h"

namespace {

std::mutex g_lock;
QStringList g_opened;
std::optional<bool> g_recordOnly;

bool RecordOnly() {
    // The caller holds g_lock. An explicit setting wins, even false on the offscreen platform.
    if (g_recordOnly) return *g_recordOnly;
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

// Keeps `what` and tells whether the run only records.
bool Record(const QString& what) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_opened.push_back(what);
    return RecordOnly();
}

}  // namespace

bool IsWebAddress(const QString& address) {
    QUrl url(address.trimmed(), QUrl::StrictMode);
    // A bare host name without a scheme parses as a path, so its host is empty and it is refused.
    if (!url.isValid() || url.host().isEmpty()) return false;
    QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("ftp");
}

bool OpenWebAddress(const QString& address) {
    if (!IsWebAddress(address)) return false;
    if (Record(address.trimmed())) return true;
    return QDesktopServices::openUrl(QUrl(address.trimmed()));
}

bool OpenLocalFolder(const QString& folder) {
    if (folder.isEmpty()) return false;
    QUrl url = QUrl::fromLocalFile(folder);
    if (Record(url.toString())) return true;
    return QDesktopServices::openUrl(url);
}

bool PlayWithExternalPlayer(const QString& path) {
    if (path.isEmpty()) return false;
    // The setting may hold arguments: "player -f" gives the program "player" and the argument
    // "-f". The film's path is appended after the split, so spaces in it don't break it up.
    QStringList command =
        QProcess::splitCommand(QString::fromStdString(AppConfig::Instance().ExternalPlayer()));
    if (command.isEmpty()) command << QStringLiteral("xdg-open");
    QString program = command.takeFirst();
    command << path;
    if (Record(program + QLatin1Char(' ') + command.join(QLatin1Char(' ')))) return true;
    // True means only that the player started; it runs on independently of the client.
    return QProcess::startDetached(program, command);
}

QStringList OpenedAddresses() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_opened;
}

void SetDesktopOpenRecordOnly(bool recordOnly) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_recordOnly = recordOnly;
}
