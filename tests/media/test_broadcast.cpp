// The room broadcast end to end in one process: a holder and members wired back to back.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <numbers>

#include "client/media/CameraShare.h"
#include "client/media/SoundOut.h"
#include "client/media/VideoPackets.h"
#include "client/media/WavFile.h"
#include "client/platform/Automation.h"
#include "client/rooms/SoundSettingsDlg.h"
#include "tests/media/BroadcastTestKit.h"
#include "tests/media/MediaTestKit.h"

namespace {

std::string SourceDir() {
    const char* d = std::getenv("TOLVANE_SOURCE_DIR");
    return d ? d : ".";
}

// The dominant frequency of a stretch of 8 kHz samples, 100..2000 Hz in 2 Hz steps (Goertzel).
double DominantFrequency(const int16_t* s, size_t n) {
    double best = 0, bestF = 0;
    for (double f = 100; f <= 2000; f += 2) {
        const double w = 2 * std::numbers::pi * f / 8000.0, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double s0 = s[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > best) best = power, bestF = f;
    }
    return bestF;
}

// Of the quarter-second windows of a WAV file that carry sound, the share whose dominant
// frequency is within 10 Hz of `hz`; `windows` counts those with sound.
double ShareNear(const std::string& wav, double hz, int& windows) {
    WavFormat fmt;
    std::vector<uint8_t> pcm;
    std::string error;
    windows = 0;
    if (!ReadWav(wav, fmt, pcm, error)) return 0;
    std::vector<int16_t> s(pcm.size() / 2);
    std::memcpy(s.data(), pcm.data(), s.size() * 2);
    int near = 0;
    for (size_t at = 0; at + 2000 <= s.size(); at += 2000) {
        int peak = 0;
        for (size_t i = at; i < at + 2000; ++i) peak = std::max(peak, std::abs(int(s[i])));
        if (peak < 500) continue;
        ++windows;
        if (std::abs(DominantFrequency(&s[at], 2000) - hz) <= 10) ++near;
    }
    return windows ? double(near) / windows : 0;
}

// One client of the room: its broadcast, its video window in a window addressed as the room.
struct Client {
    Client(SharedRoom& shared, LoopbackNet& net, uint32_t self, bool withWindow,
           SoundOut* out = nullptr, CameraShare* camera = nullptr)
        : room(shared, self) {
        if (withWindow) {
            top = std::make_unique<QWidget>();
            Automation::SetWindowClass(top.get(), QString("Room%1").arg(self));
            video = new CVideoWnd(top.get());
            video->setObjectName("1003");
            top->resize(200, 160);
            top->show();
        }
        b = std::make_unique<CinemaBroadcast>(room, net, video, out, camera);
        net.Attach(self, b.get());
    }
    ~Client() { b.reset(); }

    FakeRoom room;
    std::unique_ptr<QWidget> top;
    CVideoWnd* video = nullptr;
    std::unique_ptr<CinemaBroadcast> b;
};

class BroadcastTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    std::string Path(const char* name) { return dir.filePath(name).toStdString(); }

    void Seat(std::initializer_list<uint32_t> clients, uint32_t holder) {
        std::lock_guard g(shared.lock);
        for (uint32_t c : clients) shared.members.push_back(Member(c));
        shared.holder = holder;
    }

    QTemporaryDir dir;
    SharedRoom shared;
    LoopbackNet net;
};

