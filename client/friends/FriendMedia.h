#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/media/Doorbell.h"
#include "client/media/FrameCodec.h"
#include "client/media/SoundPackets.h"
#include "client/media/SpeechCodec.h"
#include "client/media/VideoAssembler.h"
#include "client/media/VideoPackets.h"
#include "protocol/WireRecords.h"

class CameraGraph;
class FriendMedia;
class CameraShare;
class CVideoWnd;
class IMediaSender;
class SoundIn;
class SoundOut;
class SoundSettings;

// The friend's in sockets of the camera and voice streams (the second socket of each pair).
inline constexpr int kFriendCameraInKind = 10;
inline constexpr int kFriendVoiceInKind = 12;

// The two ends of a friend stream, as every packet names them.
struct FriendPeers {
    int16_t selfUser = 0;
    uint32_t selfClient = 0;
    OnlineUser friendRecord;  // its client number, address and learned ports
};

// Fills piece `index` of a friend camera frame: code 1088, the piece, both users and clients.
void FillFriendVideoPacket(VideoPacket& packet, const FriendPeers& peers, uint32_t frameId,
                           int count, int index, std::span<const uint8_t> piece);
// A voice packet 1089 of one coded block; false when the block is empty or above 300 bytes.
bool FillFriendAudioPacket(AudioPacket& packet, const FriendPeers& peers, uint32_t sequence,
                           std::span<const uint8_t> coded);
// A received friend packet belongs to this chat: it comes from the friend's present client
// number (the user id at offset 9 only chose the window) and is addressed to this client.
bool FromFriend(const FriendPeers& peers, uint32_t sender, uint32_t addressee);
// Sends a compressed frame to the friend's socket of `receivingKind` as 1088 pieces with `nap`
// (false: stop) after each; false when the frame was not sent whole.
bool SendFriendFrame(IMediaSender& sender, const FriendPeers& peers, const CompressedFrame& frame,
                     int receivingKind, const std::function<bool(int ms)>& nap);

// Sleeps `ms` in 10 ms steps; false when `stop` or the exit flag came first.
bool FriendNap(const std::atomic<bool>& stop, int ms);

// The frames of one outgoing friend video stream (camera or film): queued by the grabber and
// taken one at a time by the sender. Idle once it is empty and nothing is on its way, which the
// grabber waits for before the next frame. Thread-safe.
class FriendFrameQueue {
public:
    void Push(CompressedFrame frame);
    void Clear();
    bool Idle() const;
    // Sender thread: takes the first frame and sends it with `send` unless `on` is clear;
    // false when there was nothing to send.
    bool SendNext(const std::atomic<bool>& on,
                  const std::function<void(const CompressedFrame&)>& send);

private:
    mutable std::mutex lock_;
    std::deque<CompressedFrame> frames_;
    bool inFlight_ = false;
};

// A received friend video packet (WM_USER+6, WM_USER+7) stored in `in`: only a 1088 piece from
// the friend's present client to this one; one from elsewhere counts in `refused`. True when a
// piece was stored.
bool AddFriendPiece(std::span<const uint8_t> datagram, const FriendPeers& peers,
                    VideoAssembler& in, std::atomic<uint64_t>& refused);

// The sender thread of a friend video stream: every frame of `queue` through `send` while `on`
// is set, waiting on `bell` in between; until `stop`. Errors are logged under `where`.
void RunFriendSender(const char* where, FriendFrameQueue& queue, Doorbell& bell,
                     const std::atomic<bool>& stop, const std::atomic<bool>& on,
                     const std::function<void(const CompressedFrame&)>& send);
// The display thread of a friend video stream: the frames `in` hands out, decoded and drawn into
// `picture` in order, `drawn` told of each; waiting on `bell` in between; until `stop`.
void RunFriendDisplay(const char* where, VideoAssembler& in, Doorbell& bell,
                      const std::atomic<bool>& stop, CVideoWnd* picture,
                      const std::function<void(uint32_t id, const Picture&)>& drawn);

// What a chat window's media need of the rest of the client. Every member may be empty.
struct FriendMediaLinks {
    IMediaSender* sender = nullptr;
    SoundOut* soundOut = nullptr;
    CameraShare* camera = nullptr;
    // The program's microphone set: the card the voice records from and its volume.
    const SoundSettings* soundSettings = nullptr;
    // The two ends now (the friend's client number changes with every login).
    std::function<FriendPeers()> peers;
    // The camera graph failed: its message, on the UI thread.
    std::function<void(const std::string&)> cameraFailed;
};

