/*
 * Plays a film in a widget by tying an opener thread, a film graph and an optional growing file
 * input to one locked state. Play starts the opener, which builds the input and the graph and
 * moves the phase to open or failed; from then on the graph's callbacks bring pictures, sound and
 * the end. Pausing by the user and waiting for data are separate flags, and the reported state is
 * worked out from them and the phase. State changes and repaints are queued to the UI thread. Stop
 * aborts blocked reads, joins the opener and closes the graph before the input.
 */
#include "client/media/MediaPlayer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <set>

#include "client/media/FfmpegUtil.h"
#include "client/media/FilmGraph.h"
#include "client/media/GrowingFileInput.h"
#include "client/media/SoundOut.h"
#include "common/ErrorLog.h"

namespace {

// Every player that exists, for the automation's state (UI thread only).
std::set<const MediaPlayer*>& Players() {
    static std::set<const MediaPlayer*> players;
    return players;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What opening a file that is still arriving reads at most: the caller starts playing with a
// few megabytes there.
constexpr int64_t kGrowingProbeBytes = 1000000;
// In microseconds, the unit of max_analyze_duration: one second of film.
constexpr int64_t kGrowingAnalyzeUs = 1000000;

bool IsStreamAddress(const std::string& source) {
    auto scheme = source.find("://");
    // The whole scheme is compared, so a plain path and a file address both count as local.
    return scheme != std::string::npos && source.compare(0, scheme, "file") != 0;
}

std::string LocalPath(const std::string& source) {
    // Drops the seven characters of the prefix; an address with three slashes keeps the last one
    // as the path's root.
    return source.rfind("file://", 0) == 0 ? source.substr(7) : source;
}

void InitNetworkOnce() {
    static std::once_flag once;
    // Players open their sources on separate threads, so the first of them to get here does the
    // set-up and the others wait for it.
    std::call_once(once, [] { avformat_network_init(); });
}

}  // namespace

MediaPlayer::MediaPlayer(QWidget* parent, SoundOut* sound) : QWidget(parent), sound_(sound) {
    // paintEvent fills the whole widget, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::ClickFocus);
    Players().insert(this);
}

MediaPlayer::~MediaPlayer() {
    Players().erase(this);
    // Ends the threads that call back into this object while its members still exist. State
    // changes still queued are dropped by Qt along with the object.
    Stop();
}

void MediaPlayer::SetSource(const std::string& source) {
    Stop();
    source_ = source;
    std::lock_guard<std::mutex> g(lock_);
    // Back to the defaults, so SetSourceComplete and SetSourceAvailable must be called after
    // SetSource; values given earlier are lost.
    complete_ = true;
    available_ = -1;
    error_.clear();
}

void MediaPlayer::SetSourceComplete(bool complete) {
    std::lock_guard<std::mutex> g(lock_);
    // Kept here as well as passed on: before the opener has made its input there is nothing to
    // tell, and OpenSource hands over the stored value under the same lock.
    complete_ = complete;
    if (input_) input_->SetComplete(complete);
}

void MediaPlayer::SetSourceAvailable(int64_t bytes) {
    std::lock_guard<std::mutex> g(lock_);
    available_ = bytes;
    if (input_) input_->SetAvailable(bytes);
}

void MediaPlayer::Play() {
    std::unique_lock<std::mutex> lk(lock_);
    userPaused_ = false;
    switch (phase_) {
        case Phase::kOpening:
            break;  // runs once open
        case Phase::kOpen:
            if (ended_) {
                ended_ = false;
                graph_->SeekTo(0);
            }
            // While data is missing the graph stays paused; OnInputWait runs it when data comes,
            // since userPaused_ is now false.
            if (!buffering_) graph_->Run();
            break;
        case Phase::kIdle:
        case Phase::kFailed:
            if (source_.empty()) {
                phase_ = Phase::kFailed;
                error_ = "no source";
                break;
            }
            lk.unlock();
            if (opener_.joinable()) opener_.join();  // a failed opener has ended
            if (!sound_) {
                ownSound_ = std::make_unique<SoundOut>();
                sound_ = ownSound_.get();
            }
            if (ownSound_ && !ownSound_->IsOpen()) ownSound_->Open();
            lk.lock();
            phase_ = Phase::kOpening;
            error_.clear();
            buffering_ = ended_ = false;
            pendingSeekMs_ = -1;
            // Stop leaves this set. It is cleared only after the previous opener is joined, which
            // could otherwise miss its order to end.
            aborting_ = false;
            // The thread gets its own copy of the source, because source_ is used on the UI thread
            // without the lock.
            opener_ = std::thread([this, source = source_] {
                Guarded("MediaPlayer::OpenThrd", [&] { OpenThrd(source); });
            });
            break;
    }
    NotifyLocked();
}

void MediaPlayer::Pause() {
    std::lock_guard<std::mutex> g(lock_);
    if (phase_ != Phase::kOpening && phase_ != Phase::kOpen) return;
    // While the source is still opening only the flag is set; OpenThrd pauses the graph once there
    // is one.
    userPaused_ = true;
    if (phase_ == Phase::kOpen) graph_->Pause();
    NotifyLocked();
}

void MediaPlayer::Stop() {
    // Set before taking the lock. OpenSource checks it under the lock before storing input_, so
    // either the input is found and aborted below, or the opener sees the flag and gives up.
    aborting_ = true;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (input_) input_->Abort();
    }
    if (opener_.joinable()) opener_.join();
    std::unique_ptr<FilmGraph> graph;
    std::unique_ptr<GrowingFileInput> input;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Moved out so that closing runs without lock_, which the graph's callbacks OnInputWait
        // and OnEnd take.
        graph = std::move(graph_);
        input = std::move(input_);
    }
    // The graph reads through the input: close it first.
    if (graph) graph->Close();
    graph.reset();
    input.reset();
    std::lock_guard<std::mutex> g(lock_);
    phase_ = Phase::kIdle;
    buffering_ = ended_ = userPaused_ = false;
    NotifyLocked();
}

