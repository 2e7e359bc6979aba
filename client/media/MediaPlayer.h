#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client/media/FilmPlayer.h"
#include "client/media/ImageCodec.h"
#include "client/platform/Automation.h"

class FilmGraph;
class GrowingFileInput;
class SoundOut;

// The embedded film player: decodes a local file or an http:// or rtsp:// stream with FFmpeg
// on a worker thread, in real time, draws the newest picture scaled into itself and plays the
// sound through the program's sound output. A local file may still be arriving: at the end of
// its data the player waits in the buffering state and goes on when more is there, until the
// caller says the file is complete. Used on the UI thread.
//
// Play states: 0 stopped (also after the end), 1 opening the source, 2 buffering, 3 playing,
// 4 paused, 5 failed (the source cannot be opened or played; LastError says why).
class MediaPlayer : public QWidget, public FilmPlayer, public AutomationTarget {
    Q_OBJECT
public:
    static constexpr int kFailed = 5;
    static constexpr int kDefaultNetworkTimeoutMs = 10000;

    // `sound`: the program's sound output, or nullptr for one of its own opened by the settings.
    explicit MediaPlayer(QWidget* parent = nullptr, SoundOut* sound = nullptr);
    ~MediaPlayer() override;

    // A local path (or file:// address) or a stream address. Stops what plays; the new source
    // counts as a complete file until SetSourceComplete(false) says otherwise.
    void SetSource(const std::string& source) override;
    // Starts the source (from its start after Stop or the end), or goes on after Pause.
    void Play() override;
    void Pause() override;
    // Ends playback and releases the source; the next Play opens it again.
    void Stop() override;
    // Milliseconds from the film's start.
    int Position() const override;
    void SetPosition(int ms) override;
    int GetPlayState() const override;
    // Fills the screen; Esc or a double click returns it to its window.
    void SetFullScreen(bool on) override;
    void SetStateChanged(StateChanged callback) override;

    // A local file that is still arriving: false until the whole file is there.
    void SetSourceComplete(bool complete);
    // Bytes from the file's start that hold data (a download's unbroken prefix); negative: as
    // much as the file holds.
    void SetSourceAvailable(int64_t bytes);
    // Bound on connecting to and waiting for a stream address.
    void SetNetworkTimeout(int ms) { networkTimeoutMs_ = ms; }

    const std::string& Source() const { return source_; }
    std::string LastError() const;
    bool IsFullScreen() const { return fullScreen_; }
    // Pictures painted in the widget, and pictures decoded (painted or not).
    uint64_t PicturesDrawn() const { return drawn_; }
    uint64_t PicturesDecoded() const { return decoded_; }
    // Times the player waited for data while playing.
    int BufferingCount() const { return bufferingCount_; }
    // Times the film was played to its end.
    int EndCount() const { return endCount_; }
    // Times a position was set (a seek, or a caller's rewind of a waiting player).
    int SeekCount() const { return seekCount_; }

    // What the automation reports for this player, and for every player that exists.
    nlohmann::json Describe() const;
    static nlohmann::json DescribeAll();
    void AutomationDescribe(nlohmann::json& out) const override;

signals:
    // The play state changed; on the UI thread (the same moment as the callback).
    void PlayStateChanged(int state);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    enum class Phase { kIdle, kOpening, kOpen, kFailed };

    void OpenThrd(std::string source);
    bool OpenSource(const std::string& source, std::string& error);
    void OnInputWait(bool waiting);
    void OnPicture(const Picture& picture);
    void OnEnd();
    int StateLocked() const;
    void NotifyLocked();
    void DeliverState(int state);
    static int Interrupt(void* opaque);

    SoundOut* sound_;
    std::unique_ptr<SoundOut> ownSound_;
    std::string source_;
    StateChanged stateChanged_;
    int delivered_ = 0;  // last state delivered to the callback
    std::atomic<int> networkTimeoutMs_{kDefaultNetworkTimeoutMs};

    // The playback: the opener thread, the graph and the file input. lock_ guards the fields
    // below; never held while joining a thread.
    mutable std::mutex lock_;
    std::thread opener_;
    std::unique_ptr<FilmGraph> graph_;
    std::unique_ptr<GrowingFileInput> input_;
    Phase phase_ = Phase::kIdle;
    bool userPaused_ = false;
    bool buffering_ = false;
    bool ended_ = false;
    bool complete_ = true;
    int64_t available_ = -1;
    // A position set while the source still opens, taken once it is open; negative: none.
    int pendingSeekMs_ = -1;
    std::string error_;
    std::atomic<bool> aborting_{false};
    std::atomic<int64_t> openDeadlineMs_{0};

    // The newest picture, from the graph's thread.
    mutable std::mutex pictureLock_;
    Picture picture_;
    uint64_t pictureSeq_ = 0;
    uint64_t drawnSeq_ = 0;
    std::atomic<bool> repaintPosted_{false};
    std::atomic<uint64_t> drawn_{0}, decoded_{0};
    std::atomic<int> bufferingCount_{0}, endCount_{0}, seekCount_{0};

    bool fullScreen_ = false;
    QRect normalGeometry_;
};

// The embedded player of full-screen rooms and the guide's film page, with the operations
// those windows call on it.
class CRealPlayer : public MediaPlayer {
    Q_OBJECT
public:
    using MediaPlayer::MediaPlayer;
    // The options the windows give 0 when they open (106, 107, 338, 349): this player has
    // nothing they could switch, so any value is accepted and changes nothing.
    void SetOption(int /*id*/, int /*value*/) {}
};

// The guide's second embedded player, for TV stations: setting the address plays it.
class CMedia_player : public MediaPlayer {
    Q_OBJECT
public:
    using MediaPlayer::MediaPlayer;
    // An empty address stops playback.
    void SetUrl(const std::string& address);
};
