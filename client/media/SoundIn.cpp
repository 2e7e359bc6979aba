/*
 * Records sound and hands it to the owner's handler in blocks of 960 bytes. The bytes come from a
 * thread that paces a WAV file, from a Qt input read on a sound thread, or from a caller of
 * FeedLine. Device and line bytes are cut by Accumulate, while FileLoop builds whole blocks
 * itself; both paths end in HandleBlock, which scales, measures and delivers. stateLock_ guards
 * the choice of source, and lock_ serialises the handling of blocks. Stop has to come before a
 * change of source.
 */
#include "client/media/SoundIn.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QFileInfo>
#include <QMediaDevices>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "client/media/SoundOut.h"
#include "client/media/SoundPackets.h"
#include "client/media/SoundThread.h"
#include "client/media/WavFile.h"
#include "common/ErrorLog.h"
#include "common/ExitFlag.h"

std::vector<SoundInputSource> SoundInputSources() {
    std::vector<SoundInputSource> out;
    if (std::string file = SoundFileSetting("media/sound_in_file"); !file.empty())
        out.push_back({QFileInfo(QString::fromStdString(file)).fileName().toStdString(), file, {}});
    const QByteArray defaultId = QMediaDevices::defaultAudioInput().id();
    QList<QAudioDevice> devices = QMediaDevices::audioInputs();
    // The default input moves to the front and the others keep Qt's order: inputs A, B, C with C
    // as the default are listed as C, A, B.
    std::stable_partition(devices.begin(), devices.end(),
                          [&](const QAudioDevice& d) { return d.id() == defaultId; });
    for (const QAudioDevice& d : devices)
        out.push_back({d.description().toStdString(), {}, d.id().toStdString()});
    return out;
}

SoundIn::SoundIn(BlockHandler handler) : handler_(std::move(handler)) {}

SoundIn::~SoundIn() { Stop(); }

bool SoundIn::Start(int card) {
    if (running_) return true;
    const std::vector<SoundInputSource> sources = SoundInputSources();
    if (sources.empty()) return StartDevice();  // says that there is no input
    // The list is built afresh on each start, so a stored index may no longer fit: with two
    // inputs, both 2 and -1 become 0.
    if (card < 0 || static_cast<size_t>(card) >= sources.size()) {
        ErrorLog::Write("SoundIn::Start:the sound input " + std::to_string(card) +
                        " of the sound settings is gone (" + std::to_string(sources.size()) +
                        " inputs now); recording from the default, " + sources.front().name);
        card = 0;
    }
    const SoundInputSource& source = sources[static_cast<size_t>(card)];
    return source.file.empty() ? StartDevice(source.deviceId) : StartFile(source.file);
}

bool SoundIn::StartFile(const std::string& wavPath) {
    std::lock_guard<std::mutex> g(stateLock_);
    if (source_ != Source::None) return true;
    WavFormat format;
    std::vector<uint8_t> pcm;
    if (!ReadWav(wavPath, format, pcm, error_)) {
        ErrorLog::Write("SoundIn::StartFile:" + error_);
        return false;
    }
    if (!(format == WavFormat{})) {
        error_ = wavPath + " is not 8000 Hz mono 16-bit PCM";
        ErrorLog::Write("SoundIn::StartFile:" + error_);
        return false;
    }
    // FileLoop takes its position modulo the size, so an empty buffer must not get there; 959
    // bytes are refused, 960 are played.
    if (pcm.size() < kBlockBytes) {
        error_ = wavPath + " holds less than one block";
        ErrorLog::Write("SoundIn::StartFile:" + error_);
        return false;
    }
    // stop_ may still be true from the last Stop, and FileLoop would then end at once, so it is
    // cleared before the thread starts.
    stop_ = false;
    inputName_ = wavPath;
    source_ = Source::File;
    running_ = true;
    fileThread_ = std::thread([this, pcm = std::move(pcm)]() mutable {
        Guarded("SoundIn::FileLoop", [&] { FileLoop(std::move(pcm)); });
    });
    return true;
}

