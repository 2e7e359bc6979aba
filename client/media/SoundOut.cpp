/*
 * Plays sound blocks into a WAV file or through the default output device. With a file, Play
 * writes at once on the caller's thread; with a device it only queues a copy, and a timer on the
 * sound thread runs Feed to move the queue into the sink. lock_ guards the queue and the state
 * these threads share. Opening either sink begins with Close, which drops whatever still waits.
 */
#include "client/media/SoundOut.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QMediaDevices>
#include <QTimer>
#include <algorithm>

#include "client/media/SoundThread.h"
#include "client/platform/Profile.h"
#include "common/ErrorLog.h"

namespace {

constexpr size_t kBlockBytes = 960;
// The device's own buffer: a few blocks, so that the waiting blocks are counted here.
constexpr qsizetype kDeviceBufferBytes = 4 * kBlockBytes;
// A block lasts 60 ms, so Feed gets about six chances to refill the device in that time.
constexpr int kFeedMs = 10;

}  // namespace

std::string SoundFileSetting(const char* key) {
    AppConfig& config = AppConfig::Instance();
    if (config.ProfileFolder().empty()) return {};
    return config.GetProfile().Setting(key, "");
}

SoundOut::SoundOut() = default;

SoundOut::~SoundOut() { Close(); }

bool SoundOut::Open() {
    std::string path = SoundFileSetting("media/sound_out_file");
    return path.empty() ? OpenDevice() : OpenFile(path);
}

bool SoundOut::OpenFile(const std::string& wavPath) {
    // Close takes lock_ itself, and the mutex is not recursive, so it has to run before the guard.
    Close();
    std::lock_guard<std::mutex> g(lock_);
    if (!wav_.Open(wavPath, WavFormat{}, error_)) {
        ErrorLog::Write("SoundOut::OpenFile:" + error_);
        return false;
    }
    toFile_ = true;
    open_ = true;
    return true;
}

bool SoundOut::OpenDevice() {
    Close();
    auto thread = std::make_unique<SoundThread>("SoundOut");
    bool ok = false, noDevice = false;
    std::string error;
    thread->Run([&] {
        QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) {
            error = "no sound output device";
            noDevice = true;
            return;
        }
        QAudioFormat format = SpeechAudioFormat();
        if (!device.isFormatSupported(format)) {
            error = "the sound output device refuses 8000 Hz mono 16-bit";
            return;
        }
        sink_ = new QAudioSink(device, format, thread->Context());
        sink_->setBufferSize(kDeviceBufferBytes);
        io_ = sink_->start();
        if (!io_ || sink_->error() != QAudio::NoError) {
            error = "the sound output device does not open";
            delete sink_;
            sink_ = nullptr;
            io_ = nullptr;
            return;
        }
        // The timer is made only once the sink has opened, so a failed open leaves nothing that
        // calls Feed.
        auto* timer = new QTimer(thread->Context());
        QObject::connect(timer, &QTimer::timeout, thread->Context(),
                         [this] { Guarded("SoundOut::Feed", [this] { Feed(); }); });
        timer->start(kFeedMs);
        ok = true;
    });
    std::lock_guard<std::mutex> g(lock_);
    error_ = error;
    if (!ok) {
        // A computer without sound is an ordinary case, not a failure to log.
        if (!noDevice) ErrorLog::Write("SoundOut::OpenDevice:" + error);
        noDevice_ = noDevice;
        return false;
    }
    thread_ = std::move(thread);
    toFile_ = false;
    noDevice_ = false;
    open_ = true;
    return true;
}

bool SoundOut::NoDevice() const {
    std::lock_guard<std::mutex> g(lock_);
    return noDevice_;
}

bool SoundOut::Play(std::span<const uint8_t> block) {
    std::lock_guard<std::mutex> g(lock_);
    if (!open_) return false;
    if (toFile_) {
        if (!wav_.Write(block)) return false;
        ++played_;
        return true;
    }
    // The test runs before the block is added, so a block that finds ten waiting becomes the
    // eleventh, and further ones are dropped until Feed makes room.
    if (queue_.size() > kMaxQueuedBlocks) {
        ++dropped_;
        return true;
    }
    queue_.emplace_back(block.begin(), block.end());
    return true;
}

void SoundOut::Feed() {
    std::lock_guard<std::mutex> g(lock_);
    // Fill the device to the brim, a block's tail included: the server starts playing only once
    // its buffer is full.
    while (io_ && !queue_.empty()) {
        qsizetype room = sink_->bytesFree();
        if (room <= 0) break;
        const auto& b = queue_.front();
        // The device may take part of a block: with room for 400 of 960 bytes, frontOffset_
        // becomes 400 and the next tick goes on with the other 560.
        qsizetype left = static_cast<qsizetype>(b.size() - frontOffset_);
        qsizetype n = std::min(room, left);
        qint64 written = io_->write(reinterpret_cast<const char*>(b.data() + frontOffset_), n);
        if (written <= 0) break;
        frontOffset_ += static_cast<size_t>(written);
        if (frontOffset_ < b.size()) break;
        queue_.pop_front();
        frontOffset_ = 0;
        // Counts blocks handed over whole, which the device may not have sounded yet.
        ++played_;
    }
}

void SoundOut::Close() {
    std::unique_ptr<SoundThread> thread;
    {
        std::lock_guard<std::mutex> g(lock_);
        open_ = false;
        wav_.Close();
        toFile_ = false;
        queue_.clear();
        frontOffset_ = 0;
        // The thread is taken out under the lock but used after its release: Feed needs lock_ on
        // that thread, so waiting in Run with the lock held could block forever.
        thread = std::move(thread_);
    }
    if (thread) {
        thread->Run([this] {
            if (sink_) sink_->stop();
            std::lock_guard<std::mutex> g(lock_);
            io_ = nullptr;
            sink_ = nullptr;  // deleted with the context
        });
    }
}

size_t SoundOut::QueuedBlocks() const {
    std::lock_guard<std::mutex> g(lock_);
    return queue_.size();
}

std::string SoundOut::LastError() const {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}
