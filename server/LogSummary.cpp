/*
 * Thins out repeated log lines by a key in which a run of digits becomes one '#'. Write passes a
 * line to the sink or counts it under its key, and Flush reports and forgets the kinds whose
 * interval is over. A kind that has gone quiet is reported only through Flush, so held lines wait
 * until someone calls it or the table fills up.
 */
#include "server/LogSummary.h"

#include <cctype>

std::string LogSummary::KindOf(std::string_view line) {
    std::string kind;
    kind.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        // "client 12 port 9851" and "client 7 port 80" both give "client # port #": the length of
        // a number must not matter.
        if (std::isdigit(static_cast<unsigned char>(line[i]))) {
            kind += '#';
            while (i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])))
                ++i;
        } else {
            kind += line[i];
        }
    }
    return kind;
}

void LogSummary::Report(Kind& k) {
    if (k.held == 0) return;
    sink_(std::to_string(k.held) + " more like this in " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval_).count()) +
          " s, the last: " + k.last);
    k.held = 0;
}

void LogSummary::Write(const std::string& line, Clock::time_point now) {
    std::string key = KindOf(line);
    auto it = kinds_.find(key);
    if (it == kinds_.end()) {
        // If flushing frees no room, the line goes out uncounted, which keeps the table within its
        // bound.
        if (kinds_.size() >= kKindBound) Flush(now);
        if (kinds_.size() >= kKindBound) {
            sink_(line);
            return;
        }
        kinds_.emplace(std::move(key), Kind{now, 0, {}});
        sink_(line);
        return;
    }
    Kind& k = it->second;
    if (now - k.since >= interval_) {
        Report(k);
        k.since = now;
        sink_(line);
        return;
    }
    ++k.held;
    k.last = line;
}

void LogSummary::Flush(Clock::time_point now) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        if (now - it->second.since < interval_) {
            ++it;
            continue;
        }
        Report(it->second);
        it = kinds_.erase(it);
    }
}
