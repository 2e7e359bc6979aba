#include "common/ErrorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace {
std::mutex g_logLock;
std::string g_logPath = "log.txt";
}  // namespace

void ErrorLog::SetFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_logPath = folder.empty() ? "log.txt" : folder + (folder.back() == '/' ? "" : "/") + "log.txt";
}

std::string ErrorLog::Path() {
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_logPath;
}

void ErrorLog::Write(const std::string& text) noexcept {
    try {
        std::string entry = "\r\n" + text;
        std::lock_guard<std::mutex> guard(g_logLock);
        // Opened per entry and never truncated; a failure just loses the entry.
        int fd = ::open(g_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const char* p = entry.data();
        size_t left = entry.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::close(fd);
    } catch (...) {
    }
}
