// A chat window's camera and voice between two FriendMedia joined by a recording sender: the
// packets on the wire, the frames put together on the other side, the copies of a shared camera,
// and what a hidden window or a stranger's packet does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/friends/FriendMedia.h"
#include "client/media/FrameCodec.h"
#include "client/rooms/CinemaBroadcast.h"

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
                                  std::function<std::vector<std::shared_ptr<FriendMedia>>()>
                                      others = {}) {
    FriendMediaLinks links;
    links.sender = &wire;
    links.peers = [self, friendUser] {
        return FriendPeers{self, 1000u + uint32_t(self), User(friendUser, 1000u + friendUser)};
    };
    links.otherChats = std::move(others);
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

TEST(FriendMediaCamera, SharedCameraCopiesOnlyToWindowsWithCameraOn) {
    WireSender wire;
    std::vector<std::shared_ptr<FriendMedia>> chats;
    auto all = [&chats] { return chats; };
    // User 1's three chats: with 2 and 3 the camera is on, with 4 it is off.
    chats = {Chat(wire, 1, 2, all), Chat(wire, 1, 3, all), Chat(wire, 1, 4, all)};
    chats[0]->SetCamera(true);
    chats[1]->SetCamera(true);
    for (auto& c : chats) c->Start();
    for (int i = 0; i < 3; ++i) chats[0]->OnCameraPicture(TestPicture(uint8_t(i * 40)));
    auto ids = [&](int16_t user) {
        std::vector<uint32_t> out;
        for (const auto& s : wire.Of(user, kFriendCameraInKind))
            out.push_back(ParseVideoPacket(s.bytes)->frameId);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    ASSERT_TRUE(WaitFor([&] { return ids(2).size() == 3 && ids(3).size() == 3; }));
    EXPECT_EQ(ids(2), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(ids(3), ids(2));  // the same frame ids
    EXPECT_TRUE(ids(4).empty());
    for (auto& c : chats) c->Stop();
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

}  // namespace