int MediaPlayer::Position() const {
    std::lock_guard<std::mutex> g(lock_);
    if (phase_ != Phase::kOpen) return 0;
    // Rounds to the nearest millisecond: 1.2346 s gives 1235.
    return static_cast<int>(graph_->PositionSeconds() * 1000 + 0.5);
}

void MediaPlayer::SetPosition(int ms) {
    std::lock_guard<std::mutex> g(lock_);
    if (phase_ == Phase::kOpening) {
        // A file still arriving may open only once its index is there (a film that keeps it
        // at its end): the position waits for that.
        pendingSeekMs_ = std::max(ms, 0);
        ++seekCount_;
        return;
    }
    if (phase_ != Phase::kOpen) return;
    ++seekCount_;
    // The state leaves stopped at once, and a later Play goes on from the new position instead of
    // rewinding.
    ended_ = false;
    graph_->SeekTo(ms < 0 ? 0.0 : ms / 1000.0);
    NotifyLocked();
}

int MediaPlayer::GetPlayState() const {
    std::lock_guard<std::mutex> g(lock_);
    return StateLocked();
}

// Needs lock_ held. The order of the checks decides between flags set together: the end hides
// buffering, and buffering hides a pause, so a player paused while it waits for data reports 2 and
// turns to 4 when data comes.
int MediaPlayer::StateLocked() const {
    switch (phase_) {
        case Phase::kIdle:
            return kStopped;
        case Phase::kOpening:
            return kConnecting;
        case Phase::kFailed:
            return kFailed;
        case Phase::kOpen:
            break;
    }
    if (ended_) return kStopped;
    if (buffering_) return kBuffering;
    return userPaused_ ? kPaused : kPlaying;
}

void MediaPlayer::SetStateChanged(StateChanged callback) { stateChanged_ = std::move(callback); }

void MediaPlayer::NotifyLocked() {
    // Queued even on the UI thread: the callers' handlers never run inside a player call.
    int state = StateLocked();
    QMetaObject::invokeMethod(
        this, [this, state] { DeliverState(state); }, Qt::QueuedConnection);
}

void MediaPlayer::DeliverState(int state) {
    // Callers post without checking for a change: two Pause calls post 4 twice, and the second is
    // dropped here. delivered_ is used on the UI thread only and needs no lock.
    if (state == delivered_) return;
    delivered_ = state;
    Guarded("MediaPlayer::StateChanged", [&] {
        if (stateChanged_) stateChanged_(state);
        emit PlayStateChanged(state);
    });
}

std::string MediaPlayer::LastError() const {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}

// FFmpeg polls this during blocking calls, and a non-zero result makes them fail. It runs on
// whichever thread is reading, so it looks only at atomics. A deadline of 0 means no limit.
int MediaPlayer::Interrupt(void* opaque) {
    auto* self = static_cast<MediaPlayer*>(opaque);
    if (self->aborting_) return 1;
    int64_t deadline = self->openDeadlineMs_;
    return deadline > 0 && NowMs() > deadline ? 1 : 0;
}