// The holder plays a generated film; both members draw its frames in order, and what they show
// is the holder's picture of the same id.
TEST_F(BroadcastTest, FilmReachesTwoMembersInOrderAndMatchesTheHolder) {
    const std::string film = Path("film.mpg");
    ASSERT_EQ(
        std::system(("sh '" + SourceDir() + "/tools/make-start-mpg.sh' '" + film + "' 4").c_str()),
        0);
    Seat({100, 200, 300}, 100);
    Client holder(shared, net, 100, true), m1(shared, net, 200, true), m2(shared, net, 300, true);

    std::mutex lock;
    std::map<uint32_t, Picture> sent;
    std::map<uint32_t, std::vector<uint32_t>> drawnIds;
    std::map<uint32_t, std::map<uint32_t, Picture>> drawn;
    holder.b->SetFrameObserver([&](bool queued, uint32_t id, const Picture& p) {
        std::lock_guard g(lock);
        if (queued) sent[id] = p;
    });
    for (Client* m : {&m1, &m2}) {
        const uint32_t who = m->room.BroadcastSelf();
        m->b->SetFrameObserver([&, who](bool queued, uint32_t id, const Picture& p) {
            std::lock_guard g(lock);
            if (queued) return;
            drawnIds[who].push_back(id);
            if (id % 5 == 0) drawn[who][id] = p;
        });
    }
    std::atomic<bool> ended{false};
    holder.b->SetFilmCompleteHandler([&] { ended = true; });
    std::string error;
    ASSERT_TRUE(holder.b->OpenFilm(film, error)) << error;
    for (Client* c : {&holder, &m1, &m2}) c->b->Start();
    RegisterBroadcastAutomation([&] { return m1.b.get(); });

    ASSERT_TRUE(PumpUntil([&] { return ended.load(); }, 20000));
    // A member that caught up with the last frame has nothing more coming.
    const uint64_t framesSent = holder.b->Stats().framesSent;
    const uint32_t lastSent = holder.b->Stats().lastFrameId;
    PumpUntil(
        [&] {
            return m1.b->Stats().lastFrameId >= framesSent &&
                   m2.b->Stats().lastFrameId >= framesSent;
        },
        3000);

    // The snapshot shows a frame that the holder sent, at the nominal size.
    const std::string png = Path("snap.png");
    nlohmann::json snap = Automation::Handle(
        {{"cmd", "snapshot"}, {"window", "Room200"}, {"id", "1003"}, {"path", png}});
    ASSERT_TRUE(snap["ok"].get<bool>()) << snap.dump();
    const uint32_t shownId = snap["frame_id"].get<uint32_t>();
    Picture shot = PictureFromImage(QImage(QString::fromStdString(png)));
    nlohmann::json stats = Automation::Handle({{"cmd", "stats"}});
    EXPECT_EQ(stats["frames_drawn"].get<uint64_t>(), m1.b->Stats().framesDrawn);
    EXPECT_EQ(stats["last_frame_id"].get<uint32_t>(), m1.b->Stats().lastFrameId);
    EXPECT_GT(stats["pieces_received"].get<uint64_t>(), 0u);

    holder.b->Stop();
    m1.b->Stop();
    m2.b->Stop();

    EXPECT_GE(framesSent, 15u);  // a 4-second film at one frame per ~0.2 s
    std::lock_guard g(lock);
    for (Client* m : {&m1, &m2}) {
        const uint32_t who = m->room.BroadcastSelf();
        const std::vector<uint32_t>& ids = drawnIds[who];
        EXPECT_GE(double(ids.size()), 0.99 * double(framesSent)) << "member " << who;
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "member " << who;
        EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
        int compared = 0;
        for (auto& [id, picture] : drawn[who]) {
            ASSERT_TRUE(sent.count(id));
            EXPECT_GT(PicturePsnr(sent[id], picture), 25.0) << "frame " << id;
            ++compared;
        }
        EXPECT_GT(compared, 2);
        EXPECT_EQ(m->b->Stats().piecesForwarded, 0u);  // a room of three needs no fan-out
        EXPECT_EQ(m->b->Stats().packetsRefused, 0u);
    }
    EXPECT_LE(lastSent, framesSent + 1);
    ASSERT_TRUE(sent.count(shownId)) << shownId;
    ASSERT_EQ(shot.width, 176);
    ASSERT_EQ(shot.height, 144);
    EXPECT_GT(PicturePsnr(sent[shownId], shot), 25.0);
}

