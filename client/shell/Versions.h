#pragma once

#include <QString>
#include <string>

// The client's own version and the server version it speaks.
inline constexpr const char* kClientVersion = "4.5.0.1";
inline constexpr const char* kServerVersion = "4.0.0.5";

// Server version state: 0 not yet received, 1 different, 2 equal.
inline constexpr int kServerVersionUnknown = 0;
inline constexpr int kServerVersionDifferent = 1;
inline constexpr int kServerVersionEqual = 2;
// Client version state: 0 not yet received (or not told), 1 a newer client exists, 2 current.
inline constexpr int kClientVersionUnknown = 0;
inline constexpr int kClientVersionNewer = 1;
inline constexpr int kClientVersionCurrent = 2;

struct VersionReply {
    int serverState = kServerVersionUnknown;
    int clientState = kClientVersionUnknown;
    std::string newestClient;  // GBK, as received (only with kClientVersionNewer)
    std::string address;       // GBK, the download address (only with kClientVersionNewer)
};

// 1007: `serverVersion` is the header text, `text` the payload text "newest|address". A text
// without a bar says nothing about the client.
VersionReply EvaluateVersions(const std::string& serverVersion, const std::string& text);

// The text of both version windows.
QString VersionWindowText(const QString& newestClient);
