/*
 * Finds and prepares the profile folder, reads the start settings from its ini file and merges
 * them with the command line. AppConfig::Load drives this: it checks the bind option, opens the
 * profile, then settles the server and bind addresses, so a malformed option is refused before the
 * disk is touched. Profile::Open has to succeed before Setting or a path is asked for, because
 * both build on the folder it stores. Open and Setting take the same mutex, and each opens the ini
 * file anew.
 */
#include "client/platform/Profile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <cstdlib>

#include "client/platform/CommandLine.h"
#include "common/ErrorLog.h"

namespace {

// Ini keys of the settings every start needs.
constexpr const char* kServerKey = "Server/Address";
constexpr const char* kPasswordKeyKey = "Security/PasswordKey";
constexpr const char* kMakerPageKey = "Links/MakerPage";
constexpr const char* kExternalPlayerKey = "Player/External";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Reads a key, writing the default when the key is missing or empty.
std::string ReadOrSeed(QSettings& ini, const char* key, const std::string& def) {
    // A value made only of blanks counts as empty and is replaced by the default.
    QString v = ini.value(key).toString();
    if (v.trimmed().isEmpty()) {
        ini.setValue(key, Q(def));
        return def;
    }
    return v.trimmed().toStdString();
}

}  // namespace

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // "/a/" and "//b" give "/a/b". An empty folder gets no slash, so the result stays relative.
    if (!out.empty() && out.back() != '/' && !name.empty()) out += '/';
    while (!out.empty() && !name.empty() && name.front() == '/') name.remove_prefix(1);
    out += name;
    return out;
}

bool IsIPv4Address(const std::string& text) {
    in_addr a{};
    // Only a full dotted address gives 1; a host name or "10.1" gives 0.
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string DefaultBindAddress() {
    char host[256] = {};
    // One byte of the zeroed buffer is held back, so a name that is cut off still ends in a zero.
    if (::gethostname(host, sizeof host - 1) != 0) return "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return "127.0.0.1";
    std::string out = "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {};
    // AF_INET in the hints makes the result a sockaddr_in, which this cast relies on.
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out = text;
    ::freeaddrinfo(res);
    return out;
}

std::string Profile::DefaultFolder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; the user database comes next, then /tmp.
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) h = "/tmp";
    return JoinPath(h, ".local/share/tolvane");
}

bool Profile::Open(const std::string& folder, std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    // Made absolute, so that a later change of the working directory does not move the profile.
    QString dir = QDir::cleanPath(QDir(Q(folder)).absolutePath());
    if (!QDir().mkpath(dir)) {
        error = "cannot create the profile folder " + dir.toStdString();
        return false;
    }
    QFileInfo info(dir);
    if (!info.isDir() || !info.isWritable()) {
        error = "the profile folder " + dir.toStdString() + " is not a writable folder";
        return false;
    }
    // Must be set before IniPath() is used below, which is built from it.
    folder_ = dir.toStdString();

    QSettings ini(Q(IniPath()), QSettings::IniFormat);
    if (ini.status() == QSettings::FormatError)
        ErrorLog::Write("Profile::Open:" + IniPath() + " is malformed; defaults used");
    Settings defaults;
    settings_.serverAddress = ReadOrSeed(ini, kServerKey, defaults.serverAddress);
    settings_.passwordKey = ReadOrSeed(ini, kPasswordKeyKey, defaults.passwordKey);
    settings_.makerPage = ReadOrSeed(ini, kMakerPageKey, defaults.makerPage);
    settings_.externalPlayer = ReadOrSeed(ini, kExternalPlayerKey, defaults.externalPlayer);
    // Writes the seeded defaults now, so that the status below can show a failed write. That
    // failure is only logged, since the settings in memory are complete.
    ini.sync();
    if (ini.status() == QSettings::AccessError)
        ErrorLog::Write("Profile::Open:cannot write " + IniPath());
    return true;
}

std::string Profile::Setting(const std::string& key, const std::string& def) {
    std::lock_guard<std::mutex> guard(lock_);
    QSettings ini(Q(IniPath()), QSettings::IniFormat);
    std::string v = ReadOrSeed(ini, key.c_str(), def);
    ini.sync();
    return v;
}

AppConfig& AppConfig::Instance() {
    static AppConfig config;
    return config;
}

bool AppConfig::Load(const CommandLine& cl, std::string& error) {
    if (!cl.bind.empty() && !IsIPv4Address(cl.bind)) {
        error = "--bind needs an IPv4 address, not '" + cl.bind + "'";
        return false;
    }
    if (!profile_.Open(cl.profile.empty() ? Profile::DefaultFolder() : cl.profile, error))
        return false;
    // An override holds for this run only; it is not written to the ini file.
    server_ = cl.server.empty() ? profile_.Values().serverAddress : cl.server;
    bind_ = cl.bind.empty() ? DefaultBindAddress() : cl.bind;
    control_ = cl.control;
    headless_ = cl.headless;
    return true;
}
