#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

class QAudioSource;
class QIODevice;
class SoundThread;

// Sound capture in 960-byte blocks (60 ms of 8000 Hz mono 16-bit). The source is the default
// input device, the WAV file named by media/sound_in_file (played in real time, over and over,
// standing for the microphone), or the film's line, which the film player feeds.
// Every block goes to the owner's handler with its peak, on the capture thread, under the
// object's lock.
class SoundIn {
public:
    static constexpr size_t kBlockBytes = 960;
    // The device holds this many blocks at most before they are read.
    static constexpr int kBuffers = 10;

    using BlockHandler = std::function<void(std::span<const uint8_t> block, int peak)>;

    explicit SoundIn(BlockHandler handler);
    ~SoundIn();
    SoundIn(const SoundIn&) = delete;
    SoundIn& operator=(const SoundIn&) = delete;

    // The source the settings choose: the file of media/sound_in_file, else the default input.
    // Nothing happens when already running.
    bool Start();
    bool StartFile(const std::string& wavPath);
    bool StartDevice();
    // Blocks come from FeedLine.
    bool StartLine();
    // The film's sound, 8000 Hz mono 16-bit, any length; ignored unless running on the line.
    void FeedLine(std::span<const uint8_t> pcm);
    void Stop();
    // The capture's volume in hundredths of a decibel (0 as recorded, -3000 is -30 dB; the
    // sound settings slider): every block is scaled before its peak is taken and it is handed on.
    void SetVolume(int hundredthsDb);
    int Volume() const { return volume_; }

    bool Running() const { return running_; }
    // Peak of the last block.
    int Level() const { return level_; }
    uint64_t BlocksRecorded() const { return blocks_; }
    std::string LastError() const;

private:
    enum class Source { None, Device, File, Line };

    // Cuts `pcm` into blocks, keeping the rest for the next call.
    void Accumulate(std::span<const uint8_t> pcm);
    void HandleBlock(std::span<const uint8_t> block);
    void FileLoop(std::vector<uint8_t> pcm);

    BlockHandler handler_;
    std::recursive_mutex lock_;  // around each block's handling
    mutable std::mutex stateLock_;
    Source source_ = Source::None;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> level_{0};
    std::atomic<int> volume_{0};
    std::vector<uint8_t> scaled_;  // under lock_
    std::atomic<uint64_t> blocks_{0};
    std::string error_;
    std::vector<uint8_t> partial_;
    std::thread fileThread_;
    std::unique_ptr<SoundThread> thread_;
    QAudioSource* device_ = nullptr;
    QIODevice* io_ = nullptr;
};
