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

#include "client/friends/FriendMedia.h"
#include "client/media/Doorbell.h"
#include "client/media/FrameCodec.h"
#include "client/media/VideoAssembler.h"

class CVideoWnd;
class FilmGraph;
class IMediaSender;
class SoundOut;

// The friend's in socket of the film video stream (the second socket of the pair).
inline constexpr int kFriendMovieInKind = 6;

struct FriendMovieLinks {
    IMediaSender* sender = nullptr;
    SoundOut* soundOut = nullptr;
    std::function<FriendPeers()> peers;
    // The chat's voice: the film's sound goes out as voice.
    std::shared_ptr<FriendMedia> voice;
};

// The film of one chat window: the player's film graph drawing into the film picture, its
// grabbed pictures compressed, queued and sent to the friend's film video socket; the viewer's
// received pieces put together and drawn into the same picture. Three threads run until Stop
// (CaptureMovieThrd, SendMovieVideoThrd, ProcessRemoteMovieVideoThrd).
class FriendMovie {
public:
    static constexpr int kGrabIntervalMs = 125;
    static constexpr int kIdleMs = 1000;

    FriendMovie(FriendMovieLinks links, CVideoWnd* picture);
    ~FriendMovie();
    FriendMovie(const FriendMovie&) = delete;
    FriendMovie& operator=(const FriendMovie&) = delete;

    void Start();
    void Stop();

    // ---- UI thread: the film graph
    // Opens and runs the film at the size mode's picture size; false with the reason.
    bool OpenFilm(const std::string& path, std::string& error);
    void CloseFilm();
    // 暂停/播放: runs a stopped or paused film, pauses a running one; the new play state.
    int PlayPause();
    // Stopped, rewound, the first picture shown.
    void StopFilm();
    void SeekTo(double seconds);
    int PlayState() const;
    double DurationSeconds() const;
    // The end of the film, on the graph's thread.
    void SetCompleteHandler(std::function<void()> handler);

    // ---- the session's switches (any thread)
    void SetSizeMode(int mode);
    int SizeMode() const { return sizeMode_; }
    // Film sending with this side as the player.
    void SetSending(bool on);
    bool Sending() const { return sending_; }
    // Frames are grabbed only while the film picture is on screen.
    void SetPictureVisible(bool visible);
    // Packets for a hidden chat are dropped.
    void SetVisible(bool visible) { visible_ = visible; }
    void ClearMediaData();

    // ---- any thread
    // WM_USER+7: a film video packet from the friend.
    void OnMoviePacket(std::span<const uint8_t> datagram);
    void Describe(nlohmann::json& out) const;

private:
    // `fn(graph)` under the film's lock; `none` without a graph.
    template <class R, class F>
    R OnFilm(R none, F fn) const;
    void CaptureMovieThrd();
    void SendFrame(const CompressedFrame& frame);
    void SendMovieVideoThrd();
    void ProcessRemoteMovieVideoThrd();

    FriendMovieLinks links_;
    CVideoWnd* picture_;
    std::atomic<bool> sending_{false}, pictureVisible_{false}, visible_{false}, stop_{false},
        stopped_{false};
    std::atomic<int> sizeMode_{0};
    Doorbell bell_;

    mutable std::mutex filmLock_;
    std::unique_ptr<FilmGraph> film_;
    std::function<void()> complete_;  // under filmLock_

    FriendFrameQueue queue_;
    std::atomic<uint32_t> filmOut_{0};
    VideoAssembler filmIn_{true};

    struct Counters {
        std::atomic<uint64_t> framesQueued{0}, framesSent{0}, framesDrawn{0}, packetsRefused{0};
        std::atomic<uint32_t> lastDrawnId{0}, lastSentId{0};
        std::atomic<int> drawnWidth{0}, drawnHeight{0};
    } counters_;

    std::vector<std::thread> threads_;
};
