/*
 * Keeps one set of options behind a mutex and hands out copies, so loading and saving work on a
 * copy and the lock is not held during file access.
 */
#include "client/shell/Options.h"

#include <mutex>

namespace {
std::mutex g_lock;
OptionData g_options;
}  // namespace

OptionData CurrentOptions() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_options;
}

void SetCurrentOptions(const OptionData& options) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_options = options;
}

bool LoadProcessOptions(const std::string& folder) {
    OptionData options = CurrentOptions();
    bool read = options.Load(folder);
    // Stored whether or not Load succeeded; the result only tells the caller.
    SetCurrentOptions(options);
    return read;
}

bool SaveProcessOptions(const std::string& folder) { return CurrentOptions().Save(folder); }
