/*
 * Plays, sends and receives the film of one chat window. On the sending side the capture thread
 * takes a picture at most every 125 ms, compresses it and queues it; the sender thread sends it in
 * pieces, and the next grab waits until the queue is idle. On the receiving side packets are
 * collected in filmIn_, and the display thread draws the finished frames into the same picture
 * widget. One bell wakes the threads, atomic flags switch them, and filmLock_ guards the graph and
 * its completion handler. Stop is final: it ends the threads and then closes the film.
 */
#include "client/friends/FriendMovie.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "client/media/FilmGraph.h"
#include "client/media/SoundOut.h"
#include "client/rooms/CinemaBroadcast.h"
#include "common/ErrorLog.h"
#include "common/ExitFlag.h"

FriendMovie::FriendMovie(FriendMovieLinks links, CVideoWnd* picture)
    : links_(std::move(links)), picture_(picture) {}

// The threads must be joined before the members go, since destroying a joinable std::thread ends
// the program.
FriendMovie::~FriendMovie() { Stop(); }

void FriendMovie::Start() {
    if (!threads_.empty()) return;
    threads_.emplace_back([this] { CaptureMovieThrd(); });
    threads_.emplace_back([this] { SendMovieVideoThrd(); });
    threads_.emplace_back([this] { ProcessRemoteMovieVideoThrd(); });
}

void FriendMovie::Stop() {
    // The exchange lets only the first call through, so the destructor after an explicit Stop does
    // nothing. Stop must not run on one of the three threads, which would then join itself.
    if (stopped_.exchange(true)) return;
    sending_ = false;
    // Set before the ring, so that a thread woken by it already sees the flag.
    stop_ = true;
    bell_.Ring();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    CloseFilm();
}

// ---------------------------------------------------------------- the film graph

template <class R, class F>
R FriendMovie::OnFilm(R none, F fn) const {
    // The lock is held while fn runs and is not recursive, so fn must not call a method that takes
    // filmLock_. The type of `none` fixes R, hence the int casts of the callers.
    std::lock_guard g(filmLock_);
    return film_ ? fn(*film_) : none;
}

bool FriendMovie::OpenFilm(const std::string& path, std::string& error) {
    // The old film goes first, so after a failed Open no film is left, not even the previous one.
    CloseFilm();
    // The player sees and hears its film; the sound also goes to the voice while it is sent.
    auto film = std::make_unique<FilmGraph>(FilmGraph::Callbacks{
        [this](const Picture& p) {
            if (picture_) picture_->ShowPicture(p, 0);
        },
        [this](std::span<const uint8_t> pcm) {
            if (links_.soundOut) links_.soundOut->Play(pcm);
            // The sound is always played here but reaches the voice only while sending_ is set.
            if (links_.voice && sending_) links_.voice->FeedFilmSound(pcm);
        },
        [this] {
            // Called outside the lock; nothing once the film is being closed.
            std::function<void()> handler;
            {
                std::lock_guard g(filmLock_);
                // The handler is copied under the lock and called after it, so it may itself call
                // PlayPause or CloseFilm without a deadlock.
                if (film_) handler = complete_;
            }
            if (handler) handler();
        }});
    // The size is read once, here; SetSizeMode later changes the picture widget but not a graph
    // that is already open.
    const QSize size = NominalVideoSize(sizeMode_);
    if (!film->Open(path, size.width(), size.height(), error)) return false;
    std::lock_guard g(filmLock_);
    film_ = std::move(film);
    return true;
}

void FriendMovie::CloseFilm() {
    std::unique_ptr<FilmGraph> closing;
    {
        std::lock_guard g(filmLock_);
        // Only the swap is done under the lock. Close runs outside it, so a completion callback
        // that needs filmLock_ meanwhile is not blocked, and it finds film_ empty.
        closing.swap(film_);
    }
    if (closing) closing->Close();
}

int FriendMovie::PlayPause() {
    return OnFilm(int(FilmGraph::kClosed), [](FilmGraph& f) {
        // The state is read again after the switch, so the caller gets the new one, or kClosed
        // without a film.
        f.PlayState() == FilmGraph::kRunning ? f.Pause() : f.Run();
        return f.PlayState();
    });
}

void FriendMovie::StopFilm() {
    OnFilm(false, [](FilmGraph& f) { return f.Stop(); });
}

void FriendMovie::SeekTo(double seconds) {
    OnFilm(false, [seconds](FilmGraph& f) { return f.SeekTo(seconds); });
}

int FriendMovie::PlayState() const {
    return OnFilm(int(FilmGraph::kClosed), [](FilmGraph& f) { return f.PlayState(); });
}

double FriendMovie::DurationSeconds() const {
    return OnFilm(0.0, [](FilmGraph& f) { return f.DurationSeconds(); });
}

void FriendMovie::SetCompleteHandler(std::function<void()> handler) {
    std::lock_guard g(filmLock_);
    complete_ = std::move(handler);
}

// ---------------------------------------------------------------- switches

void FriendMovie::SetSizeMode(int mode) {
    sizeMode_ = mode == 1 ? 1 : 0;
    if (picture_) picture_->SetSizeMode(sizeMode_);
}

