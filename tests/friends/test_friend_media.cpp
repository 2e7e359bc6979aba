// A chat window's camera and voice between two FriendMedia joined by a recording sender: the
// packets on the wire, the frames put together on the other side, the copies of a shared camera
// (to other chats and to the room), and what a hidden window or a stranger's packet does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/friends/FriendMedia.h"
#include "client/media/CameraShare.h"
#include "client/media/FrameCodec.h"
#include "client/media/SoundIn.h"
#include "client/platform/SoundSettings.h"
#include "client/rooms/CinemaBroadcast.h"
#include "tests/friends/MicrophoneFileKit.h"
#include "tests/media/BroadcastTestKit.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

OnlineUser User(int16_t id, uint32_t client) {
    OnlineUser u;
    u.userId = id;
    u.clientNumber = client;
    u.address = "127.0.0.1";
    return u;
}

// Records every datagram and hands it to the addressee's media, as the sockets would.
class WireSender : public IMediaSender {
public:
    struct Sent {
        int16_t toUser;
        int kind;
        std::vector<uint8_t> bytes;
    };
    int RouteKind(uint32_t) override { return kRouteDirect; }
    bool SendTo(const OnlineUser& to, int kind, std::span<const uint8_t> bytes) override {
        FriendMedia* target = nullptr;
        {
            std::lock_guard g(lock);
            sent.push_back({to.userId, kind, {bytes.begin(), bytes.end()}});
            auto t = byClient.find(to.clientNumber);
            if (t != byClient.end()) target = t->second;
        }
        if (target && kind == kFriendCameraInKind) target->OnCameraPacket(bytes);
        if (target && kind == kFriendVoiceInKind) target->OnVoicePacket(bytes);
        return true;
    }
    std::vector<Sent> Of(int16_t toUser, int kind) {
        std::lock_guard g(lock);
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.toUser == toUser && s.kind == kind) out.push_back(s);
        return out;
    }
    std::mutex lock;
    std::vector<Sent> sent;
    std::map<uint32_t, FriendMedia*> byClient;
};

// One user's chat window with `friendUser` (clients are 1000 + user id).
std::shared_ptr<FriendMedia> Chat(WireSender& wire, int16_t self, int16_t friendUser,
                                  CameraShare* camera = nullptr,
                                  const SoundSettings* sound = nullptr) {
    FriendMediaLinks links;
    links.sender = &wire;
    links.camera = camera;
    links.soundSettings = sound;
    links.peers = [self, friendUser] {
        return FriendPeers{self, 1000u + uint32_t(self), User(friendUser, 1000u + friendUser)};
    };
    auto m = std::make_shared<FriendMedia>(std::move(links), nullptr, nullptr);
    m->SetVisible(true);
    return m;
}

nlohmann::json State(FriendMedia& m) {
    nlohmann::json j;
    m.Describe(j);
    return j;
}

CompressedFrame Frame(uint32_t id, size_t bytes) {
    CompressedFrame f;
    f.frameId = id;
    f.data.resize(bytes);
    for (size_t i = 0; i < bytes; ++i) f.data[i] = uint8_t(i * 7);
    return f;
}

Picture TestPicture(uint8_t shade) {
    Picture p;
    p.Resize(176, 144);
    for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = uint8_t(shade + i / 528 % 64);
    return p;
}

TEST(FriendMediaPackets, HeadersNameBothUsersAndClients) {
    const FriendPeers peers{7, 1007, User(9, 1009)};
    VideoPacket v{};
    const std::vector<uint8_t> piece(100, 0xAB);
    FillFriendVideoPacket(v, peers, 5, 3, 2, piece);
    auto p = ParseVideoPacket(v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, 1088);
    EXPECT_EQ(p->frameId, 5u);
    EXPECT_EQ(p->count, 3);
    EXPECT_EQ(p->index, 2);
    EXPECT_EQ(p->sender, 1007u);
    EXPECT_EQ(p->addressee, 1009u);
    EXPECT_EQ(PacketSenderUser(v), 7);
    EXPECT_EQ(v[12] | (v[13] << 8), 9);

    AudioPacket a{};
    const std::vector<uint8_t> coded(60, 1);
    ASSERT_TRUE(FillFriendAudioPacket(a, peers, 11, coded));
    auto b = ParseAudioPacket(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code, 1089);
    EXPECT_EQ(b->sequence, 11u);
    EXPECT_EQ(PacketSenderUser(a), 7);
    EXPECT_FALSE(FillFriendAudioPacket(a, peers, 12, std::vector<uint8_t>(301, 1)));

    // Only the friend's present client, addressed to this one.
    EXPECT_TRUE(FromFriend(peers, 1009, 1007));
    EXPECT_FALSE(FromFriend(peers, 1010, 1007));
    EXPECT_FALSE(FromFriend(peers, 1009, 1008));
    EXPECT_FALSE(FromFriend(FriendPeers{7, 1007, User(9, 0)}, 0, 1007));
}

