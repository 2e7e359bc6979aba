#pragma once

#include <cstdint>
#include <string>

// A local wall-clock time, as the ids are made from it.
struct LocalClock {
    int year = 1899, month = 12, day = 30;  // month 1..12, day 1..31
    int hour = 0, minute = 0, second = 0;
    int millisecond = 0;
};

// Days since 30 December 1899 with the time of day as fraction. `withMillis` false gives
// seconds resolution.
double DayCount(const LocalClock& t, bool withMillis);
// The day count printed with six decimals, point removed.
std::string DayCountDigits(double days);

// Client number: day count with milliseconds, six decimals, point removed, the last six digits
// kept, read as a decimal number.
uint32_t ClientNumberAt(const LocalClock& t);
// File id: the same with eight digits kept. Takes the milliseconds so that the id moves every
// millionth of a day, as the file ids of offers and shares do.
uint32_t FileIdAt(const LocalClock& t);

LocalClock LocalClockNow();
uint32_t ClientNumberNow();
uint32_t FileIdNow();