// A 440 Hz tone from the holder's WAV source is heard in a member's WAV sink.
TEST_F(BroadcastTest, SoundFromAWavSourceArrivesAsTheSameTone) {
    const std::string tone = Path("tone.wav"), heard = Path("heard.wav");
    {
        WavWriter w;
        std::string error;
        ASSERT_TRUE(w.Open(tone, WavFormat{}, error)) << error;
        std::vector<int16_t> s(8000 * 2);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 8000));
        w.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size() * 2});
    }
    SoundOut out;
    ASSERT_TRUE(out.OpenFile(heard));
    Seat({100, 200}, 100);
    Client holder(shared, net, 100, false), member(shared, net, 200, false, &out);
    holder.b->SetSoundInFile(tone);
    member.b->Start();
    ASSERT_TRUE(holder.b->StartSoundCapture());
    PumpUntil([&] { return member.b->Stats().audioPlayed >= 40; }, 8000);
    holder.b->StopSoundCapture();
    member.b->Stop();
    out.Close();

    const BroadcastStats hs = holder.b->Stats(), ms = member.b->Stats();
    EXPECT_GE(hs.audioSent, 40u);
    EXPECT_GE(ms.audioReceived, 40u);
    EXPECT_GE(ms.audioPlayed, 40u);
    int windows = 0;
    EXPECT_GT(ShareNear(heard, 440, windows), 0.8);
    EXPECT_GE(windows, 8);
}

// Only the token holder's packets (and those of the member serving this client's block) count.
TEST_F(BroadcastTest, PacketsFromAnyoneButTheHolderAreDropped) {
    Seat({100, 200, 300}, 100);
    Client member(shared, net, 200, false);
    const std::vector<uint8_t> piece(700, 0x5A);

    auto video = [&](uint32_t sender, uint32_t frameId) {
        VideoPacket p{};
        FillVideoPiece(p, kCinemaVideoCode, frameId, 1, 1, piece);
        SetPacketPeers(p, sender, 200);
        member.b->OnVideoPacket(p);
    };
    auto audio = [&](uint32_t sender, uint32_t seq) {
        AudioPacket p{};
        const std::vector<uint8_t> coded(60, 1);
        FillAudioPacket(p, kCinemaAudioCode, seq, coded);
        SetPacketPeers(p, sender, 200);
        member.b->OnAudioPacket(p);
    };
    video(300, 1);  // another member
    video(999, 2);  // a stranger
    audio(300, 1);
    EXPECT_EQ(member.b->Stats().piecesReceived, 0u);
    EXPECT_EQ(member.b->Stats().audioReceived, 0u);
    EXPECT_EQ(member.b->Stats().packetsRefused, 3u);

    video(100, 3);
    audio(100, 2);
    EXPECT_EQ(member.b->Stats().piecesReceived, 1u);
    EXPECT_EQ(member.b->Stats().audioReceived, 1u);

    // Without a holder, or while this client holds, nothing is taken.
    shared.holder = 0;
    video(100, 4);
    shared.holder = 200;
    video(100, 5);
    EXPECT_EQ(member.b->Stats().piecesReceived, 1u);
    // A hidden room drops silently.
    shared.holder = 100;
    member.room.visible = false;
    video(100, 6);
    EXPECT_EQ(member.b->Stats().piecesReceived, 1u);
}

// Beyond the first ten, video and sound come from different parents: each stream trusts only
// the parent of its own tree. Client 1 holds; client p + 1 sits at position p of the others.
TEST_F(BroadcastTest, EachStreamTakesForwardsOnlyFromItsOwnParent) {
    {
        std::lock_guard g(shared.lock);
        for (uint32_t c = 1; c <= 1021; ++c) shared.members.push_back(Member(c));
        shared.holder = 1;
    }
    const uint32_t self = 1 + 101;  // position 101: video from position 1, sound from 10
    Client member(shared, net, self, false);
    auto video = [&](uint32_t sender, uint32_t frameId) {
        VideoPacket p{};
        FillVideoPiece(p, kCinemaVideoCode, frameId, 1, 1, std::vector<uint8_t>(100, 7));
        SetPacketPeers(p, sender, self);
        member.b->OnVideoPacket(p);
    };
    auto audio = [&](uint32_t sender, uint32_t seq) {
        AudioPacket p{};
        FillAudioPacket(p, kCinemaAudioCode, seq, std::vector<uint8_t>(60, 1));
        SetPacketPeers(p, sender, self);
        member.b->OnAudioPacket(p);
    };
    audio(1 + 1, 1);   // the video parent sends sound: refused
    video(1 + 10, 1);  // the sound parent sends video: refused
    EXPECT_EQ(member.b->Stats().packetsRefused, 2u);
    audio(1 + 10, 2);
    video(1 + 1, 2);
    audio(1, 3);  // the holder is always heard
    EXPECT_EQ(member.b->Stats().audioReceived, 2u);
    EXPECT_EQ(member.b->Stats().piecesReceived, 1u);
    EXPECT_EQ(member.b->Stats().packetsRefused, 2u);
    // Position 101 has sound children (positions 1011..1020) and no video block (10101..).
    ASSERT_TRUE(PumpUntil([&] { return member.b->Stats().audioForwarded == 2 * kSoundFanOut; },
                          5000));
    EXPECT_EQ(net.Delivered(kRoomAudioInKind, 1 + 1011), 2u);
    EXPECT_EQ(member.b->Stats().piecesForwarded, 0u);
}

