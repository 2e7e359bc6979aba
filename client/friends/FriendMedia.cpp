/*
 * Sends this side's camera frames and sound to one friend, and draws and plays what that friend
 * sends back. Going out, a camera picture is encoded, queued and cut into paced packets, while a
 * sound block is encoded and sent straight from the capture callback. Coming in, packets are
 * checked against the friend's client number, put in order, then drawn or played. Four threads do
 * the paced work and sleep on one shared doorbell. Start creates them; Stop, which the destructor
 * also runs, joins them. Camera and sound capture each have one owner at a time among the windows.
 */
#include "client/friends/FriendMedia.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "client/media/CameraGraph.h"
#include "client/media/CameraShare.h"
#include "client/media/SoundIn.h"
#include "client/media/SoundOut.h"
#include "client/platform/SoundSettings.h"
#include "client/rooms/CinemaBroadcast.h"
#include "common/ErrorLog.h"
#include "common/ExitFlag.h"

namespace {

// Writes both user ids and both client numbers, this side first. FromFriend on the other side
// compares the client numbers.
void SetEnds(std::span<uint8_t> packet, const FriendPeers& peers) {
    SetPacketUsers(packet, peers.selfUser, peers.friendRecord.userId);
    SetPacketPeers(packet, peers.selfClient, peers.friendRecord.clientNumber);
}

}  // namespace

void FillFriendVideoPacket(VideoPacket& packet, const FriendPeers& peers, uint32_t frameId,
                           int count, int index, std::span<const uint8_t> piece) {
    FillVideoPiece(packet, kFriendVideoCode, frameId, count, index, piece);
    SetEnds(packet, peers);
}

// On false the packet has no ends filled in and must not be sent.
bool FillFriendAudioPacket(AudioPacket& packet, const FriendPeers& peers, uint32_t sequence,
                           std::span<const uint8_t> coded) {
    if (!FillAudioPacket(packet, kFriendAudioCode, sequence, coded)) return false;
    SetEnds(packet, peers);
    return true;
}

// With self 7 and friend 12, only a packet from 12 to 7 passes. A friend whose client number is 0
// matches nobody, so a packet with sender 0 cannot slip through.
bool FromFriend(const FriendPeers& peers, uint32_t sender, uint32_t addressee) {
    return peers.friendRecord.clientNumber != 0 && sender == peers.friendRecord.clientNumber &&
           addressee == peers.selfClient;
}

// True means that each piece was handed to the sender, not that it arrived: the result of SendTo
// is not looked at. A nap cut short by a stop gives false, even after the last piece.
bool SendFriendFrame(IMediaSender& sender, const FriendPeers& peers, const CompressedFrame& frame,
                     int receivingKind, const std::function<bool(int ms)>& nap) {
    if (!IsSendableFrame(frame.data.size())) return false;
    const int n = PieceCount(frame.data.size());
    VideoPacket packet{};
    // Pieces count from 1: a frame of three goes out as 1, 2, 3, each with count 3.
    for (int i = 1; i <= n; ++i) {
        FillFriendVideoPacket(packet, peers, frame.frameId, n, i, FramePiece(frame.data, i));
        sender.SendTo(peers.friendRecord, receivingKind, packet);
        if (!nap(FriendMedia::kPiecePaceMs)) return false;
    }
    return true;
}

// The two picture windows are borrowed, not owned, and either may be null. They must outlive the
// threads and the camera preview.
FriendMedia::FriendMedia(FriendMediaLinks links, CVideoWnd* remote, CVideoWnd* local)
    : links_(std::move(links)), remote_(remote), local_(local) {}

FriendMedia::~FriendMedia() { Stop(); }

void FriendMedia::Start() {
    // A second call while the threads exist does nothing, so there is one set of threads per
    // object.
    if (!threads_.empty()) return;
    // Copies of another window's camera frames, with that window's ids, while the camera is on.
    if (links_.camera)
        links_.camera->SetFrameCopy(this, [this](const CompressedFrame& frame, const Picture&) {
            // Returning false refuses the copy while this chat's camera is off, so nothing piles
            // up in the queue.
            if (!camera_) return false;
            QueueCameraFrame(frame);
            return true;
        });
    threads_.emplace_back([this] { PacerThrd(); });
    threads_.emplace_back([this] { SendCameraVideoThrd(); });
    threads_.emplace_back([this] { ProcessRemoteCameraVideoThrd(); });
    threads_.emplace_back([this] { ProcessRemoteAudioThrd(); });
}

