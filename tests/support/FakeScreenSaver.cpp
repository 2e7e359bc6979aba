/*
 * Starts a separate session bus daemon and answers screen saver calls on it, logging them for the
 * test. The service object lives on its own thread, so its log is shared between threads under
 * `lock_`. OfferScreenSaver needs a bus address, and the destructor takes everything down in
 * order.
 */
#include "tests/support/FakeScreenSaver.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

std::vector<std::string> FakeScreenSaverService::Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

uint FakeScreenSaverService::Inhibit(const QString& application, const QString& reason) {
    std::lock_guard guard(lock_);
    // Logs the application but not the reason.
    calls_.push_back("Inhibit " + application.toStdString());
    return kCookie;
}

void FakeScreenSaverService::UnInhibit(uint cookie) {
    std::lock_guard guard(lock_);
    calls_.push_back("UnInhibit " + std::to_string(cookie));
}

PrivateBus::PrivateBus() {
    // The daemon forks and prints its address and pid, then the pipe ends.
    FILE* out = ::popen(
        "dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!out) return;
    char line[512];
    if (std::fgets(line, sizeof line, out)) {
        address_ = line;
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
            address_.pop_back();
    }
    if (std::fgets(line, sizeof line, out)) pid_ = std::strtol(line, nullptr, 10);
    ::pclose(out);
    // Without a pid the daemon could not be stopped later, so the bus counts as unavailable.
    if (pid_ <= 0) address_.clear();
}

PrivateBus::~PrivateBus() {
    // The thread must have finished before the service is deleted, or a slot could still be
    // running on it. The daemon is stopped last.
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    thread_.quit();
    thread_.wait();
    delete service_;
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

QDBusConnection PrivateBus::Connect(const QString& name) const {
    const_cast<PrivateBus*>(this)->names_.push_back(name);
    return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
}

bool PrivateBus::OfferScreenSaver() {
    if (address_.empty() || service_) return false;
    service_ = new FakeScreenSaverService;
    // From here its slots run on `thread_`, so the test's thread may block on a call.
    service_->moveToThread(&thread_);
    thread_.start();
    QDBusConnection bus = Connect(QStringLiteral("fake-screen-saver"));
    return bus.isConnected() &&
           bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), service_,
                              QDBusConnection::ExportAllSlots) &&
           bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
}
