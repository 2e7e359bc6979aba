/*
 * Carries a room's live picture and sound from the member who holds the broadcast to the others.
 * On the holder, film or camera pictures are coded and numbered in QueueFrame and sent piece by
 * piece by SendVideoThrd; captured sound goes through SendAudio to a sender thread of its own. On
 * the others, packets are accepted only from the holder or the parent in the fan-out tree, stored
 * for the drawing and playing threads, and passed on to this client's children. Start and Stop
 * govern five worker threads; the sound sender lives as long as the object.
 */
#include "client/rooms/CinemaBroadcast.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>

#include "client/media/CameraGraph.h"
#include "client/media/CameraShare.h"
#include "client/media/FilmGraph.h"
#include "client/media/SoundIn.h"
#include "client/media/SoundOut.h"
#include "client/media/VideoPackets.h"
#include "client/platform/Automation.h"
#include "common/ExitFlag.h"
#include "client/platform/FileDialogs.h"
#include "client/platform/MessageBox.h"
#include "client/platform/SoundSettings.h"
#include "common/ErrorLog.h"

namespace {

// Keeps the order of the member list, which is the order the fan-out functions receive.
std::vector<uint32_t> ClientNumbers(const std::vector<OnlineUser>& members) {
    std::vector<uint32_t> out;
    out.reserve(members.size());
    for (const OnlineUser& m : members) out.push_back(m.clientNumber);
    return out;
}

// The result points into `members`, so it is valid only while that vector lives unchanged. Null
// means the client is not in the list.
const OnlineUser* FindMember(const std::vector<OnlineUser>& members, uint32_t client) {
    for (const OnlineUser& m : members)
        if (m.clientNumber == client) return &m;
    return nullptr;
}

}  // namespace

// Mode 1 is the large size and any other value the small one. The enlarged sizes are one and a
// half times these: 320x240 becomes 480x360 and 176x144 becomes 264x216.
QSize NominalVideoSize(int sizeMode) { return sizeMode == 1 ? QSize(320, 240) : QSize(176, 144); }
QSize EnlargedVideoSize(int sizeMode) { return sizeMode == 1 ? QSize(480, 360) : QSize(264, 216); }

// ---------------------------------------------------------------- pictures