void FriendMovie::SetSending(bool on) {
    sending_ = on;
    if (!on && links_.voice) links_.voice->StopFilmVoice();
    bell_.Ring();
}

void FriendMovie::SetPictureVisible(bool visible) {
    pictureVisible_ = visible;
    bell_.Ring();
}

void FriendMovie::ClearMediaData() {
    queue_.Clear();
    // The counter filmOut_ is not reset, so frame ids go on rising after a clear.
    filmIn_.Clear();
    bell_.Ring();
}

// ---------------------------------------------------------------- sending

void FriendMovie::CaptureMovieThrd() {
    while (!stop_ && !ExitRequested()) {
        bool goOn = true;
        Guarded("CFriendChatDlg::CaptureMovieThrd", [&] {
            // The count is taken before the flags are tested, so a ring between the test and the
            // wait is not missed.
            const uint64_t seen = bell_.Count();
            if (!sending_ || !pictureVisible_) {
                bell_.Wait(seen, stop_, kIdleMs);
                // A return leaves only the lambda; goOn carries the decision to end the loop out
                // of it.
                goOn = !stop_ && !ExitRequested();
                return;
            }
            Picture picture;
            bool have = false, audioOnly = false, open = false;
            {
                std::lock_guard g(filmLock_);
                if (film_ && film_->IsOpen()) {
                    open = true;
                    audioOnly = film_->AudioOnly();
                    if (!audioOnly) have = film_->LastPicture(picture);
                }
            }
            // A film without a picture sends what the film picture shows.
            if (audioOnly) have = WindowGrabber::GrabFromWorker(picture_, picture);
            if (!open) {
                // This nap ends early only for a stop or exit, not for the bell, so a newly opened
                // film may wait up to a second for its first grab.
                goOn = FriendNap(stop_, kIdleMs);
                return;
            }
            if (have) {
                CompressedFrame frame;
                if (EncodeFrame(picture.pixels.data(), picture.width, picture.height,
                                picture.stride, frame)) {
                    // Only a frame that was compressed takes an id, so a failed encoding leaves no
                    // gap; the first id is 1.
                    frame.frameId = ++filmOut_;
                    queue_.Push(std::move(frame));
                    ++counters_.framesQueued;
                    bell_.Ring();
                }
            }
            // The pause comes even when nothing was grabbed. It limits the film to 1000 / 125 = 8
            // frames a second, fewer when sending a frame takes longer.
            if (!(goOn = FriendNap(stop_, kGrabIntervalMs))) return;
            // A frame left behind when the sending stopped is not waited for.
            while (sending_ && !queue_.Idle())
                if (!(goOn = FriendNap(stop_, 10))) return;
            // The film's sound goes out as voice.
            if (sending_ && links_.voice) links_.voice->StartFilmVoice();
        });
        if (!goOn) break;
    }
}

void FriendMovie::SendMovieVideoThrd() {
    RunFriendSender("CFriendChatDlg::SendMovieVideoThrd", queue_, bell_, stop_, sending_,
                    [this](const CompressedFrame& frame) { SendFrame(frame); });
}

void FriendMovie::SendFrame(const CompressedFrame& frame) {
    // Without a sender or peers the frame is dropped, and one cut short by a stop is not counted
    // as sent.
    if (!links_.sender || !links_.peers ||
        !SendFriendFrame(*links_.sender, links_.peers(), frame, kFriendMovieInKind,
                         [this](int ms) { return FriendNap(stop_, ms); }))
        return;
    ++counters_.framesSent;
    counters_.lastSentId = frame.frameId;
}

// ---------------------------------------------------------------- receiving

void FriendMovie::OnMoviePacket(std::span<const uint8_t> datagram) {
    if (visible_ && links_.peers &&
        AddFriendPiece(datagram, links_.peers(), filmIn_, counters_.packetsRefused))
        bell_.Ring();
}

void FriendMovie::ProcessRemoteMovieVideoThrd() {
    RunFriendDisplay("CFriendChatDlg::ProcessRemoteMovieVideoThrd", filmIn_, bell_, stop_, picture_,
                     [this](uint32_t id, const Picture& p) {
                         counters_.lastDrawnId = id;
                         counters_.drawnWidth = p.width;
                         counters_.drawnHeight = p.height;
                         ++counters_.framesDrawn;
                     });
}

void FriendMovie::Describe(nlohmann::json& out) const {
    // Each value is read on its own while the threads run, so the set is not one consistent
    // moment.
    out["sending"] = sending_.load();
    out["size_mode"] = sizeMode_.load();
    out["play_state"] = PlayState();
    out["frames_queued"] = counters_.framesQueued.load();
    out["frames_sent"] = counters_.framesSent.load();
    out["last_sent_id"] = counters_.lastSentId.load();
    out["pictures_drawn"] = counters_.framesDrawn.load();
    out["last_drawn_id"] = counters_.lastDrawnId.load();
    out["drawn_width"] = counters_.drawnWidth.load();
    out["drawn_height"] = counters_.drawnHeight.load();
    out["packets_refused"] = counters_.packetsRefused.load();
}