void SoundIn::FileLoop(std::vector<uint8_t> pcm) {
    // Real-time pace on absolute deadlines, so the blocks do not drift.
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    size_t pos = 0;
    std::vector<uint8_t> block(kBlockBytes);
    while (!stop_ && !ExitRequested()) {
        // The file is read as a ring: with 1000 bytes, the second block takes the last 40 and then
        // 920 from the beginning, so no block is short.
        for (size_t i = 0; i < kBlockBytes; ++i) {
            block[i] = pcm[pos];
            pos = (pos + 1) % pcm.size();
        }
        HandleBlock(block);
        // 960 bytes at 16000 bytes a second last 60 ms. The deadline moves by that step however
        // long the handler took: after 20 ms of work the sleep is 40 ms.
        next += std::chrono::milliseconds(60);
        std::this_thread::sleep_until(next);
    }
}

bool SoundIn::OpenDevice(SoundThread& thread, const QAudioDevice& device, std::string& error) {
    const QAudioFormat format = SpeechAudioFormat();
    if (!device.isFormatSupported(format)) {
        error = "refuses 8000 Hz mono 16-bit";
        return false;
    }
    auto* source = new QAudioSource(device, format, thread.Context());
    source->setBufferSize(kBuffers * static_cast<qsizetype>(kBlockBytes));
    QIODevice* io = source->start();
    if (!io || source->error() != QAudio::NoError) {
        error = "does not open";
        delete source;
        return false;
    }
    device_ = source;
    io_ = io;
    QObject::connect(io_, &QIODevice::readyRead, thread.Context(), [this] {
        Guarded("SoundIn::ReadDevice", [this] {
            if (!io_) return;
            QByteArray data = io_->readAll();
            Accumulate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.constData()),
                                                static_cast<size_t>(data.size())));
        });
    });
    return true;
}

bool SoundIn::StartDevice(const std::string& deviceId) {
    std::lock_guard<std::mutex> g(stateLock_);
    if (source_ != Source::None) return true;
    auto thread = std::make_unique<SoundThread>("SoundIn");
    bool ok = false;
    std::string error, name;
    thread->Run([&] {
        const QAudioDevice fallback = QMediaDevices::defaultAudioInput();
        if (!deviceId.empty() && deviceId != fallback.id().toStdString()) {
            // The chosen input may have gone since it was chosen (unplugged, its server restarted).
            QAudioDevice chosen;
            for (const QAudioDevice& d : QMediaDevices::audioInputs())
                if (d.id().toStdString() == deviceId) chosen = d;
            std::string why = "is gone";
            if (!chosen.isNull() && OpenDevice(*thread, chosen, why)) {
                name = chosen.description().toStdString();
                ok = true;
                return;
            }
            const std::string what =
                chosen.isNull() ? deviceId : chosen.description().toStdString();
            ErrorLog::Write(
                "SoundIn::StartDevice:the sound input " + what + " " + why +
                "; recording from the default input" +
                (fallback.isNull() ? std::string() : ", " + fallback.description().toStdString()));
        }
        // Reached with no id, with the default's own id, or after the chosen input failed, so a
        // start tries at most two devices and the default only once.
        if (fallback.isNull()) {
            error = "no sound input device";
            return;
        }
        if (!OpenDevice(*thread, fallback, error)) {
            error = "the sound input device " + error;
            return;
        }
        name = fallback.description().toStdString();
        ok = true;
    });
    error_ = error;
    if (!ok) {
        ErrorLog::Write("SoundIn::StartDevice:" + error);
        return false;
    }
    inputName_ = name;
    thread_ = std::move(thread);
    source_ = Source::Device;
    running_ = true;
    return true;
}

bool SoundIn::StartLine() {
    std::lock_guard<std::mutex> g(stateLock_);
    if (source_ != Source::None) return true;
    source_ = Source::Line;
    running_ = true;
    return true;
}

void SoundIn::FeedLine(std::span<const uint8_t> pcm) {
    if (!running_) return;
    {
        // stateLock_ covers just the look at source_. It is not recursive, so holding it through
        // Accumulate would deadlock a handler that calls InputName or LastError.
        std::lock_guard<std::mutex> g(stateLock_);
        if (source_ != Source::Line) return;
    }
    Accumulate(pcm);
}

