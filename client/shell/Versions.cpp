/*
 * Compares the server's reply with the built-in versions and words the result for the version
 * windows.
 */
#include "client/shell/Versions.h"

VersionReply EvaluateVersions(const std::string& serverVersion, const std::string& text) {
    VersionReply r;
    r.serverState = serverVersion == kServerVersion ? kServerVersionEqual : kServerVersionDifferent;
    size_t bar = text.find('|');
    if (bar == std::string::npos) return r;
    std::string newest = text.substr(0, bar);
    if (newest != kClientVersion) {
        r.clientState = kClientVersionNewer;
        r.newestClient = newest;
        r.address = text.substr(bar + 1);
    } else {
        r.clientState = kClientVersionCurrent;
    }
    return r;
}

QString VersionWindowText(const QString& newestClient) {
    return QStringLiteral("现在使用版本：V") + QString::fromLatin1(kClientVersion) +
           QStringLiteral("\n最新软件版本：V") + newestClient;
}