TEST(FriendMediaCamera, FrameGoesOutInPiecesOf1024) {
    WireSender wire;
    auto a = Chat(wire, 1, 2);
    a->SetCamera(true);  // no camera here: the flag stays set, no frames of its own
    a->Start();
    a->QueueCameraFrame(Frame(1, 3500));
    ASSERT_TRUE(WaitFor([&] { return wire.Of(2, kFriendCameraInKind).size() == 4; }));
    std::vector<WireSender::Sent> sent = wire.Of(2, kFriendCameraInKind);
    size_t total = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[size_t(i)].bytes.size(), 1048u);
        auto p = ParseVideoPacket(sent[size_t(i)].bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->count, 4);
        EXPECT_EQ(p->index, i + 1);
        total += p->payload.size();
    }
    EXPECT_EQ(total, 3500u);
    a->Stop();
}

TEST(FriendMediaCamera, BothWaysEachWithItsOwnIds) {
    WireSender wire;
    auto a = Chat(wire, 1, 2), b = Chat(wire, 2, 1);
    wire.byClient = {{1001, a.get()}, {1002, b.get()}};
    a->SetCamera(true);
    b->SetCamera(true);
    a->Start();
    b->Start();
    // Each side's camera pictures as its owner grab would hand them over.
    for (int i = 0; i < 6; ++i) {
        a->OnCameraPicture(TestPicture(10));
        b->OnCameraPicture(TestPicture(90));
    }
    for (auto* m : {a.get(), b.get()}) {
        ASSERT_TRUE(WaitFor([&] {
            const nlohmann::json c = State(*m)["camera"];
            return c["frames_drawn"] == 6 && c["last_sent_id"] == 6;
        }))
            << State(*m).dump();
        EXPECT_EQ(State(*m)["camera"]["first_drawn_id"], 1);
        EXPECT_EQ(State(*m)["camera"]["last_drawn_id"], 6);
        EXPECT_EQ(State(*m)["camera"]["last_sent_id"], 6);
    }
    a->Stop();
    b->Stop();
}

TEST(FriendMediaCamera, HiddenWindowAndStrangersDrawNothing) {
    WireSender wire;
    auto a = Chat(wire, 1, 2), b = Chat(wire, 2, 1);
    b->Start();
    CompressedFrame f;
    const Picture pic = TestPicture(1);
    ASSERT_TRUE(EncodeFrame(pic.pixels.data(), pic.width, pic.height, pic.stride, f));
    ASSERT_LE(f.data.size(), 1024u);
    VideoPacket packet{};
    // A stranger's client number, then a hidden window: nothing stored, nothing drawn.
    FillFriendVideoPacket(packet, FriendPeers{1, 1005, User(2, 1002)}, 1, 1, 1, f.data);
    b->OnCameraPacket(packet);
    EXPECT_EQ(State(*b)["camera"]["packets_refused"], 1);
    FillFriendVideoPacket(packet, FriendPeers{1, 1001, User(2, 1002)}, 1, 1, 1, f.data);
    b->SetVisible(false);
    b->OnCameraPacket(packet);
    b->SetVisible(true);
    // A stream that started before the window showed: its first frame shown is any id.
    FillFriendVideoPacket(packet, FriendPeers{1, 1001, User(2, 1002)}, 7, 1, 1, f.data);
    b->OnCameraPacket(packet);
    ASSERT_TRUE(WaitFor([&] { return State(*b)["camera"]["frames_drawn"] == 1; }));
    EXPECT_EQ(State(*b)["camera"]["first_drawn_id"], 7);
    b->Stop();
}