void MediaPlayer::OpenThrd(std::string source) {
    std::string error;
    bool ok = OpenSource(source, error);
    std::lock_guard<std::mutex> g(lock_);
    // phase_ is left alone, since Stop is waiting to join this thread and sets it to idle
    // afterwards.
    if (aborting_) return;  // Stop takes it from here
    if (!ok) {
        phase_ = Phase::kFailed;
        error_ = error;
        ErrorLog::Write("MediaPlayer::OpenThrd:" + error);
    } else {
        phase_ = Phase::kOpen;
        if (pendingSeekMs_ >= 0) graph_->SeekTo(pendingSeekMs_ / 1000.0);
        pendingSeekMs_ = -1;
        // Pause and OnInputWait only recorded their flags while the source was opening; they take
        // effect on the graph here.
        if (userPaused_ || buffering_) graph_->Pause();
    }
    NotifyLocked();
}

bool MediaPlayer::OpenSource(const std::string& source, std::string& error) {
    AVFormatContext* format = avformat_alloc_context();
    if (!format) {
        error = "out of memory";
        return false;
    }
    // Must be in place before the opening, which may already block on the network.
    format->interrupt_callback = {&MediaPlayer::Interrupt, this};
    AVDictionary* options = nullptr;
    std::string url = source;
    if (IsStreamAddress(source)) {
        InitNetworkOnce();
        // FFmpeg takes microseconds: 10,000 ms becomes 10000000.
        std::string us = std::to_string(static_cast<int64_t>(networkTimeoutMs_) * 1000);
        av_dict_set(&options, "timeout", us.c_str(), 0);     // connecting and each read
        av_dict_set(&options, "rw_timeout", us.c_str(), 0);  // any protocol's reads
        // With the default timeout the whole opening gets 30 seconds, however many separate waits
        // it is made of.
        openDeadlineMs_ = NowMs() + 3 * networkTimeoutMs_;   // the whole opening
    } else {
        openDeadlineMs_ = 0;  // a growing file may take its time: Stop ends the wait
        auto input = std::make_unique<GrowingFileInput>();
        url = LocalPath(source);
        if (!input->Open(url, error)) {
            avformat_free_context(format);
            return false;
        }
        // Set before anything reads, because the input does not guard its callback with a lock.
        input->SetWaitChanged([this](bool waiting) { OnInputWait(waiting); });
        // With pb set, FFmpeg reads through the input and does not open the path itself. The
        // context stays the input's: freeing the format does not free it.
        format->pb = input->Context();
        std::lock_guard<std::mutex> g(lock_);
        if (aborting_) {
            avformat_free_context(format);
            return false;
        }
        // Read under the lock the setters use, so a change made during opening is either picked up
        // here or goes straight to input_.
        input->SetComplete(complete_);
        input->SetAvailable(available_);
        if (!complete_) {
            // Opening must not wait for more of the film than a start needs.
            format->probesize = kGrowingProbeBytes;
            format->max_analyze_duration = kGrowingAnalyzeUs;
        }
        input_ = std::move(input);
    }
    int rc = avformat_open_input(&format, url.c_str(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed whether or not
    // the opening worked.
    av_dict_free(&options);
    if (rc < 0) {  // format is freed on failure
        error = "cannot open " + source + ": " + AvErrorText(rc);
        return false;
    }

    FilmGraph::Callbacks callbacks;
    callbacks.picture = [this](const Picture& p) { OnPicture(p); };
    callbacks.sound = [this](std::span<const uint8_t> pcm) {
        if (sound_ && sound_->IsOpen()) sound_->Play(pcm);
    };
    callbacks.complete = [this] { OnEnd(); };
    auto graph = std::make_unique<FilmGraph>(std::move(callbacks));
    FilmGraph* raw = graph.get();
    {
        std::lock_guard<std::mutex> g(lock_);
        graph_ = std::move(graph);
    }
    // Called without lock_, because reading the source here may wait for data and enter
    // OnInputWait, which takes it. The raw pointer stays valid: Stop moves graph_ out only after
    // joining this thread.
    bool ok = raw->OpenInput(format, source, 0, 0, error);
    // Left in place, the deadline would interrupt reads during playback once it had passed.
    openDeadlineMs_ = 0;
    return ok;
}

void MediaPlayer::OnInputWait(bool waiting) {
    std::lock_guard<std::mutex> g(lock_);
    // Recorded even while opening, because OpenThrd looks at it to decide whether the film starts
    // paused.
    buffering_ = waiting;
    if (phase_ != Phase::kOpen) return;  // still opening: state 1 covers the waiting
    if (waiting) {
        ++bufferingCount_;
        // Hold the film's clock, so that it goes on from here instead of racing to catch up.
        graph_->Pause();
    } else if (!userPaused_ && !ended_) {
        graph_->Run();
    }
    NotifyLocked();
}

void MediaPlayer::OnEnd() {
    if (aborting_) return;  // the read was cut short by Stop
    std::lock_guard<std::mutex> g(lock_);
    // phase_ stays open, so the next Play can rewind this graph instead of opening the source
    // again.
    ended_ = true;
    ++endCount_;
    NotifyLocked();
}

void MediaPlayer::OnPicture(const Picture& picture) {
    {
        // A lock apart from lock_, so copying and painting pictures do not hold up the playback
        // controls.
        std::lock_guard<std::mutex> g(pictureLock_);
        picture_ = picture;
        ++pictureSeq_;
    }
    ++decoded_;
    // Posts at most one repaint at a time: if three pictures arrive before the UI thread gets to
    // it, the widget is painted once with the third.
    if (!repaintPosted_.exchange(true))
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before update(), so a picture arriving from now on posts a repaint of
                // its own.
                repaintPosted_ = false;
                update();
            },
            Qt::QueuedConnection);
}