// The order matters: the flags fall first, the bell then wakes the sleeping threads so that they
// see stop_, and the devices are let go after the joins. It must not run on one of the four
// threads, which would then join itself.
void FriendMedia::Stop() {
    // The exchange lets one caller through, so the destructor may follow an explicit Stop.
    if (stopped_.exchange(true)) return;
    camera_ = false;
    voice_ = false;
    stop_ = true;
    bell_.Ring();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    ReleaseCameraGraph();
    if (links_.camera) {
        // The registrations made under `this` are taken back, since their callbacks would
        // otherwise outlive the object.
        links_.camera->RemoveFrameCopy(this);
        links_.camera->RemovePreview(this);
    }
    {
        std::lock_guard g(soundLock_);
        if (soundIn_) soundIn_->Stop();
    }
    SoundCaptureOwner::Release(this);
}

// Sleeps in slices of at most 10 ms, so a stop is noticed soon even in a long nap. True means the
// full time passed: 25 ms is about three slices. False means a stop or program exit came first.
bool FriendNap(const std::atomic<bool>& stop, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop && !ExitRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(10)));
    }
    return false;
}

bool FriendMedia::Nap(int ms) const { return FriendNap(stop_, ms); }

// ---------------------------------------------------------------- video streams

void FriendFrameQueue::Push(CompressedFrame frame) {
    std::lock_guard g(lock_);
    frames_.push_back(std::move(frame));
}

// A frame already taken by SendNext is not called back; it is sent to its end.
void FriendFrameQueue::Clear() {
    std::lock_guard g(lock_);
    frames_.clear();
}

// A frame being sent still counts as work, though it has left the list. Without inFlight_ the
// pacer would ask for the next picture while the pieces of this one are still going out.
bool FriendFrameQueue::Idle() const {
    std::lock_guard g(lock_);
    return frames_.empty() && !inFlight_;
}

// Takes the oldest frame and sends it on the caller's thread. False means nothing was taken,
// because the stream is off or the queue is empty; when it is off, queued frames stay where they
// are.
bool FriendFrameQueue::SendNext(const std::atomic<bool>& on,
                                const std::function<void(const CompressedFrame&)>& send) {
    CompressedFrame frame;
    {
        std::lock_guard g(lock_);
        if (!on || frames_.empty()) return false;
        frame = std::move(frames_.front());
        frames_.pop_front();
        inFlight_ = true;
    }
    // The destructor clears the mark when `send` returns and also when it throws. Otherwise Idle
    // would stay false and the pacer would wait on.
    struct Landed {
        FriendFrameQueue* q;
        ~Landed() {
            std::lock_guard g(q->lock_);
            q->inFlight_ = false;
        }
    } landed{this};
    // Runs without the lock, because a paced send is slow and Push must not wait for it.
    send(frame);
    return true;
}

void RunFriendSender(const char* where, FriendFrameQueue& queue, Doorbell& bell,
                     const std::atomic<bool>& stop, const std::atomic<bool>& on,
                     const std::function<void(const CompressedFrame&)>& send) {
    while (!stop && !ExitRequested()) {
        Guarded(where, [&] {
            // The count is read before the queue is looked at, so a ring that comes between the
            // look and the wait shows as a change from `seen` instead of being lost.
            const uint64_t seen = bell.Count();
            if (queue.SendNext(on, send))
                bell.Ring();  // the grabber waits for the queue to drain
            else
                bell.Wait(seen, stop, on ? 20 : FriendMedia::kIdleMs);
        });
    }
}

// Draws frames on the calling thread until stop or exit. One codec and one picture buffer serve
// the whole run. With a null `picture` the frames are still decoded and reported to `drawn`.
void RunFriendDisplay(const char* where, VideoAssembler& in, Doorbell& bell,
                      const std::atomic<bool>& stop, CVideoWnd* picture,
                      const std::function<void(uint32_t id, const Picture&)>& drawn) {
    FrameCodec codec;
    Picture decoded;
    while (!stop && !ExitRequested()) {
        Guarded(where, [&] {
            const uint64_t seen = bell.Count();
            std::vector<VideoAssembler::Frame> ready = in.TakeDrawable();
            if (ready.empty()) {
                // The wait is 10 ms while frames are pending, so they are looked at again soon
                // even if no further packet rings.
                bell.Wait(seen, stop, in.PendingFrames() ? 10 : FriendMedia::kIdleMs);
                return;
            }
            for (const VideoAssembler::Frame& f : ready) {
                // A frame that cannot be decoded is skipped, and `drawn` does not hear of it, so
                // the counters hold decoded frames only.
                if (!DecodeFrame(codec, f.data, decoded)) continue;
                if (picture) picture->ShowPicture(decoded, f.id);
                drawn(f.id, decoded);
            }
        });
    }
}