// The distinct frame ids sent to `user`'s camera socket, in order.
std::vector<uint32_t> SentIds(WireSender& wire, int16_t user) {
    std::vector<uint32_t> out;
    for (const auto& s : wire.Of(user, kFriendCameraInKind))
        out.push_back(ParseVideoPacket(s.bytes)->frameId);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

TEST(FriendMediaCamera, SharedCameraCopiesOnlyToWindowsWithCameraOn) {
    WireSender wire;
    CameraShare camera;
    // User 1's three chats: with 2 and 3 the camera is on, with 4 it is off.
    std::vector<std::shared_ptr<FriendMedia>> chats = {Chat(wire, 1, 2, &camera),
                                                       Chat(wire, 1, 3, &camera),
                                                       Chat(wire, 1, 4, &camera)};
    chats[0]->SetCamera(true);
    chats[1]->SetCamera(true);
    for (auto& c : chats) c->Start();
    for (int i = 0; i < 3; ++i) chats[0]->OnCameraPicture(TestPicture(uint8_t(i * 40)));
    auto ids = [&](int16_t user) { return SentIds(wire, user); };
    ASSERT_TRUE(WaitFor([&] { return ids(2).size() == 3 && ids(3).size() == 3; }));
    EXPECT_EQ(ids(2), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(ids(3), ids(2));  // the same frame ids
    EXPECT_TRUE(ids(4).empty());
    for (auto& c : chats) c->Stop();
}

// The room of the chat tests: user 1 (client 100) and a member (client 200).
struct Room {
    explicit Room(CameraShare& camera)
        : holder(shared, 100), member(shared, 200),
          holderCast(holder, net, nullptr, nullptr, &camera),
          memberCast(member, net, nullptr, nullptr, nullptr) {
        shared.members = {Member(100), Member(200)};
        shared.holder = 100;
        net.Attach(100, &holderCast);
        net.Attach(200, &memberCast);
    }
    SharedRoom shared;
    LoopbackNet net;
    FakeRoom holder, member;
    CinemaBroadcast holderCast, memberCast;
};

// A chat owns the camera and the user holds the room's token with the camera as source: the
// room's members get the chat's frames too, numbered by the room, from the one capture. Only
// while all of that holds.
TEST(FriendMediaCamera, ChatOwnedCameraFeedsTheRoomWhileItBroadcastsTheCamera) {
    WireSender wire;
    CameraShare camera;
    auto chat = Chat(wire, 1, 2, &camera);
    chat->SetCamera(true);
    ASSERT_TRUE(camera.Claim(chat.get()));  // as its graph would once running
    Room room(camera);
    ASSERT_TRUE(room.holderCast.JoinRunningCamera());
    room.holderCast.SetSource(CinemaBroadcast::kCamera);

    struct Case {
        const char* what;
        std::function<void()> set, undo;
        bool taken;
    } cases[] = {
        {"camera broadcast", [] {}, [] {}, true},
        {"film source", [&] { room.holderCast.SetSource(CinemaBroadcast::kFilm); },
         [&] { room.holderCast.SetSource(CinemaBroadcast::kCamera); }, false},
        {"token elsewhere", [&] { room.shared.holder = 200; }, [&] { room.shared.holder = 100; },
         false},
        {"room hidden", [&] { room.holder.visible = false; }, [&] { room.holder.visible = true; },
         false},
    };
    for (const Case& c : cases) {
        c.set();
        const uint64_t before = room.holderCast.Stats().framesQueued;
        chat->OnCameraPicture(TestPicture(30));
        EXPECT_EQ(room.holderCast.Stats().framesQueued - before, c.taken ? 1u : 0u) << c.what;
        c.undo();
    }
    // The room's frames go out with the room's ids (1, then 2), whatever the chat's are.
    room.holderCast.Start();
    room.memberCast.Start();
    chat->OnCameraPicture(TestPicture(60));
    EXPECT_TRUE(WaitFor([&] { return room.memberCast.Stats().framesDrawn >= 2; }))
        << room.memberCast.Stats().framesDrawn;
    EXPECT_EQ(room.memberCast.Stats().lastFrameId, 2u);
    EXPECT_EQ(room.holderCast.Stats().lastFrameId, 2u);

    // Stopping the room's camera ends the copies; the chat goes on alone.
    room.holderCast.CloseCamera();
    EXPECT_FALSE(camera.Previewing(&room.holderCast));
    const uint64_t queued = room.holderCast.Stats().framesQueued;
    chat->OnCameraPicture(TestPicture(90));
    EXPECT_EQ(room.holderCast.Stats().framesQueued, queued);
    EXPECT_EQ(State(*chat)["camera"]["frames_queued"], 6);
    room.holderCast.Stop();
    room.memberCast.Stop();
    chat->Stop();
}

// The reverse: the room's holder runs the camera; a chat turning its camera on only joins, and
// its friend gets the room's frames with the room's ids. A chat with the camera off gets none.
TEST(FriendMediaCamera, RoomOwnedCameraFeedsTheChatsWithTheirCameraOn) {
    WireSender wire;
    CameraShare camera;
    Room room(camera);
    room.holderCast.SetSource(CinemaBroadcast::kCamera);
    std::string error;
    ASSERT_TRUE(room.holderCast.OpenCamera("lavfi:testsrc", error)) << error;
    auto on = Chat(wire, 1, 2, &camera), off = Chat(wire, 1, 3, &camera);
    on->SetCamera(true);
    EXPECT_TRUE(camera.OwnedBy(&room.holderCast)) << "the chat did not build a second graph";
    EXPECT_FALSE(on->OwnsCamera());
    on->Start();
    off->Start();
    room.holderCast.Start();
    ASSERT_TRUE(WaitFor([&] { return SentIds(wire, 2).size() >= 3; }));
    room.holderCast.Stop();
    room.holderCast.CloseCamera();
    const std::vector<uint32_t> ids = SentIds(wire, 2);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_LE(ids.back(), room.holderCast.Stats().lastFrameId);
    EXPECT_TRUE(SentIds(wire, 3).empty());
    on->Stop();
    off->Stop();
}

TEST(FriendMediaVoice, BlocksGoOutNumberedAndHiddenWindowsPlayNothing) {
    WireSender wire;
    auto a = Chat(wire, 1, 2), b = Chat(wire, 2, 1);
    wire.byClient = {{1002, b.get()}};
    const std::vector<uint8_t> pcm(960, 0);
    a->SendAudio(pcm);  // voice off: nothing
    EXPECT_TRUE(wire.Of(2, kFriendVoiceInKind).empty());
    a->SetVoice(true);
    b->SetVisible(false);
    a->SendAudio(pcm);
    b->SetVisible(true);
    a->SendAudio(pcm);
    a->SendAudio(pcm);
    std::vector<WireSender::Sent> sent = wire.Of(2, kFriendVoiceInKind);
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].bytes.size(), 324u);
        EXPECT_EQ(ParseAudioPacket(sent[i].bytes)->sequence, i + 1);
    }
    // The block sent while hidden never arrived.
    EXPECT_EQ(State(*b)["voice"]["blocks_received"], 2);
    a->SetVoice(false);
    EXPECT_FALSE(a->OwnsSoundCapture());
}

