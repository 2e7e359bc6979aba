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

class QAudioDevice;
class QAudioSource;
class QIODevice;
class SoundThread;

// One of the sound inputs the capture can record from, as the sound settings list them.
struct SoundInputSource {
    std::string name;      // what the card list shows
    std::string file;      // the WAV file standing for a microphone; empty for a device
    std::string deviceId;  // Qt Multimedia's id of the input device
};

// The sound inputs by card index (the index audioinput.dat keeps): the WAV file of
// media/sound_in_file first where that is set, then Qt Multimedia's inputs, the default one
// first, so that index 0 is what a profile without a choice records from. Empty without a
// sound server and without a file.
std::vector<SoundInputSource> SoundInputSources();

// Sound capture in 960-byte blocks (60 ms of 8000 Hz mono 16-bit). The source is one of
// SoundInputSources() (an input device, or the WAV file played in real time, over and over,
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

    // Records from entry `card` of SoundInputSources(). A card that is no longer there (or a
    // device that no longer opens) falls back to entry 0, the default, and says so in the error
    // log. Nothing happens when already running.
    bool Start(int card = 0);
    bool StartFile(const std::string& wavPath);
    // The input device of that id; empty: the default input.
    bool StartDevice(const std::string& deviceId = {});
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
    // What is being recorded: the device's name or the file's path; empty when stopped or on
    // the line.
    std::string InputName() const;

private:
    enum class Source { None, Device, File, Line };

    // Cuts `pcm` into blocks, keeping the rest for the next call.
    void Accumulate(std::span<const uint8_t> pcm);
    void HandleBlock(std::span<const uint8_t> block);
    void FileLoop(std::vector<uint8_t> pcm);
    // On the sound thread: opens `device` into device_ and io_; false with `error` set.
    bool OpenDevice(SoundThread& thread, const QAudioDevice& device, std::string& error);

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
    std::string inputName_;  // under stateLock_
    std::vector<uint8_t> partial_;
    std::thread fileThread_;
    std::unique_ptr<SoundThread> thread_;
    QAudioSource* device_ = nullptr;
    QIODevice* io_ = nullptr;
};

// The program's one sound capture in use: the window (a room or a friend chat) whose SoundIn
// runs. Windows are keyed by any stable pointer of theirs. Thread-safe.
namespace SoundCaptureOwner {
// True when `window` owns the capture now (it did already, or nobody did).
bool Claim(const void* window);
// The owner gives the capture up; anyone else: nothing.
void Release(const void* window);
const void* Current();
}  // namespace SoundCaptureOwner
