#pragma once

// A private session bus (its own dbus-daemon) and a stand-in for the desktop's screen saver
// service on it, served on a thread of its own so that blocking calls from the test's thread,
// or from another process, are answered.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QThread>
#include <mutex>
#include <string>
#include <vector>

class FakeScreenSaverService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    static constexpr uint kCookie = 4242;

    std::vector<std::string> Calls() const;

public slots:
    uint Inhibit(const QString& application, const QString& reason);
    void UnInhibit(uint cookie);

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;  // "Inhibit <application>", "UnInhibit <cookie>"
};

class PrivateBus {
public:
    // Starts the daemon; Address() is empty when there is no dbus-daemon here.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& Address() const { return address_; }
    // A new connection of ours to the bus.
    QDBusConnection Connect(const QString& name) const;
    // Registers the stand-in service on the bus; false when the bus refused it.
    bool OfferScreenSaver();
    FakeScreenSaverService& Service() { return *service_; }

private:
    std::string address_;
    long pid_ = 0;
    QThread thread_;
    FakeScreenSaverService* service_ = nullptr;
    std::vector<QString> names_;
};