// A room of the holder and 150 members: the holder serves the first hundred, the first of them
// forwards to the other fifty, and every member gets each piece exactly once.
TEST_F(BroadcastTest, FanOutBeyondAHundredReachesEveryMemberOnce) {
    std::vector<uint32_t> clients;
    for (uint32_t c = 1001; c <= 1151; ++c) clients.push_back(c);
    const uint32_t holderId = 1050;  // the holder sits inside the table, not at its start
    {
        std::lock_guard g(shared.lock);
        for (uint32_t c : clients) shared.members.push_back(Member(c));
        shared.holder = holderId;
    }
    std::vector<std::unique_ptr<Client>> room;
    for (uint32_t c : clients) room.push_back(std::make_unique<Client>(shared, net, c, false));
    CinemaBroadcast& holder = *room[holderId - 1001]->b;

    const Picture picture = [] {
        Picture p;
        p.Resize(176, 144);
        const std::vector<uint8_t> src = TestPicture(176, 144, 3);
        for (int y = 0; y < 144; ++y)
            std::memcpy(&p.pixels[size_t(y) * p.stride], &src[size_t(y) * 176 * 3], 176 * 3);
        return p;
    }();
    ASSERT_TRUE(holder.QueuePicture(picture));
    std::atomic<bool> stop{false};
    std::thread sender([&] { holder.SendVideoThrd(stop); });
    PumpUntil([&] { return holder.Stats().framesSent == 1; }, 5000);
    stop = true;
    sender.join();
    ASSERT_EQ(holder.Stats().framesSent, 1u);

    uint64_t pieces = 0;
    for (auto& c : room)
        if (c->room.BroadcastSelf() != holderId) pieces = c->b->Stats().piecesReceived;
    ASSERT_GE(pieces, 2u);  // a test picture of several pieces
    uint64_t forwarded = 0;
    for (auto& c : room) {
        const uint32_t who = c->room.BroadcastSelf();
        if (who == holderId) continue;
        EXPECT_EQ(c->b->Stats().piecesReceived, pieces) << who;
        EXPECT_EQ(net.Delivered(kRoomVideoInKind, who), pieces) << who;
        EXPECT_EQ(c->b->Stats().packetsRefused, 0u) << who;
        forwarded += c->b->Stats().piecesForwarded;
    }
    EXPECT_EQ(net.Delivered(kRoomVideoInKind, holderId), 0u);
    EXPECT_EQ(forwarded, 50 * pieces);
    // The first member of the table serves the block of fifty: it forwarded them all.
    EXPECT_EQ(room[0]->b->Stats().piecesForwarded, 50 * pieces);

    // Sound goes down its own tree of ten: the holder serves the first ten, each member the ten
    // at 10j+1..10j+10 of the others (1151 is the 150th, a child of the 14th: 1014).
    constexpr uint64_t kBlocks = 3;
    const std::vector<uint8_t> pcm(960, 0x11);
    for (uint64_t i = 0; i < kBlocks; ++i) holder.SendAudio(pcm);
    auto everyoneHeard = [&] {
        for (auto& c : room)
            if (c->room.BroadcastSelf() != holderId && c->b->Stats().audioReceived < kBlocks)
                return false;
        return true;
    };
    ASSERT_TRUE(PumpUntil(everyoneHeard, 10000));
    uint64_t soundForwarded = 0;
    for (auto& c : room) {
        const uint32_t who = c->room.BroadcastSelf();
        if (who == holderId) continue;
        EXPECT_EQ(c->b->Stats().audioReceived, kBlocks) << who;
        EXPECT_EQ(net.Delivered(kRoomAudioInKind, who), kBlocks) << who;
        EXPECT_EQ(c->b->Stats().packetsRefused, 0u) << who;
        soundForwarded += c->b->Stats().audioForwarded;
    }
    EXPECT_EQ(holder.Stats().audioSent, kBlocks);
    EXPECT_EQ(holder.Stats().audioCaptured, kBlocks);
    // 150 copies a block reached the members, 140 of them forwarded: the holder sent ten.
    EXPECT_EQ(soundForwarded, 140 * kBlocks);
    EXPECT_EQ(room[0]->b->Stats().audioForwarded, kSoundFanOut * kBlocks);
    // A forwarded block is the holder's packet: 324 bytes, only sender and addressee differ.
    const std::vector<uint8_t> direct = net.Last(kRoomAudioInKind, 1002);
    const std::vector<uint8_t> passed = net.Last(kRoomAudioInKind, 1151);
    ASSERT_EQ(direct.size(), kAudioPacketSize);
    ASSERT_EQ(passed.size(), kAudioPacketSize);
    EXPECT_TRUE(std::equal(direct.begin(), direct.begin() + 16, passed.begin()));
    EXPECT_TRUE(std::equal(direct.begin() + 24, direct.end(), passed.begin() + 24));
    auto peers = [](const std::vector<uint8_t>& p) {
        auto h = MediaHeader::Unpack(p);
        return std::pair(h->sender, h->addressee);
    };
    EXPECT_EQ(peers(direct), std::pair(holderId, 1002u));
    EXPECT_EQ(peers(passed), std::pair(1014u, 1151u));
}