// ---------------------------------------------------------------- camera

bool FriendMedia::OwnsCamera() const { return links_.camera && links_.camera->OwnedBy(this); }

// Switches this chat's camera and returns the line for the conversation. There are three ways
// through: off, joining a camera that another window drives, or opening one here and claiming it.
std::string FriendMedia::SetCamera(bool on) {
    if (!on) {
        // Cleared first, so that the sender takes no new frame and arriving copies are refused
        // while the camera is being released.
        camera_ = false;
        if (OwnsCamera())
            ReleaseCameraGraph();  // the camera stops for every window
        else if (links_.camera)
            links_.camera->RemovePreview(this);
        return "\n<font size=2>摄像视频已经停止。</font>\n";
    }
    CVideoWnd* local = local_;
    // Holds a copy of the window pointer rather than `this`, since the share may keep the function
    // for a joined window.
    auto show = [local](const Picture& p) {
        if (local) local->ShowPicture(p, 0);
    };
    if (links_.camera && links_.camera->InUse()) {
        // Another window drives the camera: this one shows its pictures and gets copies.
        links_.camera->JoinIfRunning(this, show);
        camera_ = true;
        bell_.Ring();
        return "\n<font size=2>摄像视频已经启动。</font>\n";
    }
    // Set before the graph opens, so a picture that arrives early is queued and not dropped by the
    // test in OnCameraPicture.
    camera_ = true;
    ReleaseCameraGraph();
    auto graph = std::make_unique<CameraGraph>([this](const Picture& p) { OnCameraPicture(p); },
                                               show);
    std::string error;
    // The size mode is read here, at opening; a later SetSizeMode changes the windows but not the
    // size asked of this graph.
    const QSize size = NominalVideoSize(sizeMode_);
    if (!graph->Open(CameraGraph::CameraSetting(), size.width(), size.height(), error)) {
        // The flag stays set; no frames come.
        if (links_.cameraFailed) links_.cameraFailed(error);
    } else {
        graph->RequestGrab();
        // The pacer reads graph_ on its own thread, so the opened graph is handed over under the
        // lock.
        std::lock_guard g(graphLock_);
        graph_ = std::move(graph);
        if (links_.camera) links_.camera->Claim(this);
    }
    bell_.Ring();
    return "\n<font size=2>摄像视频已经启动。</font>\n";
}

// Gives up the camera, and may be called with no graph open. Once graph_ is empty, the pacer finds
// nothing to ask.
void FriendMedia::ReleaseCameraGraph() {
    std::unique_ptr<CameraGraph> graph;
    {
        std::lock_guard g(graphLock_);
        graph = std::move(graph_);
    }
    // The graph is closed outside graphLock_, so the pacer is not held up at the lock meanwhile.
    if (graph) graph->Close();
    if (links_.camera) links_.camera->Release(this);
}

// OnCaptureCamera, on the camera's thread: the grab callback runs only when the pacer asked.
void FriendMedia::OnCameraPicture(const Picture& picture) {
    // The previews come before encoding, so they also show a picture whose frame is then dropped.
    if (links_.camera) links_.camera->ShowPreviews(picture);
    CompressedFrame frame;
    if (!EncodeFrame(picture.pixels.data(), picture.width, picture.height, picture.stride, frame))
        return;  // above the frame bound: dropped
    // Numbered after encoding succeeded, so a dropped picture leaves no gap in the ids.
    frame.frameId = ++cameraOut_;
    if (camera_) QueueCameraFrame(frame);
    // Every other chat with its camera on sends the same frame, with the same id; the room whose
    // holder broadcasts the camera sends it too.
    if (links_.camera) links_.camera->CopyFrame(this, frame, picture);
}

// Reached from this chat's own camera and from the copies of another window's; a copy keeps the id
// it came with.
void FriendMedia::QueueCameraFrame(const CompressedFrame& frame) {
    cameraQueue_.Push(frame);
    bell_.Ring();
    ++counters_.framesQueued;
}

