// The screen saver switch against a private bus: held off and let go through the desktop's
// service when there is one; nothing at all without a bus or without the service.

#include <gtest/gtest.h>

#include "client/platform/ScreenSaver.h"
#include "tests/support/FakeScreenSaver.h"

namespace {

TEST(ScreenSaver, HeldOffWhileItLivesAndLetGoWithItsCookie) {
    PrivateBus bus;
    if (bus.Address().empty()) GTEST_SKIP() << "no dbus-daemon here";
    ASSERT_TRUE(bus.OfferScreenSaver());
    {
        ScreenSaver saver(bus.Connect(QStringLiteral("client")));
        EXPECT_TRUE(saver.Inhibit());
        EXPECT_TRUE(saver.Inhibit());  // held once
        EXPECT_TRUE(saver.Inhibited());
        EXPECT_EQ(bus.Service().Calls(), (std::vector<std::string>{"Inhibit Tolvane"}));
    }
    EXPECT_EQ(bus.Service().Calls(),
              (std::vector<std::string>{
                  "Inhibit Tolvane",
                  "UnInhibit " + std::to_string(FakeScreenSaverService::kCookie)}));
}

TEST(ScreenSaver, NothingWithoutABusOrWithoutTheService) {
    {
        ScreenSaver saver(QDBusConnection::connectToBus(
            QStringLiteral("unix:path=/nonexistent/tolvane-bus"), QStringLiteral("none")));
        EXPECT_FALSE(saver.Inhibit());
        EXPECT_FALSE(saver.Inhibited());
        saver.Release();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
    PrivateBus bus;
    if (bus.Address().empty()) GTEST_SKIP() << "no dbus-daemon here";
    ScreenSaver saver(bus.Connect(QStringLiteral("alone")));
    EXPECT_FALSE(saver.Inhibit());
    EXPECT_FALSE(saver.Inhibited());
}

}  // namespace
