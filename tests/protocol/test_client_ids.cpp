#include <gtest/gtest.h>

#include "protocol/ClientIds.h"

TEST(ClientIds, FromFixedTimes) {
    struct Case {
        LocalClock t;
        const char* digits;  // the day count at seconds resolution, point removed
        uint32_t clientNumber;
        uint32_t fileId;
    };
    const Case cases[] = {
        // 2000-01-01 is day 36526; noon is .5
        {{2000, 1, 1, 12, 0, 0, 0}, "36526500000", 500000, 26500000},
        // the milliseconds move both (0.5 s = 5.787e-6 day), so clients started in the same
        // second still get different numbers
        {{2000, 1, 1, 12, 0, 0, 500}, "36526500000", 500006, 26500006},
        // leading zeros of the fraction: 00:00:05 is .000058
        {{2024, 3, 15, 0, 0, 5, 0}, "45366000058", 58, 66000058},
        // 08:30:15 is .354340
        {{2024, 3, 15, 8, 30, 15, 0}, "45366354340", 354340, 66354340},
        // the last second of a day rounds to six decimals: .999988
        {{2024, 2, 29, 23, 59, 59, 0}, "45351999988", 999988, 51999988},
        // the epoch itself: "0.000000" is short, kept whole
        {{1899, 12, 30, 0, 0, 0, 0}, "0000000", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DayCountDigits(DayCount(c.t, false)), c.digits) << c.digits;
        EXPECT_EQ(ClientNumberAt(c.t), c.clientNumber) << c.digits;
        EXPECT_EQ(FileIdAt(c.t), c.fileId) << c.digits;
    }
}

TEST(ClientIds, NowStaysInRange) {
    EXPECT_LT(ClientNumberNow(), 1000000u);
    EXPECT_LT(FileIdNow(), 100000000u);
    LocalClock now = LocalClockNow();
    EXPECT_GE(now.year, 2020);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LT(now.millisecond, 1000);
}