// Asks for one picture at a time: request, wait the grab interval, then wait until the picture has
// come and its frame has been sent. If sending takes longer than the interval, the frame rate
// falls instead of the queue growing. A chat without a graph of its own just sleeps here, as its
// frames come as copies.
void FriendMedia::PacerThrd() {
    while (!stop_ && !ExitRequested()) {
        // A `return` inside the guarded lambda leaves only the lambda, so this flag carries the
        // wish to end out to the loop.
        bool goOn = true;
        Guarded("CFriendChatDlg::CaptureCameraThrd", [&] {
            const uint64_t seen = bell_.Count();
            auto pending = [this] {
                std::lock_guard g(graphLock_);
                // A missing or closed graph counts as not pending, so releasing the camera during
                // a grab does not keep the pacer waiting for a picture.
                return graph_ && graph_->IsOpen() && graph_->GrabPending();
            };
            bool asked = false;
            if (camera_) {
                std::lock_guard g(graphLock_);
                if (graph_ && graph_->IsOpen()) {
                    graph_->RequestGrab();
                    asked = true;
                }
            }
            if (!asked) {
                bell_.Wait(seen, stop_, kIdleMs);
                goOn = !stop_ && !ExitRequested();
                return;
            }
            if (!(goOn = Nap(kGrabIntervalMs))) return;
            while (pending() || !cameraQueue_.Idle())
                if (!(goOn = Nap(10))) return;
        });
        if (!goOn) break;
    }
}

void FriendMedia::SendCameraVideoThrd() {
    RunFriendSender("CFriendChatDlg::SendCameraVideoThrd", cameraQueue_, bell_, stop_, camera_,
                    [this](const CompressedFrame& frame) { SendFrame(frame); });
}

void FriendMedia::SendFrame(const CompressedFrame& frame) {
    // The peers are fetched anew for each frame, so a changed client number takes effect with the
    // next one.
    if (!links_.sender || !links_.peers) return;
    if (!SendFriendFrame(*links_.sender, links_.peers(), frame, kFriendCameraInKind,
                         [this](int ms) { return Nap(ms); }))
        return;
    // Reached only when the whole frame went out, so a frame cut off by a stop is not counted.
    ++counters_.framesSent;
    counters_.lastSentId = frame.frameId;
}

// True only when the piece was stored, which is when the display thread is worth waking. A packet
// of another kind is passed over without counting; one with the wrong ends adds to `refused`.
bool AddFriendPiece(std::span<const uint8_t> datagram, const FriendPeers& peers,
                    VideoAssembler& in, std::atomic<uint64_t>& refused) {
    auto piece = ParseVideoPacket(datagram);
    if (!piece || piece->code != kFriendVideoCode) return false;
    if (!FromFriend(peers, piece->sender, piece->addressee)) {
        ++refused;
        return false;
    }
    return in.AddPiece(piece->frameId, piece->index, piece->count, piece->payload) ==
           VideoAssembler::AddResult::Stored;
}

void FriendMedia::OnCameraPacket(std::span<const uint8_t> datagram) {
    // While the window is not visible, packets are dropped before parsing and are not counted as
    // refused.
    if (visible_ && links_.peers &&
        AddFriendPiece(datagram, links_.peers(), cameraIn_, counters_.packetsRefused))
        bell_.Ring();
}

void FriendMedia::ProcessRemoteCameraVideoThrd() {
    RunFriendDisplay("CFriendChatDlg::ProcessRemoteCameraVideoThrd", cameraIn_, bell_, stop_,
                     remote_, [this](uint32_t id, const Picture&) {
                         uint32_t none = 0;
                         // Only the first id replaces the 0: after frames 5 and 6 the first stays
                         // 5 and the last is 6.
                         counters_.firstDrawnId.compare_exchange_strong(none, id);
                         counters_.lastDrawnId = id;
                         ++counters_.framesDrawn;
                     });
}

// ---------------------------------------------------------------- voice

bool FriendMedia::OwnsSoundCapture() const { return SoundCaptureOwner::Current() == this; }

