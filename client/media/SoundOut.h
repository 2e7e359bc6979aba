#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/media/WavFile.h"

class QAudioSink;
class QIODevice;
class SoundThread;

// The one playback object of the program: 8000 Hz mono 16-bit blocks, to the default output
// device or, when the setting media/sound_out_file names a file, into that WAV file instead.
// Play may be called from any thread.
class SoundOut {
public:
    // More than this many blocks waiting: the next block is dropped.
    static constexpr size_t kMaxQueuedBlocks = 10;

    SoundOut();
    ~SoundOut();
    SoundOut(const SoundOut&) = delete;
    SoundOut& operator=(const SoundOut&) = delete;

    // The sink the settings choose: the file of media/sound_out_file, else the default device.
    bool Open();
    bool OpenFile(const std::string& wavPath);
    bool OpenDevice();
    // False when not open. A block that finds more than ten waiting is dropped (still true).
    bool Play(std::span<const uint8_t> block);
    void Close();

    bool IsOpen() const { return open_; }
    size_t QueuedBlocks() const;
    uint64_t BlocksPlayed() const { return played_; }
    uint64_t BlocksDropped() const { return dropped_; }
    std::string LastError() const;
    // The last OpenDevice found no output device at all (nothing was logged for it).
    bool NoDevice() const;

private:
    void Feed();  // on the device thread

    mutable std::mutex lock_;
    std::atomic<bool> open_{false};
    std::atomic<uint64_t> played_{0};
    std::atomic<uint64_t> dropped_{0};
    std::string error_;
    bool noDevice_ = false;
    // File sink.
    WavWriter wav_;
    bool toFile_ = false;
    // Device sink: blocks wait here until the device has room.
    std::deque<std::vector<uint8_t>> queue_;
    size_t frontOffset_ = 0;  // bytes of the front block already with the device
    std::unique_ptr<SoundThread> thread_;
    QAudioSink* sink_ = nullptr;
    QIODevice* io_ = nullptr;
};

// The setting that names a WAV file standing for a sound device ("media/sound_out_file",
// "media/sound_in_file"); empty when not set or no profile is loaded.
std::string SoundFileSetting(const char* key);
