#include "common/ErrorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

struct LogState {
    std::mutex lock;
    std::string path;               // empty until the profile folder is known
    std::vector<std::string> held;  // entries written before that, oldest first
    size_t heldBytes = 0;
    size_t dropped = 0;
};

LogState& State() {
    static LogState state;
    return state;
}

// Appends `bytes` to the file; a failure loses them. The caller holds the state's lock, which
// is what keeps entries of different threads apart.
void AppendToFile(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void ErrorLog::SetFolder(const std::string& folder) {
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.path = folder.empty() ? "" : folder + (folder.back() == '/' ? "" : "/") + "log.txt";
    if (s.path.empty() || (s.held.empty() && s.dropped == 0)) return;
    std::string pending;
    pending.reserve(s.heldBytes + 80);
    for (const std::string& entry : s.held) pending += entry;
    if (s.dropped > 0)
        pending +=
            "\r\nErrorLog::SetFolder:" + std::to_string(s.dropped) + " earlier entries dropped";
    s.held.clear();
    s.held.shrink_to_fit();
    s.heldBytes = 0;
    s.dropped = 0;
    AppendToFile(s.path, pending);
}

std::string ErrorLog::Path() {
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.path;
}

void ErrorLog::Write(const std::string& text) noexcept {
    try {
        std::string entry = "\r\n" + text;
        LogState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.path.empty()) {
            // Opened per entry and never truncated.
            AppendToFile(s.path, entry);
            return;
        }
        // Before the profile folder is known: kept, up to a bound, for the folder's log.
        if (s.held.size() >= kHeldEntries || s.heldBytes + entry.size() > kHeldBytes) {
            ++s.dropped;
            return;
        }
        s.heldBytes += entry.size();
        s.held.push_back(std::move(entry));
    } catch (...) {
    }
}
