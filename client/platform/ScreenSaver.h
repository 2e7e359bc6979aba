#pragma once

#include <QDBusConnection>
#include <QString>
#include <cstdint>

// The desktop's screen saver, held off while the client runs: the freedesktop inhibit interface
// (org.freedesktop.ScreenSaver: Inhibit(application, reason) gives a cookie, UnInhibit(cookie)
// lets it go) on the session bus. Where there is no bus, or no such service on it, nothing
// happens and nothing is reported.
class ScreenSaver {
public:
    static constexpr const char* kService = "org.freedesktop.ScreenSaver";
    static constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
    static constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
    // A desktop that does not answer must not hold the start-up or the exit.
    static constexpr int kCallTimeoutMs = 2000;

    // On the session bus.
    ScreenSaver();
    // On a given bus (a private one in tests).
    explicit ScreenSaver(const QDBusConnection& bus);
    // Switches the screen saver on again when it is still held off.
    ~ScreenSaver();
    ScreenSaver(const ScreenSaver&) = delete;
    ScreenSaver& operator=(const ScreenSaver&) = delete;

    // Holds the screen saver off; true when the desktop took the request. A second call while
    // it is held changes nothing.
    bool Inhibit();
    // Lets it run again; nothing when it is not held.
    void Release();
    bool Inhibited() const { return inhibited_; }

private:
    QDBusConnection bus_;
    uint32_t cookie_ = 0;
    bool inhibited_ = false;
};
