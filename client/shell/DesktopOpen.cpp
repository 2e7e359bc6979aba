#include "client/shell/DesktopOpen.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <mutex>
#include <optional>

namespace {

std::mutex g_lock;
QStringList g_opened;
std::optional<bool> g_recordOnly;

bool RecordOnly() {
    if (g_recordOnly) return *g_recordOnly;
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

}  // namespace

bool IsWebAddress(const QString& address) {
    QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("ftp");
}

bool OpenWebAddress(const QString& address) {
    if (!IsWebAddress(address)) return false;
    bool recordOnly;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_opened.push_back(address.trimmed());
        recordOnly = RecordOnly();
    }
    if (recordOnly) return true;
    return QDesktopServices::openUrl(QUrl(address.trimmed()));
}

QStringList OpenedAddresses() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_opened;
}

void SetDesktopOpenRecordOnly(bool recordOnly) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_recordOnly = recordOnly;
}