// The camera and voice of one chat window: the own camera (its graph when this window owns the
// program's camera, else a place in the preview set), the frame queue and its sender, the
// friend's frames put together and drawn, the voice capture when this window owns it, the
// friend's voice put in order and played. Four threads run until Stop.
class FriendMedia {
public:
    static constexpr int kGrabIntervalMs = 125;
    static constexpr int kPiecePaceMs = 15;
    static constexpr int kIdleMs = 1000;

    // `remote` shows the friend's camera, `local` the own one; either may be null.
    FriendMedia(FriendMediaLinks links, CVideoWnd* remote, CVideoWnd* local);
    ~FriendMedia();
    FriendMedia(const FriendMedia&) = delete;
    FriendMedia& operator=(const FriendMedia&) = delete;

    void Start();
    // Ends the threads and releases camera and capture; no widget is touched afterwards.
    void Stop();

    // ---- UI thread
    // OnMenuVideo / OnMenuAudio: the line for the conversation.
    std::string SetCamera(bool on);
    std::string SetVoice(bool on);
    bool CameraOn() const { return camera_; }
    bool VoiceOn() const { return voice_; }
    // Packets for a hidden window are dropped.
    void SetVisible(bool visible) { visible_ = visible; }
    // Queues, stores and counters of the received streams emptied.
    void ClearMediaData();

    // ---- any thread
    // A compressed camera frame of the owner window with its id, for this window's friend (the
    // copies reach it through the camera share while its camera is on).
    void QueueCameraFrame(const CompressedFrame& frame);
    void OnCameraPacket(std::span<const uint8_t> datagram);
    void OnVoicePacket(std::span<const uint8_t> datagram);
    // The owner's grabbed picture: shown, compressed, queued here and copied to the other windows
    // of the camera share.
    void OnCameraPicture(const Picture& picture);
    // One captured block: coded and sent to the friend.
    void SendAudio(std::span<const uint8_t> pcm);
    bool OwnsCamera() const;
    bool OwnsSoundCapture() const;
    // The microphone set's volume moved (hundredths of a dB): the running capture follows; the
    // next one starts with the set's values anyway.
    void SetCaptureVolume(int hundredthsDb);
    // Each captured block's peak, for the level meter of the sound settings (capture thread).
    void SetLevelHandler(std::function<void(int peak)> handler);

    // The two ends now (empty without the peers link).
    FriendPeers Peers() const { return links_.peers ? links_.peers() : FriendPeers{}; }
    // The video size mode (0: 176 x 144, 1: 320 x 240) of the camera format and both pictures.
    void SetSizeMode(int mode);
    int SizeMode() const { return sizeMode_; }
    // A film being sent: voice on, and the capture, when nobody owns it, records the film's line.
    void StartFilmVoice();
    // The film's sound for that line (ignored unless the capture runs on it).
    void FeedFilmSound(std::span<const uint8_t> pcm);
    // The film is no longer sent: a capture on its line stops.
    void StopFilmVoice();
    // The film set's volume (hundredths of a dB) for the capture while it records the film.
    void SetFilmVolume(int hundredthsDb);

    // The automation's camera and voice state.
    void Describe(nlohmann::json& out) const;

private:
    bool Nap(int ms) const;
    void ReleaseCameraGraph();
    void PacerThrd();
    void SendCameraVideoThrd();
    void ProcessRemoteCameraVideoThrd();
    void ProcessRemoteAudioThrd();
    void SendFrame(const CompressedFrame& frame);

    FriendMediaLinks links_;
    CVideoWnd* remote_;
    CVideoWnd* local_;

    std::atomic<bool> camera_{false}, voice_{false}, visible_{false}, stop_{false}, stopped_{false};
    std::atomic<int> sizeMode_{0};
    bool filmLine_ = false;  // under soundLock_: the capture records the film
    int filmVolume_ = 0;     // under soundLock_
    // Rung by whatever gives the workers something to do (a frame queued or sent, a piece or a
    // block come in, the camera turned on, the stop), so an idle chat's workers sleep.
    Doorbell bell_;

    FriendFrameQueue cameraQueue_;
    std::atomic<uint32_t> cameraOut_{0}, voiceOut_{0};
    VideoAssembler cameraIn_{true};
    AudioReorder voiceIn_;
    SpeechCodec speech_;

    mutable std::mutex graphLock_;
    std::unique_ptr<CameraGraph> graph_;
    mutable std::mutex soundLock_;
    std::unique_ptr<SoundIn> soundIn_;
    std::mutex levelLock_;
    std::function<void(int)> level_;

    struct Counters {
        std::atomic<uint64_t> framesQueued{0}, framesSent{0}, framesDrawn{0}, audioSent{0},
            audioReceived{0}, audioPlayed{0}, packetsRefused{0};
        std::atomic<uint32_t> firstDrawnId{0}, lastDrawnId{0}, lastSentId{0};
    } counters_;

    std::vector<std::thread> threads_;
};