void MediaPlayer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    std::lock_guard<std::mutex> g(pictureLock_);
    if (picture_.width <= 0 || picture_.height <= 0) return;
    // The picture's rows are bottom-up.
    QImage image = QImage(picture_.pixels.data(), picture_.width, picture_.height, picture_.stride,
                          QImage::Format_BGR888)
                       .mirrored();
    QSize size = image.size().scaled(this->size(), Qt::KeepAspectRatio);
    // Centres the picture and leaves black bars: 640x480 in a 1000x600 widget becomes 800x600 with
    // 100 pixels free on each side.
    QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    if (size != image.size()) painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    // Counts each picture once, however often the widget is repainted with it, for example after
    // being uncovered.
    if (drawnSeq_ != pictureSeq_) {
        drawnSeq_ = pictureSeq_;
        ++drawn_;
    }
}

void MediaPlayer::SetFullScreen(bool on) {
    if (on == fullScreen_) return;
    fullScreen_ = on;
    if (on) {
        // Saved while the widget still lies in its parent, whose coordinates it uses; it is
        // applied again once the widget is a child.
        normalGeometry_ = geometry();
        setWindowFlag(Qt::Window, true);
        showFullScreen();
        // Without the focus, Esc would not reach keyPressEvent.
        setFocus();
    } else {
        setWindowFlag(Qt::Window, false);
        setGeometry(normalGeometry_);
        // Changing the window flag hides the widget, so it has to be shown again.
        show();
    }
}

void MediaPlayer::keyPressEvent(QKeyEvent* event) {
    if (fullScreen_ && event->key() == Qt::Key_Escape)
        SetFullScreen(false);
    else
        QWidget::keyPressEvent(event);
}

void MediaPlayer::mouseDoubleClickEvent(QMouseEvent*) { SetFullScreen(!fullScreen_); }

// Must not be called with lock_ held, since the getters below lock it themselves. Each does so
// separately, so state, position and error may come from slightly different moments.
nlohmann::json MediaPlayer::Describe() const {
    // Full screen the player is a window of its own; it still belongs to its owner's.
    const QWidget* owner = isWindow() && parentWidget() ? parentWidget()->window() : window();
    nlohmann::json out;
    out["window"] = Automation::WindowClass(owner).toStdString();
    out["id"] = objectName().toStdString();
    out["class"] = metaObject()->className();
    out["source"] = source_;
    out["state"] = GetPlayState();
    out["position"] = Position();
    out["pictures_drawn"] = PicturesDrawn();
    out["pictures_decoded"] = PicturesDecoded();
    out["buffering_count"] = BufferingCount();
    out["end_count"] = EndCount();
    out["seek_count"] = SeekCount();
    out["full_screen"] = fullScreen_;
    out["error"] = LastError();
    return out;
}

nlohmann::json MediaPlayer::DescribeAll() {
    nlohmann::json all = nlohmann::json::array();
    for (const MediaPlayer* p : Players()) all.push_back(p->Describe());
    return all;
}

void MediaPlayer::AutomationDescribe(nlohmann::json& out) const { out["player"] = Describe(); }

void CMedia_player::SetUrl(const std::string& address) {
    SetSource(address);
    // SetSource has already stopped playback; calling Play with an empty source would put the
    // player in the failed state.
    if (!address.empty()) Play();
}
