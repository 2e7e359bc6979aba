#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "client/media/ImageCodec.h"

struct AVFormatContext;

// Plays a film file on its own thread with FFmpeg: pictures as BGR bottom-up (the video
// window's form) at the output size, sound as 8000 Hz mono 16-bit (for the sound output and, in
// a broadcast, the film's line into SoundIn), in real time. The callbacks run on the graph's
// thread; they copy what they keep.
class FilmGraph {
public:
    // Play states.
    enum : int { kStopped = 0, kPaused = 1, kRunning = 2, kClosed = 3 };

    struct Callbacks {
        std::function<void(const Picture&)> picture;
        std::function<void(std::span<const uint8_t> pcm)> sound;
        // The film reached its end (once per run to the end).
        std::function<void()> complete;
    };

    explicit FilmGraph(Callbacks callbacks);
    ~FilmGraph();
    FilmGraph(const FilmGraph&) = delete;
    FilmGraph& operator=(const FilmGraph&) = delete;

    // Opens the film and starts it (BuildFilmGraph). Pictures are scaled to outWidth x outHeight
    // (0: the film's own size). False with a reason when the file cannot be played.
    bool Open(const std::string& path, int outWidth, int outHeight, std::string& error);
    // The same for an input the caller opened itself (its own I/O or network options); the
    // graph owns `format` from here on, also when this fails. `name` is for the reason only.
    bool OpenInput(AVFormatContext* format, const std::string& name, int outWidth, int outHeight,
                   std::string& error);
    bool Run();
    bool Pause();
    // Stops, rewinds to 0 and shows the first picture (the room's stop button).
    bool Stop();
    // Absolute position in seconds; a stopped film shows the picture there and stays stopped.
    bool SeekTo(double seconds);
    // Releases everything; state closed.
    void Close();

    int PlayState() const { return state_; }
    bool IsOpen() const { return state_ != kClosed; }
    bool AudioOnly() const { return audioOnly_; }
    double DurationSeconds() const { return duration_; }
    double PositionSeconds() const;
    // The film's own picture size (0 x 0 for sound only).
    int NativeWidth() const { return nativeWidth_; }
    int NativeHeight() const { return nativeHeight_; }
    // A copy of the picture shown last; false before the first one.
    bool LastPicture(Picture& out) const;
    uint64_t PicturesShown() const { return pictures_; }

private:
    struct Media;
    void Loop();

    Callbacks callbacks_;
    std::unique_ptr<Media> media_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<int> state_{kClosed};
    std::atomic<bool> quit_{false};
    double seekTarget_ = -1;  // under lock_
    // Counts stops, seeks and pauses (under lock_): a frame that became due before one of them
    // is dropped instead of showing a picture or a position the caller has just left.
    uint64_t generation_ = 0;
    bool showOne_ = false;    // show the next picture even while not running
    std::atomic<bool> audioOnly_{false};
    double duration_ = 0;
    std::atomic<double> position_{0};
    int nativeWidth_ = 0, nativeHeight_ = 0;
    Picture last_;
    bool haveLast_ = false;
    std::atomic<uint64_t> pictures_{0};
};