// Input of any length comes out as whole blocks in order. With 500 bytes waiting in partial_, a
// call with 1000 gives 460 to complete that block, and the other 540 become the new partial_.
// lock_ is held throughout and HandleBlock takes it again, hence the recursive mutex.
void SoundIn::Accumulate(std::span<const uint8_t> pcm) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Whole blocks straight from the input; only a leftover is copied.
    if (!partial_.empty()) {
        size_t take = std::min(kBlockBytes - partial_.size(), pcm.size());
        partial_.insert(partial_.end(), pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(take));
        pcm = pcm.subspan(take);
        if (partial_.size() < kBlockBytes) return;
        HandleBlock(partial_);
        partial_.clear();
    }
    while (pcm.size() >= kBlockBytes) {
        HandleBlock(pcm.first(kBlockBytes));
        pcm = pcm.subspan(kBlockBytes);
    }
    partial_.assign(pcm.begin(), pcm.end());
}

// Values above 0 become 0, so the gain never exceeds 1 and a scaled sample still fits in 16 bits.
void SoundIn::SetVolume(int hundredthsDb) { volume_ = std::clamp(hundredthsDb, -10000, 0); }

// The block passed to the handler may point into scaled_ or partial_, which are reused afterwards,
// so a handler must copy what it keeps.
void SoundIn::HandleBlock(std::span<const uint8_t> block) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (const int volume = volume_; volume != 0) {
        // Dividing by 2000 turns hundredths of a decibel into an amplitude exponent: -2000 (-20
        // dB) gives 0.1, so a sample of 10000 becomes 1000.
        const double gain = std::pow(10.0, volume / 2000.0);
        scaled_.assign(block.begin(), block.end());
        for (size_t i = 0; i + 1 < scaled_.size(); i += 2) {
            const auto s = static_cast<int16_t>(scaled_[i] | scaled_[i + 1] << 8);
            const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * gain)));
            scaled_[i] = static_cast<uint8_t>(v & 0xFF);
            scaled_[i + 1] = static_cast<uint8_t>(v >> 8);
        }
        block = scaled_;
    }
    int peak = PeakLevel(block);
    level_ = peak;
    ++blocks_;
    if (handler_) handler_(block, peak);
}

void SoundIn::Stop() {
    std::unique_ptr<SoundThread> thread;
    std::thread fileThread;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (source_ == Source::None) return;
        stop_ = true;
        running_ = false;
        source_ = Source::None;
        inputName_.clear();
        // The threads are moved out here and waited for after stateLock_ is released, because a
        // handler still running may need that lock to finish.
        thread = std::move(thread_);
        fileThread = std::move(fileThread_);
    }
    if (fileThread.joinable()) fileThread.join();
    if (thread) {
        thread->Run([this] {
            if (device_) device_->stop();
            io_ = nullptr;
            device_ = nullptr;  // deleted with the context
        });
    }
    // A leftover shorter than a block is dropped, or it would open the next recording with old
    // sound.
    std::lock_guard<std::recursive_mutex> g(lock_);
    partial_.clear();
}

std::string SoundIn::InputName() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return inputName_;
}

std::string SoundIn::LastError() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return error_;
}

namespace {
std::atomic<const void*> gCaptureOwner{nullptr};
}  // namespace

// A failed exchange writes the present owner into expected, so the second test accepts a window
// that already has the capture. Claims are not counted: one Release ends them.
bool SoundCaptureOwner::Claim(const void* window) {
    const void* expected = nullptr;
    return gCaptureOwner.compare_exchange_strong(expected, window) || expected == window;
}

// The owner is cleared only if it is still this window, so a late Release cannot take the capture
// from a newer owner.
void SoundCaptureOwner::Release(const void* window) {
    const void* expected = window;
    gCaptureOwner.compare_exchange_strong(expected, nullptr);
}

const void* SoundCaptureOwner::Current() { return gCaptureOwner.load(); }