// The voice records from the microphone set's card at the set's volume; the sound settings'
// slider reaches the running capture, and every block's peak reaches the level meter.
TEST(FriendMediaVoice, CaptureFollowsTheMicrophoneSettings) {
    // Every sample 0x4040 = 16448.
    const std::string wav = UseMicrophoneFile(std::vector<uint8_t>(4 * SoundIn::kBlockBytes, 0x40));
    ASSERT_FALSE(wav.empty());
    SoundSettings settings;
    settings.Load("");
    settings.Change(SoundSettings::kMicrophone, SoundInputSetting{0, 0, -1200});
    WireSender wire;
    auto chat = Chat(wire, 1, 2, nullptr, &settings);
    std::atomic<int> peak{-1};
    chat->SetLevelHandler([&peak](int p) { peak = p; });
    chat->SetVoice(true);
    ASSERT_TRUE(chat->OwnsSoundCapture());
    EXPECT_EQ(State(*chat)["voice"]["input"], wav);
    EXPECT_EQ(State(*chat)["voice"]["volume"], -1200);
    // -12 dB: about a quarter of the recorded level.
    ASSERT_TRUE(WaitFor([&] { return peak > 0; }));
    EXPECT_NEAR(peak.load(), 16448 / 3.98, 200);
    chat->SetCaptureVolume(0);
    EXPECT_EQ(State(*chat)["voice"]["volume"], 0);
    EXPECT_TRUE(WaitFor([&] { return peak == 16448; })) << peak;
    EXPECT_FALSE(wire.Of(2, kFriendVoiceInKind).empty());
    chat->SetVoice(false);
    EXPECT_FALSE(chat->OwnsSoundCapture());
    chat->Stop();
    UseSoundInFile("");
}

}  // namespace
