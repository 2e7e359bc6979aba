/*
 * Turns a local wall-clock time into numeric ids. The time becomes a fractional day count, the
 * count is printed with six decimals, and the last digits of that text are read back as a number.
 * The functions ending in Now read the clock and hand it to those ending in At, which depend on
 * their argument alone.
 */
#include "protocol/ClientIds.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the shifted year. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
    // * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// 1899-12-30 is 25569 days before 1970-01-01.
constexpr int64_t kEpochOffset = 25569;

uint32_t LastDigits(const std::string& digits, size_t keep) {
    std::string tail = digits.size() > keep ? digits.substr(digits.size() - keep) : digits;
    uint32_t v = 0;
    for (char c : tail)
        if (c >= '0' && c <= '9') v = v * 10 + static_cast<uint32_t>(c - '0');
    return v;
}

}  // namespace

double DayCount(const LocalClock& t, bool withMillis) {
    int64_t days =
        DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) +
        kEpochOffset;
    double secs = t.hour * 3600.0 + t.minute * 60.0 + t.second;
    if (withMillis) secs += t.millisecond / 1000.0;
    return static_cast<double>(days) + secs / 86400.0;
}

std::string DayCountDigits(double days) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", days);
    std::string out;
    for (const char* p = buf; *p; ++p)
        if (*p != '.') out += *p;
    return out;
}

// Milliseconds count too: at whole seconds two clients started in the same second would share
// one number, and the server and every peer address clients by it.
uint32_t ClientNumberAt(const LocalClock& t) {
    // Six digits are just the decimals, so only the time of day counts: 45123.25 prints as
    // 45123250000 and gives 250000. One step is 86.4 ms.
    return LastDigits(DayCountDigits(DayCount(t, true)), 6);
}

// Two digits of the day number join the decimals: 45123.25 gives 23250000.
uint32_t FileIdAt(const LocalClock& t) { return LastDigits(DayCountDigits(DayCount(t, true)), 8); }

LocalClock LocalClockNow() {
    using namespace std::chrono;
    // Seconds and milliseconds come from this one reading; two readings could fall on either side
    // of a second.
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return LocalClock{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
                      tm.tm_min,         tm.tm_sec,     static_cast<int>(ms)};
}

uint32_t ClientNumberNow() { return ClientNumberAt(LocalClockNow()); }
uint32_t FileIdNow() { return FileIdAt(LocalClockNow()); }