// Switches the microphone and returns the line for the conversation. voice_ says whether this chat
// wants to send; the capture owner says whose device is running, and sound flows only when both
// fit.
std::string FriendMedia::SetVoice(bool on) {
    if (!on) {
        voice_ = false;
        // A chat that does not own the capture must not stop it, as another window is using it.
        if (OwnsSoundCapture()) {
            {
                std::lock_guard g(soundLock_);
                if (soundIn_) soundIn_->Stop();
                filmLine_ = false;
            }
            SoundCaptureOwner::Release(this);
        }
        return "\n<font size=2>音频已经停止。</font>\n";
    }
    voice_ = true;
    // Must come before the owner test: a film line holds the capture for this window, and the
    // microphone would otherwise not be started.
    StopFilmVoice();  // the microphone, not the film's line
    // Only the owner's friend hears: with another window capturing, only the flag is set.
    if (!SoundCaptureOwner::Current()) {
        // The microphone set chooses the card and the volume, as the room's capture does.
        const SoundInputSetting mic = links_.soundSettings
                                          ? links_.soundSettings->Get(SoundSettings::kMicrophone)
                                          : SoundInputSetting{};
        std::lock_guard g(soundLock_);
        if (!soundIn_)
            soundIn_ = std::make_unique<SoundIn>([this](std::span<const uint8_t> block, int peak) {
                // Runs for each captured block and takes levelLock_ but not soundLock_, which
                // other methods hold while they stop the device.
                SendAudio(block);
                std::lock_guard l(levelLock_);
                if (level_) level_(peak);
            });
        if (!soundIn_->Running()) soundIn_->SetVolume(mic.volume);
        // Another window may have claimed the capture since the test above. The claim then fails
        // and the device just started is stopped again.
        if ((soundIn_->Running() || soundIn_->Start(mic.card)) && !SoundCaptureOwner::Claim(this))
            soundIn_->Stop();
    }
    return "\n<font size=2>音频已经启动。</font>\n";
}

void FriendMedia::SetCaptureVolume(int hundredthsDb) {
    std::lock_guard g(soundLock_);
    if (soundIn_) soundIn_->SetVolume(hundredthsDb);
}

// Waits for a level call in progress, so the old handler is no longer running once this returns.
// An empty handler switches the level off.
void FriendMedia::SetLevelHandler(std::function<void(int)> handler) {
    std::lock_guard g(levelLock_);
    level_ = std::move(handler);
}

// Encodes and sends one captured block. With voice off, or without a sender or peers, the block is
// dropped before encoding.
void FriendMedia::SendAudio(std::span<const uint8_t> pcm) {
    if (!voice_ || !links_.sender || !links_.peers) return;
    std::array<uint8_t, SpeechCodec::kEncodedBytes> coded{};
    const size_t n = speech_.Encode(pcm, coded);
    if (n == 0 || n > kMaxCodedBlock) return;  // too long for a packet: dropped
    // Taken once, so the numbers in the packet and the address it goes to belong to the same state
    // of the friend.
    const FriendPeers peers = links_.peers();
    AudioPacket packet{};
    // The sequence grows only for blocks that encoded to a usable length, so a block dropped above
    // leaves no gap.
    if (!FillFriendAudioPacket(packet, peers, ++voiceOut_,
                               std::span<const uint8_t>(coded.data(), n)))
        return;
    if (links_.sender->SendTo(peers.friendRecord, kFriendVoiceInKind, packet))
        ++counters_.audioSent;
}

// Sorts out other packet kinds and a hidden window silently, then counts a wrong sender or
// addressee in the same counter as the video. Only a block that voiceIn_ accepts wakes the player.
void FriendMedia::OnVoicePacket(std::span<const uint8_t> datagram) {
    auto block = ParseAudioPacket(datagram);
    if (!block || block->code != kFriendAudioCode || !visible_ || !links_.peers) return;
    if (!FromFriend(links_.peers(), block->sender, block->addressee)) {
        ++counters_.packetsRefused;
        return;
    }
    if (voiceIn_.Add(block->sequence, block->data)) {
        ++counters_.audioReceived;
        bell_.Ring();
    }
}

void FriendMedia::ProcessRemoteAudioThrd() {
    std::array<uint8_t, SpeechCodec::kBlockBytes> pcm{};
    while (!stop_ && !ExitRequested()) {
        bool goOn = true;
        Guarded("CFriendChatDlg::ProcessRemoteAudioThrd", [&] {
            const uint64_t seen = bell_.Count();
            std::vector<AudioReorder::Block> blocks = voiceIn_.TakePlayable();
            if (blocks.empty()) {
                bell_.Wait(seen, stop_, voiceIn_.Pending() ? 10 : kIdleMs);
                goOn = !stop_ && !ExitRequested();
                return;
            }
            for (const AudioReorder::Block& b : blocks) {
                // A block that does not decode to exactly one full buffer is skipped, so no stale
                // samples left in `pcm` are played.
                if (speech_.Decode(b.data, pcm) != pcm.size()) continue;
                if (links_.soundOut && links_.soundOut->Play(pcm)) ++counters_.audioPlayed;
            }
        });
        if (!goOn) break;
    }
}