Picture PictureFromImage(const QImage& image) {
    QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    Picture out;
    out.Resize(rgb.width(), rgb.height());
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar* src = rgb.constScanLine(y);
        uint8_t* dst = &out.pixels[size_t(rgb.height() - 1 - y) * size_t(out.stride)];
        for (int x = 0; x < rgb.width(); ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return out;
}

QImage ImageFromPicture(const Picture& picture) {
    QImage img(picture.width, picture.height, QImage::Format_RGB888);
    // QImage is null when a side is not positive or the memory cannot be had; returning here keeps
    // the loop from writing into it. Callers test the result with isNull.
    if (img.isNull()) return img;
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* src =
            &picture.pixels[size_t(picture.height - 1 - y) * size_t(picture.stride)];
        uchar* dst = img.scanLine(y);
        for (int x = 0; x < picture.width; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return img;
}

// Rendering a widget is allowed only on the UI thread; other threads go through GrabFromWorker.
bool WindowGrabber::Grab(QWidget* window, Picture& out) {
    if (!window || window->width() <= 0 || window->height() <= 0) return false;
    QPixmap pm = window->grab();
    if (pm.isNull()) return false;
    out = PictureFromImage(pm.toImage());
    return out.width > 0;
}

bool WindowGrabber::GrabFromWorker(QWidget* window, Picture& out, int waitMs) {
    if (!window) return false;
    // On the window's own thread the grab is made directly. Queueing it and waiting would block
    // the very thread that has to run it.
    if (QThread::currentThread() == window->thread()) return Grab(window, out);
    // Both sides share ownership of the promise. When the worker has given up waiting, a late grab
    // still has a live promise to write into.
    auto result = std::make_shared<std::promise<std::pair<bool, Picture>>>();
    auto future = result->get_future();
    QMetaObject::invokeMethod(
        window,
        [window, result] {
            Picture p;
            bool ok = false;
            // If the grab throws, `ok` stays false and set_value below still runs, so the worker
            // gets its answer without waiting out the whole time limit.
            Guarded("WindowGrabber::Grab", [&] { ok = WindowGrabber::Grab(window, p); });
            result->set_value({ok, std::move(p)});
        },
        Qt::QueuedConnection);
    // The UI thread may be busy or leaving: a grab that does not come back in time is skipped.
    if (future.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready)
        return false;
    auto [ok, p] = future.get();
    if (ok) out = std::move(p);
    return ok;
}

// ---------------------------------------------------------------- video window

CVideoWnd::CVideoWnd(QWidget* parent) : QWidget(parent) {
    // Qt then does not erase the background before painting, so paintEvent has to cover the whole
    // widget itself, which its black fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(NominalVideoSize(0));
}

// This changes which part of the picture paintEvent draws, not the size of the widget; the owner
// resizes it separately.
void CVideoWnd::SetSizeMode(int sizeMode) {
    sizeMode_ = sizeMode;
    update();
}

void CVideoWnd::ShowPicture(const Picture& picture, uint32_t frameId) {
    // The conversion is done on the calling thread, which may be any worker. The image and its id
    // are then set together on the window's thread, so paintEvent needs no lock and ShownFrameId
    // matches the picture held.
    QImage img = ImageFromPicture(picture);
    if (img.isNull()) return;
    QMetaObject::invokeMethod(
        this,
        [this, img = std::move(img), frameId] {
            image_ = img;
            shownId_ = frameId;
            update();
        },
        Qt::QueuedConnection);
}

// Changes the image directly, without queueing, so it belongs on the window's thread. Id 0 is also
// what pictures from the own film or camera carry.
void CVideoWnd::Clear() {
    image_ = QImage();
    shownId_ = 0;
    update();
}

void CVideoWnd::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (image_.isNull()) return;
    const QSize nominal = NominalVideoSize(sizeMode_);
    // The width alone decides. In mode 0 a widget 176 wide draws pixel for pixel, while one
    // enlarged to 264x216 stretches the 176x144 part over its whole area.
    if (width() == nominal.width()) {
        // Unscaled, the nominal number of lines from the top of the picture.
        p.drawImage(QPoint(0, 0), image_, QRect(0, 0, width(), nominal.height()));
    } else {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(rect(), image_, QRect(QPoint(0, 0), nominal));
    }
}

// ---------------------------------------------------------------- picture box

CStretchPicBox::CStretchPicBox(QWidget* parent) : QWidget(parent) {}

bool CStretchPicBox::SetBitmap(const QString& path) {
    // A file that cannot be loaded replaces the previous picture with a null image; the box then
    // paints nothing and the caller gets false.
    bitmap_ = QImage(path);
    update();
    return !bitmap_.isNull();
}

void CStretchPicBox::paintEvent(QPaintEvent*) {
    if (bitmap_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The picture fills the widget whatever its proportions are.
    p.drawImage(rect(), bitmap_);
}

// ---------------------------------------------------------------- broadcast

CinemaBroadcast::CinemaBroadcast(IBroadcastRoom& room, IMediaSender& sender, CVideoWnd* video,
                                   SoundOut* soundOut, CameraShare* camera)
    : room_(room), sender_(sender), video_(video), soundOut_(soundOut), cameraShare_(camera) {
    // The sound sender is started here and not in Start, so Stop leaves it running and only the
    // destructor ends it.
    audioSender_ = std::thread([this] { SendAudioThrd(); });
    if (cameraShare_)
        cameraShare_->SetFrameCopy(this, [this](const CompressedFrame& f, const Picture& p) {
            return TakeCameraCopy(f, p);
        });
}

CinemaBroadcast::~CinemaBroadcast() {
    // The order matters. The camera callback goes first so that no new frame comes in through it.
    // Stop precedes StopSoundCapture because the capture threads call StartSoundCapture and could
    // switch the sound on again. The sound sender ends after the capture that fills its queue.
    if (cameraShare_) cameraShare_->RemoveFrameCopy(this);
    Stop();
    StopSoundCapture();
    StopAudioSender();
    CloseCamera();
    LeaveCameraPreview();
    CloseFilm();
}

// False tells the caller that the sleep ended because of a stop; the worker loops pass it on as
// their signal to leave.
bool CinemaBroadcast::Nap(const std::atomic<bool>& stop, int ms) {
    return SleepUnlessStopped(stop, ms);
}

bool CinemaBroadcast::Holding() {
    // The holder is read once so that both tests see the same value. Number 0 means nobody holds
    // the broadcast, so a client whose own number is still 0 does not count as holding.
    uint32_t holder = room_.BroadcastHolder();
    return holder != 0 && holder == room_.BroadcastSelf();
}

void CinemaBroadcast::Start() {
    // A second Start while the threads exist does nothing. The flag has to be cleared before the
    // first thread is launched, or the thread could see the old stop and leave at once.
    if (!threads_.empty()) return;
    stop_ = false;
    threads_.emplace_back([this] { CaptureMovieThrd(stop_); });
    threads_.emplace_back([this] { CaptureCameraThrd(stop_); });
    threads_.emplace_back([this] { SendVideoThrd(stop_); });
    threads_.emplace_back([this] { ProcessRemoteVideoThrd(stop_); });
    threads_.emplace_back([this] { ProcessRemoteAudioThrd(stop_); });
}

void CinemaBroadcast::Stop() {
    // The flag is set before anyone is woken, so a thread that wakes sees it and does not go back
    // to sleep. Sleepers in Nap and waiters on the three bells are woken separately. Must not be
    // called from one of the joined threads. Calling it again is harmless, as the list is then
    // empty.
    stop_ = true;
    WakeStoppedSleepers();
    for (Doorbell* bell : {&sendBell_, &videoBell_, &audioBell_}) bell->Ring();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void CinemaBroadcast::SetSizeMode(int sizeMode) {
    // Any value but 1 becomes 0. OpenFilm and OpenCamera read the mode when they open, so a change
    // takes effect for them at the next opening.
    sizeMode_ = sizeMode == 1 ? 1 : 0;
    enlarged_ = false;
    if (video_) video_->SetSizeMode(sizeMode_);
}

// ---------------------------------------------------------------- film and camera

bool CinemaBroadcast::OpenFilm(const std::string& path, std::string& error) {
    // The old film goes first, so a failed open leaves the room without a film. The new graph is
    // stored only once it has opened; until then PlayPause and the capture thread see none.
    CloseFilm();
    FilmGraph::Callbacks cb;
    cb.picture = [this](const Picture& p) {
        // A member's window shows the holder's frames; the own film only while holding or while
        // nobody broadcasts (start.mpg before the first holder).
        if (video_ && (Holding() || room_.BroadcastHolder() == 0)) video_->ShowPicture(p, 0);
    };
    cb.sound = [this](std::span<const uint8_t> pcm) {
        // The holder hears the film; the broadcast takes it as the capture's line.
        if (soundOut_ && Holding()) soundOut_->Play(pcm);
        // soundIn_ is created on first use by another thread, so the pointer is tested and used
        // under the lock that guards its creation.
        std::lock_guard g(soundLock_);
        if (soundIn_) soundIn_->FeedLine(pcm);
    };
    cb.complete = [this] {
        // The handler is copied under the lock and called without it, so it may itself call
        // functions such as SeekTo or OpenFilm that take sourceLock_.
        std::function<void()> handler;
        {
            std::lock_guard g(sourceLock_);
            handler = filmComplete_;
        }
        if (handler) handler();
    };
    auto film = std::make_unique<FilmGraph>(std::move(cb));
    const QSize size = NominalVideoSize(sizeMode_);
    if (!film->Open(path, size.width(), size.height(), error)) return false;
    std::lock_guard g(sourceLock_);
    film_ = std::move(film);
    return true;
}

void CinemaBroadcast::CloseFilm() {
    // The graph is moved out under the lock and closed without it. The film's complete callback
    // takes sourceLock_ too, so closing while holding it could deadlock if Close waits for that
    // callback. Other threads see no film from the moment of the move.
    std::unique_ptr<FilmGraph> film;
    {
        std::lock_guard g(sourceLock_);
        film = std::move(film_);
    }
    if (film) film->Close();
}

int CinemaBroadcast::PlayPause() {
    std::lock_guard g(sourceLock_);
    if (!film_) return FilmGraph::kClosed;
    // A running film is paused; any other state, paused or stopped, is set running. The state
    // returned is the one after the change, or kClosed without a film.
    if (film_->PlayState() == FilmGraph::kRunning)
        film_->Pause();
    else
        film_->Run();
    return film_->PlayState();
}

void CinemaBroadcast::StopFilm() {
    std::lock_guard g(sourceLock_);
    if (film_) film_->Stop();
}

void CinemaBroadcast::SeekTo(double seconds) {
    std::lock_guard g(sourceLock_);
    if (film_) film_->SeekTo(seconds);
}

void CinemaBroadcast::SetFilmCompleteHandler(std::function<void()> handler) {
    std::lock_guard g(sourceLock_);
    filmComplete_ = std::move(handler);
}

bool CinemaBroadcast::OpenCamera(const std::string& camera, std::string& error) {
    // Any previous camera, own or joined, is let go first, so a failed open leaves none.
    CloseCamera();
    // The own video window shows the camera live, as its renderer would; the grabs go out.
    CVideoWnd* video = video_;
    // The graph gets two outlets: the first receives the requested grabs, which are coded and
    // sent, the second the live pictures for the own window.
    auto graph = std::make_unique<CameraGraph>(
        [this](const Picture& p) { OnCameraPicture(p); },
        [video](const Picture& p) {
            if (video) video->ShowPicture(p, 0);
        });
    const QSize size = NominalVideoSize(sizeMode_);
    if (!graph->Open(camera.empty() ? CameraGraph::CameraSetting() : camera, size.width(),
                     size.height(), error))
        return false;
    // One grab is asked for at once, so a picture reaches OnCameraPicture even when the capture
    // thread is idle because this client does not hold the broadcast.
    graph->RequestGrab();
    {
        std::lock_guard g(sourceLock_);
        camera_ = std::move(graph);
    }
    // The share is claimed only for a camera that opened; CloseCamera gives it back.
    if (cameraShare_) cameraShare_->Claim(this);
    return true;
}

void CinemaBroadcast::CloseCamera() {
    // Moved out under the lock and closed outside it, as in CloseFilm. The calls that follow also
    // end a joined camera, so this one function serves both ways of having a picture, and it may
    // be called when neither is there.
    std::unique_ptr<CameraGraph> camera;
    {
        std::lock_guard g(sourceLock_);
        camera = std::move(camera_);
    }
    if (camera) camera->Close();
    if (cameraShare_) cameraShare_->Release(this);
    LeaveCameraPreview();
}

bool CinemaBroadcast::JoinRunningCamera() {
    CVideoWnd* video = video_;
    // No graph of its own is opened here: the window gets the live pictures of the camera that
    // already runs, and frames for the room arrive through TakeCameraCopy. False means there is no
    // share or no running camera, and nothing has changed.
    const bool joined =
        cameraShare_ && cameraShare_->JoinIfRunning(this, [video](const Picture& p) {
            if (video) video->ShowPicture(p, 0);
        });
    if (joined) cameraJoined_ = true;
    return joined;
}

void CinemaBroadcast::LeaveCameraPreview() {
    cameraJoined_ = false;
    if (cameraShare_) cameraShare_->RemovePreview(this);
}

bool CinemaBroadcast::TakeCameraCopy(const CompressedFrame& frame, const Picture& picture) {
    // Only a broadcast that joined someone else's camera takes frames here; one with its own
    // camera queues them in OnCameraPicture. Returning false leaves the frame unsent to this room.
    if (source_ != kCamera || !cameraJoined_ || !Holding() || !room_.BroadcastVisible())
        return false;
    // The room's own numbering: its members refuse ids below the last one they drew.
    QueueFrame(frame, picture);
    return true;
}

bool CinemaBroadcast::CameraOpen() const {
    std::lock_guard g(sourceLock_);
    return camera_ && camera_->IsOpen();
}

// OnCaptureCamera: the grabbed picture is shown in the preview set, compressed and queued (on
// the camera's thread; the grab callback only runs when a grab was asked for, so this is paced
// like the film). The own window already shows it live.
void CinemaBroadcast::OnCameraPicture(const Picture& picture) {
    if (cameraShare_) cameraShare_->ShowPreviews(picture);
    // Decided once, so the choice between queueing the frame and only numbering it stays the same
    // to the end of the call. In both cases the number comes from the room's one counter, so ids
    // keep rising when the broadcast begins later.
    const bool sending = source_ == kCamera && Holding();
    // Without a room to send to or a share to copy to, the cost of coding is saved.
    if (!sending && !cameraShare_) return;
    CompressedFrame frame;
    if (!EncodeFrame(picture.pixels.data(), picture.width, picture.height, picture.stride, frame))
        return;
    // The chats with their camera on send the same frame, with the room's id.
    frame.frameId = sending ? QueueFrame(frame, picture) : frames_.NextOutgoingFrameId();
    if (cameraShare_) cameraShare_->CopyFrame(this, frame, picture);
}

bool CinemaBroadcast::QueuePicture(const Picture& picture) {
    CompressedFrame frame;
    // A picture that cannot be coded into the bound is dropped, never sent.
    if (!EncodeFrame(picture.pixels.data(), picture.width, picture.height, picture.stride, frame))
        return false;
    QueueFrame(std::move(frame), picture);
    return true;
}

uint32_t CinemaBroadcast::QueueFrame(CompressedFrame frame, const Picture& picture) {
    // The frame was passed by value, so the id is written into this copy and the caller's frame
    // keeps its own. The caller learns the room's id from the return value.
    frame.frameId = frames_.NextOutgoingFrameId();
    const uint32_t id = frame.frameId;
    Observe(true, frame.frameId, picture);
    {
        std::lock_guard g(keptLock_);
        // The picture is stored before the frame enters the send list, so QueuedPicture can find
        // an id as soon as it can be on its way. Only the newest kKeptPictures are held; one more
        // pushes out the oldest.
        kept_.emplace_back(frame.frameId, picture);
        if (kept_.size() > kKeptPictures) kept_.pop_front();
    }
    {
        std::lock_guard g(sendLock_);
        sendList_.push_back(std::move(frame));
    }
    // Rung after the lock is released, so the woken sender does not run straight into it.
    sendBell_.Ring();
    ++counters_.framesQueued;
    return id;
}

size_t CinemaBroadcast::SendListSize() const {
    std::lock_guard g(sendLock_);
    return sendList_.size();
}

bool CinemaBroadcast::SendIdle() const {
    std::lock_guard g(sendLock_);
    // An empty list is not enough, since a frame leaves it before its pieces are sent.
    // SendVideoThrd takes the frame and sets inFlight_ under this same lock, so there is no moment
    // at which a frame is in neither place.
    return sendList_.empty() && !inFlight_;
}

void CinemaBroadcast::CaptureMovieThrd(const std::atomic<bool>& stop) {
    while (!stop && !ExitRequested()) {
        // A return inside the guarded block leaves only that block, so the wish to end the loop is
        // carried out in goOn. After an exception goOn is normally still true and the loop carries
        // on with the next round.
        bool goOn = true;
        Guarded("CCinemaDlg::CaptureMovieThrd", [&] {
            if (source_ == kCamera || !Holding()) {
                goOn = Nap(stop, kIdleMs);
                return;
            }
            Picture picture;
            bool have = false, audioOnly = false;
            {
                // The lock covers just the copying of the picture. It must be free before
                // GrabFromWorker, which waits for the UI thread, as that thread may itself want
                // sourceLock_ in PlayPause or SeekTo.
                std::lock_guard g(sourceLock_);
                if (film_ && film_->IsOpen()) {
                    audioOnly = film_->AudioOnly();
                    if (!audioOnly) have = film_->LastPicture(picture);
                }
            }
            // A film without a picture sends whatever the video window shows.
            if (audioOnly) have = WindowGrabber::GrabFromWorker(video_, picture);
            if (!have) {
                goOn = Nap(stop, kIdleMs);
                return;
            }
            QueuePicture(picture);
            // The slower of two things sets the pace: the grab interval and the sending of the
            // frame just queued. On a slow line fewer pictures are taken and no backlog builds up.
            if (!(goOn = Nap(stop, kGrabIntervalMs))) return;
            if (!(goOn = WaitSendIdle(stop))) return;
            // Called every round: it returns quickly when the sound already runs, and starts it
            // again if it was stopped while the broadcast goes on.
            StartSoundCapture();
        });
        if (!goOn) break;
    }
}

void CinemaBroadcast::CaptureCameraThrd(const std::atomic<bool>& stop) {
    while (!stop && !ExitRequested()) {
        bool goOn = true;
        Guarded("CCinemaDlg::CaptureCameraThrd", [&] {
            // Three cases follow: nothing to capture, a joined camera whose frames come from its
            // owner, and an own camera that has to be asked for each picture.
            const bool own = CameraOpen();
            if (source_ != kCamera || !Holding() || !(own || cameraJoined_)) {
                goOn = Nap(stop, kIdleMs);
                return;
            }
            if (!own) {
                // The joined camera's owner paces the grabs; the room's sound goes on beside them.
                if (!(goOn = Nap(stop, kGrabIntervalMs))) return;
                if (!(goOn = WaitSendIdle(stop))) return;
                StartSoundCapture();
                return;
            }
            // Also false once the camera is closed, so the wait below ends when CloseCamera runs
            // in the middle of a grab.
            auto pending = [this] {
                std::lock_guard g(sourceLock_);
                return camera_ && camera_->IsOpen() && camera_->GrabPending();
            };
            {
                std::lock_guard g(sourceLock_);
                // This thread only asks for the picture. Coding and queueing happen in
                // OnCameraPicture on the camera's thread, which is why the wait for the grab must
                // come before WaitSendIdle: until the grab has landed there is nothing in the list
                // to wait for.
                if (camera_) camera_->RequestGrab();
            }
            if (!(goOn = Nap(stop, kGrabIntervalMs))) return;
            // The grab lands on the camera's thread: looked at again every 10 ms.
            while (pending())
                if (!(goOn = Nap(stop, 10))) return;
            if (!(goOn = WaitSendIdle(stop))) return;
            StartSoundCapture();
        });
        if (!goOn) break;
    }
}

bool CinemaBroadcast::WaitSendIdle(const std::atomic<bool>& stop) {
    for (;;) {
        // The bell's count is read before the test. A ring that falls between the test and Wait
        // changes the count, so Wait sees it and the wake-up is not lost. The same order is kept
        // in the other loops that wait on a bell.
        const uint64_t seen = sendBell_.Count();
        if (SendIdle()) return true;
        if (stop || ExitRequested()) return false;
        sendBell_.Wait(seen, stop, 10);
    }
}

void CinemaBroadcast::SendVideoThrd(const std::atomic<bool>& stop) {
    while (!stop && !ExitRequested()) {
        bool goOn = true;
        Guarded("CCinemaDlg::SendVideoThrd", [&] {
            if (!Holding()) {
                goOn = Nap(stop, kIdleMs);
                return;
            }
            CompressedFrame frame;
            const uint64_t seen = sendBell_.Count();
            {
                std::lock_guard g(sendLock_);
                if (!sendList_.empty()) {
                    frame = std::move(sendList_.front());
                    sendList_.pop_front();
                    inFlight_ = true;
                }
            }
            // No data means the list was empty, so the thread waits for the next ring, at most 20
            // ms at a time, and then looks at the stop flag.
            if (frame.data.empty()) {
                sendBell_.Wait(seen, stop, 20);
                goOn = !stop && !ExitRequested();
                return;
            }
            // The capture threads wait for this frame's last piece, not only for the list to
            // empty: a picture is never taken while the previous frame is still being sent.
            struct Landed {
                CinemaBroadcast* b;
                // A destructor does this so that the mark is cleared however SendFrame ends, by
                // return or by exception. A mark left standing would keep SendIdle false and hold
                // up the capture threads.
                ~Landed() {
                    {
                        std::lock_guard g(b->sendLock_);
                        b->inFlight_ = false;
                    }
                    b->sendBell_.Ring();
                }
            } landed{this};
            SendFrame(frame, stop);
        });
        if (!goOn) break;
    }
}

void CinemaBroadcast::SendFrame(const CompressedFrame& frame, const std::atomic<bool>& stop) {
    // The piece byte describes at most 15 pieces: a longer frame cannot be put together again by
    // any receiver, so it is not sent.
    if (!IsSendableFrame(frame.data.size())) {
        ++counters_.framesUnsendable;
        return;
    }
    const int n = PieceCount(frame.data.size());
    const uint32_t self = room_.BroadcastSelf();
    VideoPacket packet{};
    // Pieces are numbered from 1 to n, and FramePiece and the packet use the same numbering.
    for (int i = 1; i <= n; ++i) {
        FillVideoPiece(packet, kCinemaVideoCode, frame.frameId, n, i, FramePiece(frame.data, i));
        // The members are read again for each piece, so somebody who joins or leaves in the middle
        // of a frame is taken into account from the next piece on.
        const std::vector<OnlineUser> members = room_.BroadcastMembers();
        const std::vector<uint32_t> targets = HolderTargets(ClientNumbers(members), self);
        for (uint32_t target : targets) {
            const OnlineUser* m = FindMember(members, target);
            if (!m) continue;
            // One packet serves all addressees of a piece; only the sender and addressee fields
            // are rewritten between sends.
            SetPacketPeers(packet, self, target);
            sender_.SendTo(*m, kRoomVideoInKind, packet);
        }
        // Counted once per piece, not per addressee: a frame of 4 pieces sent to 3 members adds 4
        // here after 12 sends.
        ++counters_.piecesSent;
        NoteAddressees(targets.size());
        // The pause spreads the pieces out over time. A stop during it abandons the rest of the
        // frame, which then does not count as sent.
        if (!Nap(stop, kPiecePaceMs)) return;
    }
    ++counters_.framesSent;
}

// ---------------------------------------------------------------- receiving video

bool CinemaBroadcast::AcceptSender(uint32_t sender, size_t fanOut,
                                    const std::vector<OnlineUser>& members, uint32_t self,
                                    uint32_t holder) {
    // Without a holder there is no stream to accept, and the holder takes none of its own stream
    // back. `fanOut` chooses the tree and must be the one the stream was sent down: kFanOutBlock
    // for video, kSoundFanOut for sound.
    if (holder == 0 || holder == self) return false;
    if (sender == holder) return true;
    // Otherwise only the member whose children this client is among, in the stream's tree.
    return sender == FanOutParent(ClientNumbers(members), self, holder, fanOut);
}

void CinemaBroadcast::OnVideoPacket(std::span<const uint8_t> datagram) {
    auto piece = ParseVideoPacket(datagram);
    if (!piece || piece->code != kCinemaVideoCode) return;
    if (!room_.BroadcastVisible()) return;
    // These three are read once and used for both accepting and forwarding, so the two decisions
    // rest on the same picture of the room. A refused packet is neither drawn nor passed on.
    const uint32_t self = room_.BroadcastSelf();
    const uint32_t holder = room_.BroadcastHolder();
    const std::vector<OnlineUser> members = room_.BroadcastMembers();
    if (!AcceptSender(piece->sender, kFanOutBlock, members, self, holder)) {
        ++counters_.packetsRefused;
        return;
    }
    ++counters_.piecesReceived;
    ProcessRemoteVideo(piece->frameId, piece->payload, piece->index, piece->count);
    // Each piece is passed on as soon as it arrives, without waiting for the whole frame, so a
    // level of the tree adds little delay.
    Forward(datagram, members, self, holder);
}

void CinemaBroadcast::Forward(std::span<const uint8_t> datagram,
                               const std::vector<OnlineUser>& members, uint32_t self,
                               uint32_t holder) {
    // Empty for a member without children in the tree, where the stream ends.
    const std::vector<uint32_t> block = FanOutTargets(ClientNumbers(members), self, holder);
    if (block.empty()) return;
    VideoPacket out{};
    for (uint32_t target : block) {
        const OnlineUser* m = FindMember(members, target);
        if (!m) continue;
        // The copy is prepared anew for each target because its form depends on the route to that
        // target. Length 0 means it cannot be prepared, and that target is passed over.
        const size_t length =
            PrepareForward(datagram, self, target, sender_.RouteKind(target), out);
        if (length == 0) continue;
        if (sender_.SendTo(*m, kRoomVideoInKind, std::span<const uint8_t>(out.data(), length)))
            ++counters_.piecesForwarded;
    }
}

void CinemaBroadcast::ProcessRemoteVideo(uint32_t frameId, std::span<const uint8_t> payload,
                                          int index, int count) {
    frames_.AddPiece(frameId, index, count, payload);
    videoBell_.Ring();
}

void CinemaBroadcast::ProcessRemoteVideoThrd(const std::atomic<bool>& stop) {
    // The codec and the picture outlive the rounds and belong to this thread alone, so decoding
    // needs no lock.
    FrameCodec codec;
    Picture picture;
    while (!stop && !ExitRequested()) {
        bool goOn = true;
        Guarded("CCinemaDlg::ProcessRemoteVideoThrd", [&] {
            const uint64_t seen = videoBell_.Count();
            std::vector<VideoAssembler::Frame> ready = frames_.TakeDrawable();
            if (ready.empty()) {
                // Only a new piece makes a frame drawable; the old 10 ms look stays while
                // pieces wait, an empty room sleeps until one comes.
                videoBell_.Wait(seen, stop, frames_.PendingFrames() ? 10 : kIdleMs);
                goOn = !stop && !ExitRequested();
                return;
            }
            for (const VideoAssembler::Frame& f : ready) {
                // Decompression or decoding failures draw nothing and keep the previous picture.
                if (!DecodeFrame(codec, f.data, picture)) {
                    ++counters_.decodeFailures;
                    continue;
                }
                if (video_) video_->ShowPicture(picture, f.id);
                Observe(false, f.id, picture);
                ++counters_.framesDrawn;
            }
        });
        if (!goOn) break;
    }
}

// ---------------------------------------------------------------- sound

void CinemaBroadcast::SetCaptureVolume(int hundredthsDb) {
    // Remembered even when nothing is being captured; StartSoundCapture applies it to the next
    // capture.
    captureVolume_ = hundredthsDb;
    std::lock_guard g(soundLock_);
    if (soundIn_) soundIn_->SetVolume(hundredthsDb);
}

bool CinemaBroadcast::StartSoundCapture() {
    // Only one window at a time may capture sound, so a foreign owner ends the call before
    // anything is created. When this object's capture already runs, the call changes nothing and
    // answers true.
    const void* owner = SoundCaptureOwner::Current();
    if (owner && owner != this) return false;  // another window's capture runs
    std::lock_guard g(soundLock_);
    if (!soundIn_)
        soundIn_ = std::make_unique<SoundIn>(
            [this](std::span<const uint8_t> block, int peak) { OnSoundBlock(block, peak); });
    if (soundIn_->Running()) return true;
    soundIn_->SetVolume(captureVolume_);
    bool filmPlaying = false;
    {
        // Here sourceLock_ is taken while soundLock_ is held. Code that needs both must keep this
        // order, or two threads can block each other.
        std::lock_guard s(sourceLock_);
        filmPlaying = source_ == kFilm && film_ && film_->IsOpen();
    }
    bool ok;
    // The first source that applies wins: a set sound file, then the open film's own sound as fed
    // by OpenFilm's callback, then the microphone. Without sound settings the microphone is taken
    // from card 0.
    if (!soundInFile_.empty())
        ok = soundIn_->StartFile(soundInFile_);
    else if (filmPlaying)
        ok = soundIn_->StartLine();
    else
        ok = soundIn_->Start(soundSettings_ ? soundSettings_->Get(SoundSettings::kMicrophone).card
                                            : 0);
    if (ok) {
        // Another window may have claimed the capture since the test at the top, so a failed claim
        // takes back the start just made.
        if (!SoundCaptureOwner::Claim(this)) {
            soundIn_->Stop();
            return false;
        }
    }
    return ok;
}

void CinemaBroadcast::StopSoundCapture() {
    {
        std::lock_guard g(soundLock_);
        if (soundIn_) soundIn_->Stop();
    }
    // Given up only after the capture has stopped, so the next owner does not start while this one
    // is still recording.
    SoundCaptureOwner::Release(this);
}

bool CinemaBroadcast::SoundCaptureRunning() const {
    auto* me = const_cast<CinemaBroadcast*>(this);
    std::lock_guard g(me->soundLock_);
    return soundIn_ && soundIn_->Running();
}

void CinemaBroadcast::SetLevelHandler(std::function<void(int)> handler) {
    std::lock_guard g(levelLock_);
    levelHandler_ = std::move(handler);
}

void CinemaBroadcast::OnSoundBlock(std::span<const uint8_t> block, int peak) {
    // Runs under SoundIn's lock on its thread; never takes soundLock_ (Stop holds it while it
    // waits for this thread).
    if (Holding()) SendAudio(block);
    // Copied under its lock and called without it, so the handler may replace itself through
    // SetLevelHandler. The level is reported whether or not this client is broadcasting.
    std::function<void(int)> level;
    {
        std::lock_guard g(levelLock_);
        level = levelHandler_;
    }
    if (level) level(peak);
}

void CinemaBroadcast::SendAudio(std::span<const uint8_t> pcm) {
    std::array<uint8_t, SpeechCodec::kEncodedBytes> coded{};
    const size_t n = speech_.Encode(pcm, coded);
    // A block that cannot be coded or is too long is dropped before a sequence number is drawn, so
    // it leaves no gap in the numbering the receivers sort by.
    if (n == 0 || n > kMaxCodedBlock) return;
    AudioPacket packet{};
    if (!FillAudioPacket(packet, kCinemaAudioCode, audio_.NextOutgoingSequence(),
                         std::span<const uint8_t>(coded.data(), n)))
        return;
    ++counters_.audioCaptured;
    AudioJob job;
    job.packet = packet;
    // Marks sound recorded here. SendAudioThrd counts such a job once as sent, and a forwarded one
    // per addressee reached.
    job.own = true;
    // The addressees are settled now, but the sending is left to the other thread, so a slow
    // network does not hold up the recording.
    const std::vector<OnlineUser> members = room_.BroadcastMembers();
    const uint32_t self = room_.BroadcastSelf();
    for (uint32_t target : HolderTargets(ClientNumbers(members), self, kSoundFanOut))
        if (const OnlineUser* m = FindMember(members, target)) job.targets.push_back(*m);
    QueueAudio(std::move(job));
}

void CinemaBroadcast::QueueAudio(AudioJob job) {
    if (job.targets.empty()) return;
    {
        std::lock_guard g(audioQueueLock_);
        if (audioSenderStop_) return;
        // The queue is bounded so that sound cannot fall ever further behind. When it is full the
        // oldest block gives way to the new one, which keeps the delay limited at the price of a
        // short gap.
        if (audioJobs_.size() >= kAudioQueueBlocks) {
            audioJobs_.pop_front();
            ++counters_.audioDropped;
        }
        audioJobs_.push_back(std::move(job));
    }
    audioQueued_.notify_one();
}

void CinemaBroadcast::SendAudioThrd() {
    for (;;) {
        AudioJob job;
        {
            std::unique_lock g(audioQueueLock_);
            audioQueued_.wait(g, [this] { return audioSenderStop_ || !audioJobs_.empty(); });
            // Stop is looked at before the jobs, so blocks still waiting are not sent.
            if (audioSenderStop_) return;
            job = std::move(audioJobs_.front());
            audioJobs_.pop_front();
        }
        // Outside the lock, so new blocks can be queued while this one is being sent. The guard
        // keeps one failed send from ending the thread.
        Guarded("CCinemaDlg::SendAudio", [&] {
            if (job.own) {
                ++counters_.audioSent;
                NoteAddressees(job.targets.size());
            }
            const uint32_t self = room_.BroadcastSelf();
            for (const OnlineUser& m : job.targets) {
                SetPacketPeers(job.packet, self, m.clientNumber);
                if (sender_.SendTo(m, kRoomAudioInKind, job.packet) && !job.own)
                    ++counters_.audioForwarded;
            }
        });
    }
}

void CinemaBroadcast::NoteAddressees(uint64_t count) {
    // Keeps a maximum without a lock. A failed exchange loads the current value into `seen` and
    // the test runs again: with 3 stored and 5 offered, a thread that stores 6 in between makes 5
    // > 6 false and the larger value stays.
    uint64_t seen = counters_.maxAddressees.load();
    while (count > seen && !counters_.maxAddressees.compare_exchange_weak(seen, count)) {
    }
}

void CinemaBroadcast::StopAudioSender() {
    {
        // The flag is set under the lock the sender waits with, so it cannot slip in between the
        // sender's test and its sleep. From here on QueueAudio refuses new jobs. A second call
        // finds nothing to join.
        std::lock_guard g(audioQueueLock_);
        audioSenderStop_ = true;
        audioJobs_.clear();
    }
    audioQueued_.notify_all();
    if (audioSender_.joinable()) audioSender_.join();
}

void CinemaBroadcast::OnAudioPacket(std::span<const uint8_t> datagram) {
    auto block = ParseAudioPacket(datagram);
    if (!block || block->code != kCinemaAudioCode) return;
    if (!room_.BroadcastVisible()) return;
    const uint32_t self = room_.BroadcastSelf();
    const uint32_t holder = room_.BroadcastHolder();
    const std::vector<OnlineUser> members = room_.BroadcastMembers();
    // Sound comes down its own, narrower tree: from the holder or from this client's parent in it.
    if (!AcceptSender(block->sender, kSoundFanOut, members, self, holder)) {
        ++counters_.packetsRefused;
        return;
    }
    ++counters_.audioReceived;
    // Stored for playing first; passing it on is left to the queue, so this client's own sound
    // does not wait for its children.
    ProcessRemoteAudio(block->sequence, block->data);
    AudioJob job;
    for (uint32_t target : FanOutTargets(ClientNumbers(members), self, holder, kSoundFanOut))
        if (const OnlineUser* m = FindMember(members, target)) job.targets.push_back(*m);
    if (job.targets.empty()) return;
    // The packet goes on as it came (324 bytes); only the sender and addressee change per copy.
    std::memcpy(job.packet.data(), datagram.data(), std::min(datagram.size(), job.packet.size()));
    QueueAudio(std::move(job));
}

void CinemaBroadcast::ProcessRemoteAudio(uint32_t sequence, std::span<const uint8_t> data) {
    // The bell rings only for a block that was taken in; one that Add turns away leaves the player
    // asleep.
    if (audio_.Add(sequence, data)) audioBell_.Ring();
}

void CinemaBroadcast::ProcessRemoteAudioThrd(const std::atomic<bool>& stop) {
    std::array<uint8_t, SpeechCodec::kBlockBytes> pcm{};
    while (!stop && !ExitRequested()) {
        bool goOn = true;
        Guarded("CCinemaDlg::ProcessRemoteAudioThrd", [&] {
            const uint64_t seen = audioBell_.Count();
            std::vector<AudioReorder::Block> blocks = audio_.TakePlayable();
            if (blocks.empty()) {
                // While blocks wait for their turn the thread looks again every 10 ms; with
                // nothing pending it sleeps until the bell, for kIdleMs at the longest.
                audioBell_.Wait(seen, stop, audio_.Pending() ? 10 : kIdleMs);
                goOn = !stop && !ExitRequested();
                return;
            }
            for (const AudioReorder::Block& b : blocks) {
                // Only a block that decodes to its full length is played. The buffer is reused, so
                // a shorter result would carry the end of the previous block along.
                if (speech_.Decode(b.data, pcm) != pcm.size()) continue;
                if (soundOut_ && soundOut_->Play(pcm)) ++counters_.audioPlayed;
            }
        });
        if (!goOn) break;
    }
}

// ---------------------------------------------------------------- room state

void CinemaBroadcast::ClearMediaData() {
    {
        // Drops the frames still waiting; one that SendVideoThrd has already taken goes out to its
        // end. The ring afterwards lets WaitSendIdle notice the empty list.
        std::lock_guard g(sendLock_);
        sendList_.clear();
    }
    sendBell_.Ring();
    frames_.Clear();
    audio_.Clear();
}

QSize CinemaBroadcast::OnBnClickedButtonScale(QPushButton* button) {
    const QString enlarge = QString::fromUtf8("放大");
    // With a button its caption is the state: 放大 means the next click enlarges, and the caption
    // then changes to 还原. Without one the stored flag is simply turned over. In mode 0 the window
    // goes from 176x144 to 264x216 and back.
    enlarged_ = button ? button->text() == enlarge : !enlarged_;
    if (button) button->setText(QString::fromUtf8(enlarged_ ? "还原" : "放大"));
    const QSize size = enlarged_ ? EnlargedVideoSize(sizeMode_) : NominalVideoSize(sizeMode_);
    if (video_) video_->resize(size);
    return size;
}

QSize CinemaBroadcast::ResetVideoSize() {
    // Returns to the nominal size of the current mode. The caption of a scale button is not
    // touched here.
    enlarged_ = false;
    const QSize size = NominalVideoSize(sizeMode_);
    if (video_) video_->resize(size);
    return size;
}

BroadcastStats CinemaBroadcast::Stats() const {
    BroadcastStats s;
    // The values are read one after another while the threads go on, so they need not belong to
    // exactly the same moment.
    const VideoAssembler::Counters a = frames_.GetCounters();
    s.framesQueued = counters_.framesQueued;
    s.framesSent = counters_.framesSent;
    s.piecesSent = counters_.piecesSent;
    s.maxAddressees = counters_.maxAddressees;
    s.piecesReceived = counters_.piecesReceived;
    s.piecesForwarded = counters_.piecesForwarded;
    s.framesDrawn = counters_.framesDrawn;
    // Adds up losses at three places: 2 frames given up while being put together, 1 that failed to
    // decode and 1 too long to send make 4.
    s.framesDropped = a.framesDropped + counters_.decodeFailures + counters_.framesUnsendable;
    s.lastFrameId = frames_.LastFrameId();
    s.audioCaptured = counters_.audioCaptured;
    s.audioSent = counters_.audioSent;
    s.audioReceived = counters_.audioReceived;
    s.audioPlayed = counters_.audioPlayed;
    s.audioForwarded = counters_.audioForwarded;
    s.audioDropped = counters_.audioDropped;
    s.packetsRefused = counters_.packetsRefused;
    return s;
}

void CinemaBroadcast::SetFrameObserver(
    std::function<void(bool queued, uint32_t id, const Picture&)> fn) {
    std::lock_guard g(observerLock_);
    observer_ = std::move(fn);
}

bool CinemaBroadcast::QueuedPicture(uint32_t id, Picture& out) const {
    std::lock_guard g(keptLock_);
    // Finds only pictures still among the newest kept; for an older or unknown id `out` stays
    // untouched. The picture is copied because the list may drop it once the lock is released.
    for (const auto& [keptId, picture] : kept_)
        if (keptId == id) {
            out = picture;
            return true;
        }
    return false;
}

void CinemaBroadcast::Observe(bool queued, uint32_t id, const Picture& picture) {
    // The observer runs on the thread that queued or drew the frame, so a slow one delays that
    // thread. It is called without the lock and may therefore replace itself.
    std::function<void(bool, uint32_t, const Picture&)> fn;
    {
        std::lock_guard g(observerLock_);
        fn = observer_;
    }
    if (fn) fn(queued, id, picture);
}

// ---------------------------------------------------------------- choosing a film

QString FilmFileFilter() {
    // Two semicolons separate the entries of a Qt file filter, and the first entry is the one
    // offered at the start.
    return QString::fromUtf8(
        "视频 (*.asf *.avi *.qt *.mov *.mpg *.mpeg *.m1v *.wmv *.rmvb *.rm *.dat);;"
        "音频 (*.wav *.mpa *.mp2 *.mp3 *.au *.aif *.aiff *.snd);;"
        "MIDI (*.mid *.midi *.rmi);;"
        "图像 (*.jpg *.bmp *.gif *.tga);;"
        "全部 (*.*)");
}

// The text is looked for anywhere in the path and in any letter case: "a.ASX" is refused, and so
// is "clip.asx.wmv".
bool IsRefusedFilmName(const QString& path) { return path.toLower().contains(".asx"); }

QString ChooseFilmFile(QWidget* parent) {
    QString path = GetOpenFilePath(parent, QString::fromUtf8("打开"), QString(), FilmFileFilter());
    // The caller gets an empty string both when the user cancels and when the name is refused; in
    // the second case the user has already seen the reason.
    if (path.isEmpty()) return {};
    if (IsRefusedFilmName(path)) {
        ShowMessageBox(parent, QString::fromUtf8(kAsxRefusedText));
        return {};
    }
    return path;
}

// ---------------------------------------------------------------- automation

void RegisterBroadcastAutomation(std::function<CinemaBroadcast*()> current) {
    using nlohmann::json;
    Automation::AddCommandHandler("stats", [current](const json&) {
        BroadcastStats s;
        // The broadcast is looked up at each command and not at registration, so the answer
        // follows the room that is open now. Without one the reply is still ok and holds a fresh
        // BroadcastStats.
        if (CinemaBroadcast* b = current ? current() : nullptr) s = b->Stats();
        return json{{"ok", true},
                    {"frames_queued", s.framesQueued},
                    {"frames_sent", s.framesSent},
                    {"pieces_sent", s.piecesSent},
                    {"max_addressees", s.maxAddressees},
                    {"pieces_received", s.piecesReceived},
                    {"pieces_forwarded", s.piecesForwarded},
                    {"frames_drawn", s.framesDrawn},
                    {"frames_dropped", s.framesDropped},
                    {"last_frame_id", s.lastFrameId},
                    {"audio_captured", s.audioCaptured},
                    {"audio_sent", s.audioSent},
                    {"audio_received", s.audioReceived},
                    {"audio_played", s.audioPlayed},
                    {"audio_forwarded", s.audioForwarded},
                    {"audio_dropped", s.audioDropped},
                    {"packets_refused", s.packetsRefused}};
    });
    Automation::AddCommandHandler("frame", [current](const json& req) {
        auto id = req.find("id");
        auto path = req.find("path");
        // The id must be a JSON number that is not negative; a number written as a string is
        // refused. The types are tested before get is called, as get throws on the wrong one.
        if (id == req.end() || !id->is_number_unsigned() || path == req.end() ||
            !path->is_string() || path->get<std::string>().empty())
            return json{{"ok", false}, {"error", "needs \"id\" (a frame id) and \"path\""}};
        CinemaBroadcast* b = current ? current() : nullptr;
        Picture picture;
        // Only the holder's own queued pictures can be fetched, and only while they are among
        // those kept.
        if (!b || !b->QueuedPicture(id->get<uint32_t>(), picture))
            return json{{"ok", false}, {"error", "no such frame"}};
        QImage image = ImageFromPicture(picture);
        if (image.isNull() || !image.save(QString::fromStdString(path->get<std::string>()), "PNG"))
            return json{{"ok", false}, {"error", "cannot write " + path->get<std::string>()}};
        return json{{"ok", true}, {"width", image.width()}, {"height", image.height()}};
    });
    Automation::AddCommandHandler("snapshot", [](const json& req) {
        auto path = req.find("path");
        if (path == req.end() || !path->is_string() || path->get<std::string>().empty())
            return json{{"ok", false}, {"error", "missing \"path\""}};
        std::string error;
        QWidget* control = Automation::FindControl(req, error);
        // FindControl explains its failure in `error`, which is passed on to the caller as it is.
        if (!control) return json{{"ok", false}, {"error", error}};
        QImage image = control->grab().toImage();
        const QString file = QString::fromStdString(path->get<std::string>());
        if (image.isNull() || !image.save(file, "PNG"))
            return json{{"ok", false}, {"error", "cannot write " + path->get<std::string>()}};
        json out{{"ok", true}, {"width", image.width()}, {"height", image.height()}};
        // Added for a video window only, so the image can be matched with a frame of the
        // broadcast; 0 stands for no frame or for a picture of the own film or camera.
        if (auto* v = qobject_cast<CVideoWnd*>(control)) out["frame_id"] = v->ShownFrameId();
        return out;
    });
}
