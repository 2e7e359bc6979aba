#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ConvertProfile;

// The texts shown when a step fails, in the order they are shown.
using ConvertMessages = std::vector<std::string>;

// One conversion of a film or sound file into ASF (wmv2 pictures, wmav2 sound) with a profile.
// Start builds it on the caller's thread, where every failure of building is reported; the
// reading, decoding, encoding and writing then run on a worker thread as fast as the machine
// allows. The target always ends with its index: after the end of the source and after Stop.
// A conversion that fails removes the target it began to write.
class Conversion {
public:
    struct Callbacks {
        // On the worker thread after it has ended (the end of the source, Stop, or a failure).
        std::function<void()> done;
        // On the worker thread as the position moves (seconds); must not call Stop.
        std::function<void(double)> position;
    };

    Conversion();
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;
    ~Conversion();

    // False with the messages to show when a step fails; nothing runs then and no target is
    // left behind. `profileIndex` indexes ConvertProfiles().
    bool Start(const std::string& source, const std::string& target, int profileIndex,
               Callbacks callbacks, ConvertMessages& messages);
    // Asks the worker to end after the packet at hand; returns at once.
    void RequestStop();
    // Ends the worker and waits for it; what was written stays, closed with its index.
    void Stop();

    // Seconds, 0 until known.
    double Duration() const { return duration_.load(); }
    double Position() const { return position_.load(); }
    // The worker has ended; Failure() then says whether the run failed (empty: it did not).
    bool Finished() const { return finished_.load(); }
    ConvertMessages Failure() const;

    struct Impl;

private:
    void Run();

    std::unique_ptr<Impl> impl_;
    std::thread worker_;
    Callbacks callbacks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<double> duration_{0};
    std::atomic<double> position_{0};
    mutable std::mutex failureLock_;
    ConvertMessages failure_;
};

// The two texts of a failure while running ("Failed to run the graph!" and the profile hint).
ConvertMessages RunFailureMessages(int code);
// printf-style formatting of one message of the converter (`%x` takes the code as unsigned).
std::string FormatMessage(const char* format, int value);
