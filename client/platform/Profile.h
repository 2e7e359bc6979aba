#pragma once

#include <mutex>
#include <string>
#include <string_view>

struct CommandLine;

// The values of Tolvane.ini that the client needs at start. Defaults are the old program's.
struct Settings {
    std::string serverAddress = "127.0.0.1";
    std::string passwordKey = "PYRMOTAB";
    std::string makerPage = "http://www.tolvane.example/download/";
    std::string externalPlayer = "xdg-open";
};

// Joins with '/', never doubling it.
std::string JoinPath(std::string_view folder, std::string_view name);
bool IsIPv4Address(const std::string& text);
// The first IPv4 address of the host name, or 127.0.0.1 when it has none.
std::string DefaultBindAddress();

// The profile folder: every file of the program lives in it, Tolvane.ini among them.
class Profile {
public:
    static constexpr const char* kIniName = "Tolvane.ini";
    // ~/.local/share/tolvane
    static std::string DefaultFolder();

    // Creates the folder when missing (made absolute), reads Tolvane.ini and writes every missing
    // key with its default. Fails only when the folder cannot be created or written.
    bool Open(const std::string& folder, std::string& error);

    const std::string& Folder() const { return folder_; }
    std::string Path(std::string_view name) const { return JoinPath(folder_, name); }
    std::string IniPath() const { return Path(kIniName); }
    const Settings& Values() const { return settings_; }

    // Any further setting, "Section/Key": the stored text, or `def` (then written to the file).
    std::string Setting(const std::string& key, const std::string& def);

private:
    std::string folder_;
    Settings settings_;
    std::mutex lock_;
};

// What the rest of the client asks about its configuration: the profile, the settings and the
// command line's overrides. Loaded once at start, before any worker thread runs.
class AppConfig {
public:
    static AppConfig& Instance();

    bool Load(const CommandLine& cl, std::string& error);

    Profile& GetProfile() { return profile_; }
    const std::string& ProfileFolder() const { return profile_.Folder(); }
    std::string ProfilePath(std::string_view name) const { return profile_.Path(name); }
    // The central server: --server, else the setting.
    const std::string& ServerAddress() const { return server_; }
    // The local address every socket binds: --bind, else the host name's first IPv4 address.
    const std::string& BindAddress() const { return bind_; }
    const std::string& PasswordKey() const { return profile_.Values().passwordKey; }
    const std::string& MakerPage() const { return profile_.Values().makerPage; }
    const std::string& ExternalPlayer() const { return profile_.Values().externalPlayer; }
    const std::string& ControlPath() const { return control_; }
    bool Headless() const { return headless_; }

private:
    Profile profile_;
    std::string server_ = "127.0.0.1";
    std::string bind_ = "127.0.0.1";
    std::string control_;
    bool headless_ = false;
};
