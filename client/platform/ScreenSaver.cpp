/*
 * Asks the desktop over D-Bus to hold its screen saver off and later withdraws the request.
 * Inhibit keeps the cookie from the reply and sets a flag; Release sends that cookie back, and the
 * destructor calls Release.
 */
#include "client/platform/ScreenSaver.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace {

QDBusMessage Call(const char* method) {
    return QDBusMessage::createMethodCall(QString::fromLatin1(ScreenSaver::kService),
                                          QString::fromLatin1(ScreenSaver::kPath),
                                          QString::fromLatin1(ScreenSaver::kInterface),
                                          QString::fromLatin1(method));
}

}  // namespace

ScreenSaver::ScreenSaver() : bus_(QDBusConnection::sessionBus()) {}

ScreenSaver::ScreenSaver(const QDBusConnection& bus) : bus_(bus) {}

ScreenSaver::~ScreenSaver() { Release(); }

bool ScreenSaver::Inhibit() {
    if (inhibited_) return true;
    if (!bus_.isConnected()) return false;
    // Asked first, so that a service the bus would have to start cannot hold us.
    QDBusConnectionInterface* names = bus_.interface();
    if (!names) return false;
    QDBusReply<bool> present = names->isServiceRegistered(QString::fromLatin1(kService));
    if (!present.isValid() || !present.value()) return false;
    QDBusMessage call = Call("Inhibit");
    call << QStringLiteral("Tolvane") << QStringLiteral("watching a film");
    QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    // A timeout also arrives as an error message, so it ends here.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    bool ok = false;
    uint32_t cookie = reply.arguments().first().toUInt(&ok);
    if (!ok) return false;
    cookie_ = cookie;
    // This flag, not the cookie's value, marks a held request, so a cookie of 0 works too.
    inhibited_ = true;
    return true;
}

void ScreenSaver::Release() {
    if (!inhibited_) return;
    // Cleared before the call, so a failed UnInhibit is not sent again by the destructor.
    inhibited_ = false;
    if (!bus_.isConnected()) return;
    QDBusMessage call = Call("UnInhibit");
    call << cookie_;
    bus_.call(call, QDBus::Block, kCallTimeoutMs);
}