// A network whose sound sends wait at a gate: the capture goes on queueing while the sender is
// stuck, the queue keeps the newest blocks and drops the oldest.
class GatedNet : public LoopbackNet {
public:
    bool SendTo(const OnlineUser& member, int kind, std::span<const uint8_t> bytes) override {
        if (kind == kRoomAudioInKind) {
            std::unique_lock g(lock_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(g, [&] { return open_; });
        }
        return LoopbackNet::SendTo(member, kind, bytes);
    }
    bool WaitForSender(int ms) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return waiting_ > 0; });
    }
    void Open() {
        {
            std::lock_guard g(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST_F(BroadcastTest, AStuckSoundSendNeverHoldsUpTheCapture) {
    Seat({100, 200}, 100);
    GatedNet gated;
    Client member(shared, gated, 200, false);
    auto holder = std::make_unique<Client>(shared, gated, 100, false);
    const std::vector<uint8_t> pcm(960, 0x22);
    holder->b->SendAudio(pcm);
    ASSERT_TRUE(gated.WaitForSender(5000));
    // The first block is stuck in its send; twenty more come from the capture meanwhile.
    constexpr uint64_t kMore = 20;
    for (uint64_t i = 0; i < kMore; ++i) holder->b->SendAudio(pcm);
    EXPECT_EQ(holder->b->Stats().audioDropped, kMore - CinemaBroadcast::kAudioQueueBlocks);
    gated.Open();
    const uint64_t sent = 1 + CinemaBroadcast::kAudioQueueBlocks;
    ASSERT_TRUE(PumpUntil([&] { return member.b->Stats().audioReceived == sent; }, 5000));
    EXPECT_EQ(holder->b->Stats().audioSent, sent);
}

// A member reached only over TCP still counts against the holder's hundred and gets nothing.
TEST_F(BroadcastTest, TcpRoutedMemberGetsNoVideo) {
    Seat({100, 200, 300}, 100);
    Client holder(shared, net, 100, false), m1(shared, net, 200, false),
        m2(shared, net, 300, false);
    net.SetRoute(300, 1);
    Picture p;
    p.Resize(176, 144);
    ASSERT_TRUE(holder.b->QueuePicture(p));
    std::atomic<bool> stop{false};
    std::thread sender([&] { holder.b->SendVideoThrd(stop); });
    PumpUntil([&] { return holder.b->Stats().framesSent == 1; }, 3000);
    stop = true;
    sender.join();
    EXPECT_GE(m1.b->Stats().piecesReceived, 1u);
    EXPECT_EQ(m2.b->Stats().piecesReceived, 0u);
}

// The camera test source as the holder's picture: members draw its frames in order.
TEST_F(BroadcastTest, CameraTestSourceReachesAMember) {
    Seat({100, 200}, 100);
    Client holder(shared, net, 100, false), member(shared, net, 200, false);
    std::mutex lock;
    std::vector<uint32_t> ids;
    member.b->SetFrameObserver([&](bool queued, uint32_t id, const Picture& p) {
        std::lock_guard g(lock);
        if (!queued && p.width == 176 && p.height == 144) ids.push_back(id);
    });
    holder.b->SetSource(CinemaBroadcast::kCamera);
    std::string error;
    ASSERT_TRUE(holder.b->OpenCamera("lavfi:testsrc", error)) << error;
    holder.b->Start();
    member.b->Start();
    PumpUntil([&] { return member.b->Stats().framesDrawn >= 8; }, 8000);
    holder.b->Stop();
    member.b->Stop();
    holder.b->CloseCamera();
    std::lock_guard g(lock);
    EXPECT_GE(ids.size(), 8u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(holder.b->Stats().framesQueued, holder.b->Stats().lastFrameId);
}

// One camera in the program: a second window starting it only joins the preview set and shows
// the owner's pictures; when the owner closes its graph the camera is free again.
TEST_F(BroadcastTest, ASecondWindowJoinsTheRunningCameraInsteadOfBuildingAGraph) {
    Seat({100, 200}, 100);
    CameraShare camera;
    Client owner(shared, net, 100, true, nullptr, &camera),
        other(shared, net, 200, true, nullptr, &camera);
    EXPECT_FALSE(other.b->JoinRunningCamera()) << "no camera runs yet";
    owner.b->SetSource(CinemaBroadcast::kCamera);
    std::string error;
    ASSERT_TRUE(owner.b->OpenCamera("lavfi:testsrc", error)) << error;
    EXPECT_TRUE(camera.OwnedBy(owner.b.get()));
    EXPECT_FALSE(owner.b->JoinRunningCamera()) << "the owner never previews its own camera";

    ASSERT_TRUE(other.b->JoinRunningCamera());
    EXPECT_FALSE(other.b->CameraOpen());
    // The preview set is drawn with the owner's grabbed pictures, the ones it sends.
    std::mutex lock;
    QImage lastGrabbed;
    owner.b->SetFrameObserver([&](bool queued, uint32_t, const Picture& p) {
        std::lock_guard g(lock);
        if (queued) lastGrabbed = ImageFromPicture(p);
    });
    owner.b->Start();
    ASSERT_TRUE(
        PumpUntil([&] { return other.video->ShownImage().size() == QSize(176, 144); }, 8000));
    owner.b->Stop();
    PumpUntil([] { return false; }, 200);
    {
        std::lock_guard g(lock);
        EXPECT_EQ(other.video->ShownImage(), lastGrabbed);
    }

    owner.b->CloseCamera();
    EXPECT_FALSE(camera.InUse());
    EXPECT_TRUE(camera.Previewing(other.b.get())) << "kept for the next owner";
    other.b->LeaveCameraPreview();
    EXPECT_FALSE(camera.Previewing(other.b.get()));
}

// The camera's own video window shows it live, not only the pictures grabbed for sending: with
// no grab asked for (nobody holds the token, no capture thread runs) it still draws a moving
// picture, frame after frame.
TEST_F(BroadcastTest, OwnCameraIsDrawnLiveBetweenGrabs) {
    Seat({100}, 0);
    Client owner(shared, net, 100, true);
    owner.b->SetSource(CinemaBroadcast::kCamera);
    std::string error;
    ASSERT_TRUE(owner.b->OpenCamera("lavfi:testsrc", error)) << error;
    std::vector<QImage> drawn;
    PumpUntil(
        [&] {
            QImage now = owner.video->grab().toImage();
            if (drawn.empty() || now != drawn.back()) drawn.push_back(now);
            return drawn.size() >= 6;
        },
        10000);
    owner.b->CloseCamera();
    // Five camera pictures at least after the black window.
    EXPECT_GE(drawn.size(), 6u) << "distinct pictures drawn";
    EXPECT_EQ(owner.b->Stats().framesQueued, 0u) << "nothing was sent meanwhile";
}

// The nominal picture is drawn unscaled; the enlarged window (放大) stretches it, and 还原
// brings the nominal size back.
TEST_F(BroadcastTest, EnlargedWindowStretchesTheNominalPicture) {
    Seat({100, 200}, 100);
    Client member(shared, net, 200, true);
    QPushButton zoom(QString::fromUtf8("放大"));
    Picture p;
    p.Resize(176, 144);
    for (int y = 0; y < 144; ++y)  // bottom-up rows: the top half of the picture is white
        std::memset(&p.pixels[size_t(y) * p.stride], y >= 72 ? 255 : 0, 176 * 3);
    member.video->resize(176, 144);
    member.video->ShowPicture(p, 7);
    PumpUntil([&] { return member.video->ShownFrameId() == 7; }, 2000);

    EXPECT_EQ(member.b->OnBnClickedButtonScale(&zoom), QSize(264, 216));
    EXPECT_EQ(zoom.text(), QString::fromUtf8("还原"));
    QImage big = member.video->grab().toImage();
    ASSERT_EQ(big.size(), QSize(264, 216));
    // The white half now reaches down to 108 of 216 lines.
    EXPECT_GT(qGray(big.pixel(130, 100)), 200);
    EXPECT_LT(qGray(big.pixel(130, 116)), 50);
    EXPECT_GT(qGray(big.pixel(260, 10)), 200);

    EXPECT_EQ(member.b->OnBnClickedButtonScale(&zoom), QSize(176, 144));
    EXPECT_EQ(zoom.text(), QString::fromUtf8("放大"));
    QImage small = member.video->grab().toImage();
    ASSERT_EQ(small.size(), QSize(176, 144));
    EXPECT_GT(qGray(small.pixel(100, 60)), 200);
    EXPECT_LT(qGray(small.pixel(100, 80)), 50);

    // The broadband room enlarges to 480x360.
    member.b->SetSizeMode(1);
    EXPECT_EQ(member.b->OnBnClickedButtonScale(&zoom), QSize(480, 360));
}

TEST(FilmChoiceTest, PlayListsAreRefusedInAnyCase) {
    for (auto [name, refused] : {std::pair{"/films/a.ASX", true},
                                 {"/films/list.asx.mpg", true},
                                 {"/films/a.Asx", true},
                                 {"/films/asx.mpg", false},
                                 {"/films/a.mpg", false}})
        EXPECT_EQ(IsRefusedFilmName(QString::fromUtf8(name)), refused) << name;
    EXPECT_TRUE(FilmFileFilter().startsWith(QString::fromUtf8("视频 (*.asf")));
}

// The sound settings dialog edits its settings set and its meter follows the peaks.
TEST(SoundSettingsDlgTest, VolumeAndLevelMeter) {
    SoundSettings settings;
    settings.Load("");
    settings.Change(SoundSettings::kFilm, SoundInputSetting{0, 0, -1200});
    CSoundSettingsDlg dlg(settings, SoundSettings::kFilm);
    auto* volume = dlg.findChild<QSlider*>("1070");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->value(), 1200);
    int announced = 0;
    QObject::connect(&dlg, &CSoundSettingsDlg::volumeChanged, [&](int v) { announced = v; });
    volume->setValue(300);
    EXPECT_EQ(settings.Get(SoundSettings::kFilm).volume, -300);
    EXPECT_EQ(settings.Get(SoundSettings::kMicrophone), SoundInputSetting{});
    EXPECT_EQ(announced, -300);
    EXPECT_FALSE(dlg.findChild<QPushButton*>("1025")->isEnabled());
    // Without a sound server the card list is empty, with one it lists the inputs.
    EXPECT_EQ(dlg.findChild<QComboBox*>("1009")->count(),
              CSoundSettingsDlg::CaptureDevices().size());
    for (auto [peak, pos] : {std::pair{1000, 50}, {2000, 100}, {5000, 100}, {32767, 100}, {0, 0}}) {
        dlg.OnLevel(peak);
        QCoreApplication::processEvents();
        EXPECT_EQ(dlg.MeterPosition(), pos) << peak;
    }
}

}  // namespace
