/*
 * Checks an event with manual reset, first on one thread and then across several: once set it lets
 * every wait through until Reset.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/Event.h"

TEST(Event, StaysSetUntilReset) {
    Event e;
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(0));
    EXPECT_FALSE(e.Wait(20));
    e.Set();
    // Manual reset: every wait sees it, not only the first.
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.IsSet());
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(0));
    EXPECT_TRUE(Event(true).Wait(0));
}

TEST(Event, SetWakesWaitersOnOtherThreads) {
    Event e;
    bool results[3] = {};
    std::thread waiters[3];
    // The 10 s limit only bounds a failure. Each thread writes its own element, read after the
    // joins, so no lock is needed.
    for (int i = 0; i < 3; ++i) waiters[i] = std::thread([&, i] { results[i] = e.Wait(10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e.Set();
    for (auto& t : waiters) t.join();
    for (bool r : results) EXPECT_TRUE(r);
    std::thread late([&] { EXPECT_TRUE(e.Wait(Event::kInfinite)); });
    late.join();
}
