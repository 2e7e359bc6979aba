#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/media/Doorbell.h"
#include "client/media/FrameCodec.h"
#include "client/media/SoundPackets.h"
#include "client/media/SpeechCodec.h"
#include "client/media/VideoAssembler.h"
#include "protocol/WireRecords.h"

class CameraGraph;
class CameraShare;
class FilmGraph;
class QPushButton;
class SoundIn;
class SoundOut;
class SoundSettings;

// The socket kinds the room's media goes to: the member's room-video and room-sound sockets.
inline constexpr int kRoomVideoInKind = 2;
inline constexpr int kRoomAudioInKind = 4;

// What the broadcast needs of the room window (own names, so a window can implement it beside
// its own members). Called on worker and socket threads.
class IBroadcastRoom {
public:
    virtual ~IBroadcastRoom() = default;
    // A copy of the member table (own record included), taken under the room lock.
    virtual std::vector<OnlineUser> BroadcastMembers() = 0;
    virtual uint32_t BroadcastSelf() = 0;
    // 0: nobody holds the token.
    virtual uint32_t BroadcastHolder() = 0;
    // Packets for a hidden room are dropped (and not forwarded).
    virtual bool BroadcastVisible() = 0;
};

// Sends one datagram to a member by the member's route: straight to the port of `receivingKind`
// or through its relay. Kinds 1 and 3 (TCP) send nothing.
class IMediaSender {
public:
    virtual ~IMediaSender() = default;
    virtual int RouteKind(uint32_t clientNumber) = 0;
    // False when nothing went out (TCP route, unknown port, socket error).
    virtual bool SendTo(const OnlineUser& member, int receivingKind,
                        std::span<const uint8_t> bytes) = 0;
};

// The nominal picture of a size mode (0: 176x144, 1: 320x240) and its enlarged form
// (264x216, 480x360).
QSize NominalVideoSize(int sizeMode);
QSize EnlargedVideoSize(int sizeMode);

// The room's video window (static 1003): shows the last picture drawn into it. At the nominal
// width the picture is copied unscaled; otherwise the nominal-size part is stretched over the
// whole window. ShowPicture may be called from any thread; the window repaints on its own.
class CVideoWnd : public QWidget {
    Q_OBJECT
public:
    explicit CVideoWnd(QWidget* parent = nullptr);

    void SetSizeMode(int sizeMode);
    int SizeMode() const { return sizeMode_; }
    // Any thread: the picture (BGR, bottom-up) becomes the window's picture.
    void ShowPicture(const Picture& picture, uint32_t frameId);
    // UI thread: the id of the frame on screen (0 for a film picture of the holder or none).
    uint32_t ShownFrameId() const { return shownId_; }
    QImage ShownImage() const { return image_; }
    void Clear();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int sizeMode_ = 0;
    QImage image_;
    uint32_t shownId_ = 0;
};

// A static picture control that paints its bitmap stretched over its whole window; without a
// bitmap it paints nothing and the window's background shows.
class CStretchPicBox : public QWidget {
    Q_OBJECT
public:
    explicit CStretchPicBox(QWidget* parent = nullptr);
    // False (and no picture) when the file cannot be read.
    bool SetBitmap(const QString& path);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage bitmap_;
};

// BGR bottom-up form of a picture (the packed bitmap rows of a window grab).
Picture PictureFromImage(const QImage& image);
QImage ImageFromPicture(const Picture& picture);

// Copies what a window shows into a 24-bit bottom-up picture (QWidget::grab, offscreen too).
// UI thread only; GrabFromWorker hops there and waits at most `waitMs`.
class WindowGrabber {
public:
    static bool Grab(QWidget* window, Picture& out);
    static bool GrabFromWorker(QWidget* window, Picture& out, int waitMs = 500);
};

