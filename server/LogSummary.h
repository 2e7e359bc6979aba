#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// Keeps a flood of alike lines out of the log: the first line of a kind is written at once,
// the others of that kind within the interval are counted, and when the interval has passed one
// line says how many there were. Lines of one kind differ only in their numbers.
class LogSummary {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(std::string_view)>;

    LogSummary(Sink sink, Clock::duration interval) : sink_(std::move(sink)), interval_(interval) {}

    void Write(const std::string& line, Clock::time_point now);
    // Writes the counts of the kinds whose interval has passed.
    void Flush(Clock::time_point now);

    static std::string KindOf(std::string_view line);

private:
    struct Kind {
        Clock::time_point since;
        uint64_t held = 0;
        std::string last;
    };
    void Report(Kind& k);

    static constexpr size_t kKindBound = 1024;

    Sink sink_;
    Clock::duration interval_;
    std::unordered_map<std::string, Kind> kinds_;
};