// Sends a film's sound in place of the microphone, through the same SendAudio path, which is why
// voice_ is set. If some window already owns the capture, this one included, only the flag
// changes.
void FriendMedia::StartFilmVoice() {
    voice_ = true;
    if (SoundCaptureOwner::Current()) return;
    std::lock_guard g(soundLock_);
    if (!soundIn_)
        soundIn_ = std::make_unique<SoundIn>(
            [this](std::span<const uint8_t> block, int) { SendAudio(block); });
    // The one SoundIn serves both sources, so it is stopped before it is switched to the line.
    if (soundIn_->Running()) soundIn_->Stop();
    filmLine_ = soundIn_->StartLine();
    if (filmLine_ && !SoundCaptureOwner::Claim(this)) {
        soundIn_->Stop();
        filmLine_ = false;
    }
    if (filmLine_) soundIn_->SetVolume(filmVolume_);
}

// Sound that arrives while the film line is not running is dropped.
void FriendMedia::FeedFilmSound(std::span<const uint8_t> pcm) {
    std::lock_guard g(soundLock_);
    if (filmLine_ && soundIn_) soundIn_->FeedLine(pcm);
}

// Does nothing unless the film line is running, so SetVoice can call it without harming a
// microphone in use. voice_ is left as it is.
void FriendMedia::StopFilmVoice() {
    {
        std::lock_guard g(soundLock_);
        if (!filmLine_) return;
        filmLine_ = false;
        if (soundIn_) {
            soundIn_->Stop();
            soundIn_->SetVolume(0);  // the microphone as recorded
        }
    }
    SoundCaptureOwner::Release(this);
}

// The value is remembered even without a running line, and StartFilmVoice applies it later.
void FriendMedia::SetFilmVolume(int hundredthsDb) {
    std::lock_guard g(soundLock_);
    filmVolume_ = hundredthsDb;
    if (filmLine_ && soundIn_) soundIn_->SetVolume(hundredthsDb);
}

void FriendMedia::SetSizeMode(int mode) {
    // Any value but 1 becomes 0: a mode of 2 gives 0.
    sizeMode_ = mode == 1 ? 1 : 0;
    for (CVideoWnd* w : {remote_, local_})
        if (w) w->SetSizeMode(sizeMode_);
}

// ---------------------------------------------------------------- state

void FriendMedia::ClearMediaData() {
    // Empties what waits to be sent, drawn or played. The counters and the outgoing frame and
    // sequence numbers go on, so numbering does not restart in the middle of a chat.
    cameraQueue_.Clear();
    cameraIn_.Clear();
    voiceIn_.Clear();
}

// Adds the camera and voice state to `out`. The counters are read one after another while the
// threads run, so they may differ by a frame or a block.
void FriendMedia::Describe(nlohmann::json& out) const {
    out["camera"] = {{"on", camera_.load()},
                     {"owner", OwnsCamera()},
                     {"size_mode", sizeMode_.load()},
                     {"frames_queued", counters_.framesQueued.load()},
                     {"frames_sent", counters_.framesSent.load()},
                     {"last_sent_id", counters_.lastSentId.load()},
                     {"frames_drawn", counters_.framesDrawn.load()},
                     {"first_drawn_id", counters_.firstDrawnId.load()},
                     {"last_drawn_id", counters_.lastDrawnId.load()},
                     {"packets_refused", counters_.packetsRefused.load()}};
    // Stays empty, with volume 0, until the first use of voice or film sound has created soundIn_.
    std::string input;
    int volume = 0;
    {
        std::lock_guard g(soundLock_);
        if (soundIn_) {
            input = soundIn_->InputName();
            volume = soundIn_->Volume();
        }
    }
    out["voice"] = {{"on", voice_.load()},
                    {"input", input},
                    {"volume", volume},
                    {"capture_owner", OwnsSoundCapture()},
                    {"blocks_sent", counters_.audioSent.load()},
                    {"blocks_received", counters_.audioReceived.load()},
                    {"blocks_played", counters_.audioPlayed.load()},
                    {"last_played", voiceIn_.LastSequence()}};
}