// The counters of the automation "stats" command.
struct BroadcastStats {
    uint64_t framesQueued = 0;
    uint64_t framesSent = 0;
    // Pieces the holder sent (each once, whatever the number of its addressees).
    uint64_t piecesSent = 0;
    uint64_t piecesReceived = 0;
    uint64_t piecesForwarded = 0;
    uint64_t framesDrawn = 0;
    uint64_t framesDropped = 0;
    uint32_t lastFrameId = 0;
    // Blocks of the holder's capture that were coded and queued (sent or dropped).
    uint64_t audioCaptured = 0;
    uint64_t audioSent = 0;
    uint64_t audioReceived = 0;
    uint64_t audioPlayed = 0;
    // Copies of received sound blocks passed on to this client's children in the sound tree.
    uint64_t audioForwarded = 0;
    // Blocks (own or to forward) dropped because the sound sender's queue was full.
    uint64_t audioDropped = 0;
    // The most members one piece or block of this client's own went to.
    uint64_t maxAddressees = 0;
    // Packets from anyone but the token holder (or the member that serves this client's block).
    uint64_t packetsRefused = 0;
};

// The media side of a room window: the holder's film or camera grabbing, the frame queue and
// SendVideoThrd, sound capture and SendAudio; the member's video and sound receiving, fan-out
// forwarding, in-order drawing and playback. The five media worker bodies run until the given
// stop flag is set; Start/Stop run them on threads of the object's own. Sound leaves from a
// sender thread of its own (for the object's whole life) through a short queue, so a slow send
// never holds up the capture, the video or the receiving socket.
class CinemaBroadcast {
public:
    static constexpr int kGrabIntervalMs = 125;
    static constexpr int kPiecePaceMs = 15;
    static constexpr int kIdleMs = 1000;
    // Sound blocks waiting for the sound sender; beyond it the oldest is dropped (live sound is
    // rather skip than lag).
    static constexpr size_t kAudioQueueBlocks = 8;
    enum Source : int { kFilm = 0, kCamera = 1 };

    // `video` and `soundOut` may be null (nothing drawn, nothing played); `camera` is the
    // program's one camera (null: this room's camera is its own).
    CinemaBroadcast(IBroadcastRoom& room, IMediaSender& sender, CVideoWnd* video,
                     SoundOut* soundOut, CameraShare* camera = nullptr);
    ~CinemaBroadcast();
    CinemaBroadcast(const CinemaBroadcast&) = delete;
    CinemaBroadcast& operator=(const CinemaBroadcast&) = delete;

    // ---- worker bodies (the room's threads, or Start)
    void CaptureMovieThrd(const std::atomic<bool>& stop);
    void CaptureCameraThrd(const std::atomic<bool>& stop);
    void SendVideoThrd(const std::atomic<bool>& stop);
    void ProcessRemoteVideoThrd(const std::atomic<bool>& stop);
    void ProcessRemoteAudioThrd(const std::atomic<bool>& stop);
    // Runs the five bodies on own threads / stops and joins them.
    void Start();
    void Stop();

    // ---- the holder's source (UI thread)
    void SetSource(int source) { source_ = source; }
    int GetSource() const { return source_; }
    void SetSizeMode(int sizeMode);
    int GetSizeMode() const { return sizeMode_; }
    // Opens and plays the film at the nominal size (BuildFilmGraph). False with a reason.
    bool OpenFilm(const std::string& path, std::string& error);
    void CloseFilm();
    // 1008: runs or pauses; returns the play state after it.
    int PlayPause();
    // 1009 for a film: stop, rewind, show the first picture paused.
    void StopFilm();
    void SeekTo(double seconds);
    FilmGraph* Film() const { return film_.get(); }
    // A film came to its end (the film thread); the room stops the broadcast as 1009 does.
    void SetFilmCompleteHandler(std::function<void()> handler);
    // BuildCameraGraph with the camera setting (or `camera`); CloseCamera.
    bool OpenCamera(const std::string& camera, std::string& error);
    void CloseCamera();
    bool CameraOpen() const;
    // Another window runs the program's camera: this room's video window joins its preview set
    // (true) instead of building a second graph. While the holder's source is the camera and the
    // room is shown, the owner's frames then go out from here as well, numbered by the room.
    bool JoinRunningCamera();
    // The video window leaves the preview set and takes no more frames (CloseCamera does too).
    void LeaveCameraPreview();

