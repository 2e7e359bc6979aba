#pragma once

#include <cstddef>
#include <exception>
#include <string>

// The process-wide error log: log.txt in the profile folder, one entry a line, no time stamps.
// Every entry starts with CR LF, so the file begins with an empty line.
class ErrorLog {
public:
    // Where log.txt lives. Until it is known, entries are kept in memory (the first kHeldEntries,
    // at most kHeldBytes; later ones are counted and dropped) and written there, in order, when
    // it is set. An empty folder means not known (again).
    static void SetFolder(const std::string& folder);
    // The log file; empty while the folder is not known.
    static std::string Path();
    // Appends one entry. Never throws, never reports failure; writes from many threads are
    // serialised.
    static void Write(const std::string& text) noexcept;

    static constexpr size_t kHeldEntries = 256;
    static constexpr size_t kHeldBytes = 64 * 1024;
};

// The catch guard of every handler, thread body and protocol handler. `where` is "CClass::Method".
// A std::exception is logged as "CClass::Method:" followed by its message (cut to 199 bytes);
// anything else as "CClass::Method" alone. The exception ends here either way.
template <class F>
void Guarded(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        std::string msg = e.what();
        if (msg.size() > 199) msg.resize(199);
        ErrorLog::Write(std::string(where) + ":" + msg);
    } catch (...) {
        ErrorLog::Write(where);
    }
}