    // ---- sound capture of the holder
    // The shared capture: film line while a film plays, else the microphone (or its WAV file).
    bool StartSoundCapture();
    void StopSoundCapture();
    bool SoundCaptureRunning() const;
    // Tests and machines without sound: the capture reads this WAV file instead.
    void SetSoundInFile(const std::string& path) { soundInFile_ = path; }
    // The microphone set's card chooses the input the capture opens; set before the workers run.
    void SetSoundSettings(const SoundSettings* settings) { soundSettings_ = settings; }
    // One 960-byte block of the capture: coded, numbered and queued for the holder's children in
    // the sound tree (kSoundFanOut wide, so a block leaves within its 60 ms at the default
    // pause); each member passes it on to its own children, as video is passed on.
    void SendAudio(std::span<const uint8_t> pcm);
    // The sound settings' volume (hundredths of a dB), for the running capture and the next.
    void SetCaptureVolume(int hundredthsDb);
    // Feeds the level meter of the sound settings dialog (capture thread).
    void SetLevelHandler(std::function<void(int peak)> handler);

    // ---- receiving (socket threads)
    // A datagram of the room-video socket: stored (WM_USER+9) and forwarded to this client's
    // block of members.
    void OnVideoPacket(std::span<const uint8_t> datagram);
    // A datagram of the room-sound socket (WM_USER+8): stored and queued for this client's
    // children in the sound tree.
    void OnAudioPacket(std::span<const uint8_t> datagram);
    void ProcessRemoteVideo(uint32_t frameId, std::span<const uint8_t> payload, int index,
                            int count);
    void ProcessRemoteAudio(uint32_t sequence, std::span<const uint8_t> data);

    // ---- room state
    // Frames, pieces and blocks waiting, and both counters back to 0.
    void ClearMediaData();
    // 1067: toggles "放大"/"还原" on `button` and returns the new video size.
    QSize OnBnClickedButtonScale(QPushButton* button);
    // The token holder changed: back to the nominal size.
    QSize ResetVideoSize();
    size_t SendListSize() const;
    // Nothing queued and no frame being sent.
    bool SendIdle() const;
    // A grabbed picture (BGR, bottom-up) compressed, numbered and put on the send list; false when
    // it cannot be coded into the frame bound (it is dropped).
    bool QueuePicture(const Picture& picture);
    // Another window's camera frame for the members, when this room broadcasts the joined
    // camera now (false: not taken).
    bool TakeCameraCopy(const CompressedFrame& frame, const Picture& picture);

    // ---- observation
    BroadcastStats Stats() const;
    // The source picture of every frame queued (holder) and every frame drawn (member).
    void SetFrameObserver(std::function<void(bool queued, uint32_t id, const Picture&)> fn);
    // The source picture of one of the last kKeptPictures frames queued; false when gone.
    static constexpr size_t kKeptPictures = 64;
    bool QueuedPicture(uint32_t id, Picture& out) const;
    CVideoWnd* VideoWindow() const { return video_; }

private:
    bool Holding();
    // Sleeps up to `ms` in short steps; false when the stop flag was set.
    static bool Nap(const std::atomic<bool>& stop, int ms);
    void OnCameraPicture(const Picture& picture);
    // Numbers the frame with the room's next id and puts it on the send list; the id.
    uint32_t QueueFrame(CompressedFrame frame, const Picture& picture);
    void SendFrame(const CompressedFrame& frame, const std::atomic<bool>& stop);
    // Until nothing is queued or in flight; false when stopped.
    bool WaitSendIdle(const std::atomic<bool>& stop);
    // From the holder, or from this client's parent in the stream's tree of `fanOut`.
    bool AcceptSender(uint32_t sender, size_t fanOut, const std::vector<OnlineUser>& members,
                      uint32_t self, uint32_t holder);
    void Forward(std::span<const uint8_t> datagram, const std::vector<OnlineUser>& members,
                 uint32_t self, uint32_t holder);
    void OnSoundBlock(std::span<const uint8_t> block, int peak);
    // One sound packet for a list of members (the holder's own block, or one to forward).
    struct AudioJob {
        AudioPacket packet{};
        std::vector<OnlineUser> targets;
        bool own = false;
    };
    void QueueAudio(AudioJob job);
    void SendAudioThrd();
    void StopAudioSender();
    void NoteAddressees(uint64_t count);
    void Observe(bool queued, uint32_t id, const Picture& picture);

    IBroadcastRoom& room_;
    IMediaSender& sender_;
    CVideoWnd* video_;
    SoundOut* soundOut_;
    CameraShare* cameraShare_;

    std::atomic<int> source_{kFilm};
    std::atomic<bool> cameraJoined_{false};  // in another window's preview set
    std::atomic<int> sizeMode_{0};
    bool enlarged_ = false;

    mutable std::mutex sendLock_;
    std::deque<CompressedFrame> sendList_;
    bool inFlight_ = false;  // SendVideoThrd is sending a frame taken from the list
    Doorbell sendBell_;      // a frame queued, or the one in flight landed
    Doorbell videoBell_;     // a piece arrived
    Doorbell audioBell_;     // a block arrived
    VideoAssembler frames_;
    AudioReorder audio_;
    SpeechCodec speech_;

    mutable std::mutex sourceLock_;  // film_ and camera_
    std::unique_ptr<FilmGraph> film_;
    std::unique_ptr<CameraGraph> camera_;
    std::function<void()> filmComplete_;

    std::mutex soundLock_;
    std::unique_ptr<SoundIn> soundIn_;
    std::string soundInFile_;
    const SoundSettings* soundSettings_ = nullptr;
    std::atomic<int> captureVolume_{0};
    std::mutex levelLock_;
    std::function<void(int)> levelHandler_;

    std::mutex observerLock_;
    std::function<void(bool, uint32_t, const Picture&)> observer_;
    mutable std::mutex keptLock_;
    std::deque<std::pair<uint32_t, Picture>> kept_;

    struct Counters {
        std::atomic<uint64_t> framesQueued{0}, framesSent{0}, piecesReceived{0}, piecesForwarded{0},
            framesDrawn{0}, decodeFailures{0}, audioSent{0}, audioReceived{0}, audioPlayed{0},
            packetsRefused{0}, framesUnsendable{0}, audioForwarded{0}, audioDropped{0},
            piecesSent{0}, maxAddressees{0}, audioCaptured{0};
    } counters_;

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;

    std::mutex audioQueueLock_;
    std::condition_variable audioQueued_;
    std::deque<AudioJob> audioJobs_;
    bool audioSenderStop_ = false;
    std::thread audioSender_;  // last: it starts once everything it uses exists
};

// ---- choosing a film (1002)

// The filter list of the film choice dialog, in Qt's form ("name (patterns);;...").
QString FilmFileFilter();
// Play lists are refused before any graph is built: a name containing ".asx" in any case.
bool IsRefusedFilmName(const QString& path);
inline constexpr const char* kAsxRefusedText =
    "ASX Playlists are not supported by this application.\n\nPlease select a valid media file.";
// The film choice dialog: the chosen path, or empty when cancelled or refused (the refusal is
// shown in a message box).
QString ChooseFilmFile(QWidget* parent);

// Registers the automation commands "stats" (the counters of `current()`, the visible room's
// broadcast; zeros without one), "snapshot" (a control's picture as a PNG file) and "frame"
// (the source picture of a frame the holder queued, {"id":N,"path":P}, as a PNG file).
void RegisterBroadcastAutomation(std::function<CinemaBroadcast*()> current);
