// Camera and voice between friends' chat windows against the real server: a camera asked for and
// accepted through the link, both cameras drawn on the other side with their own frame ids, both
// voices in the other's WAV sink, a hidden window that plays nothing, and one camera shared by
// two chat windows while a third gets no copies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/FriendMediaKit.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/SoundKit.h"

using namespace e2e;

namespace {

constexpr double kToneA = 600, kToneB = 440;

class FriendMediaE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        ASSERT_TRUE(h_.StartServer());
        const std::string toneA = h_.Root() + "/a.wav", toneB = h_.Root() + "/b.wav";
        WriteToneWav(toneA, kToneA, 3);
        WriteToneWav(toneB, kToneB, 3);
        // alice is the friend of bob, carol and dave.
        users_ = {{"alice"}, {"bob"}, {"carol"}, {"dave"}};
        ASSERT_TRUE(MakeFriends(users_, 720001));
        for (size_t i = 0; i < users_.size(); ++i)
            ASSERT_TRUE(StartMediaClient(h_, users_[i], i == 0 ? toneA : toneB));
        for (size_t i = 1; i < users_.size(); ++i)
            ASSERT_TRUE(WaitFor(
                [&] {
                    return IsFriend(users_[0].client, users_[i].id) &&
                           IsFriend(users_[i].client, users_[0].id);
                },
                Ms(20000)));
    }

    Harness h_;
    std::vector<User> users_;
};

TEST_F(FriendMediaE2E, CameraAskedAndVoiceBothWaysSharedCamera) {
    User &a = users_[0], &b = users_[1];
    ASSERT_TRUE(OpenChat(a, b));

    // alice asks for bob's camera; bob accepts through the link and his camera starts.
    ASSERT_TRUE(ChatCommand(a.client, b.Title(), kAskCamera));
    ASSERT_TRUE(WaitFor([&] { return HasLine(b.client, a.Title(), "申请你打开视频"); }, Ms(20000)));
    ASSERT_EQ(ChatRequest(b.client, a.Title(), {{"cmd", "activate"}, {"id", "1056"}, {"link", 0}})["ok"],
              true);
    ASSERT_TRUE(WaitFor([&] { return HasLine(a.client, b.Title(), "接受了你的要求"); }, Ms(20000)));
    ASSERT_TRUE(WaitFor([&] { return ChatState(b.client, a.id)["camera"]["on"] == true; }, Ms(10000)));
    ASSERT_TRUE(ChatCommand(a.client, b.Title(), kCamera));

    // Both draw the other's frames, each stream from id 1.
    auto sent = [](User& u, int to) { return Count(u.client, to, "camera", "frames_sent"); };
    auto drawn = [](User& u, int from) { return Count(u.client, from, "camera", "frames_drawn"); };
    ASSERT_TRUE(WaitFor([&] { return drawn(a, b.id) >= 3 && drawn(b, a.id) >= 3; }, Ms(30000)))
        << ChatState(a.client, b.id).dump() << "\n" << ChatState(b.client, a.id).dump();
    EXPECT_EQ(ChatState(a.client, b.id)["camera"]["first_drawn_id"], 1);
    EXPECT_EQ(ChatState(b.client, a.id)["camera"]["first_drawn_id"], 1);
    const uint64_t sentA0 = sent(a, b.id), sentB0 = sent(b, a.id);
    const uint64_t drawnA0 = drawn(a, b.id), drawnB0 = drawn(b, a.id);
    ASSERT_TRUE(WaitFor([&] { return sent(a, b.id) >= sentA0 + 40 && sent(b, a.id) >= sentB0 + 40; },
                        Ms(60000)));
    const uint64_t sentA = sent(a, b.id) - sentA0, sentB = sent(b, a.id) - sentB0;
    EXPECT_TRUE(WaitFor([&] { return drawn(b, a.id) - drawnB0 >= sentA * 95 / 100; }, Ms(10000)))
        << drawn(b, a.id) - drawnB0 << " of " << sentA;
    EXPECT_TRUE(WaitFor([&] { return drawn(a, b.id) - drawnA0 >= sentB * 95 / 100; }, Ms(10000)))
        << drawn(a, b.id) - drawnA0 << " of " << sentB;

    // Voice both ways: each sink holds the other's tone.
    ASSERT_TRUE(ChatCommand(a.client, b.Title(), kVoice));
    ASSERT_TRUE(ChatCommand(b.client, a.Title(), kVoice));
    auto played = [](User& u, int from) { return Count(u.client, from, "voice", "blocks_played"); };
    ASSERT_TRUE(WaitFor([&] { return played(a, b.id) >= 60 && played(b, a.id) >= 60; }, Ms(30000)))
        << ChatState(a.client, b.id).dump() << "\n" << ChatState(b.client, a.id).dump();
    for (auto [u, hz] : {std::pair{&a, kToneB}, std::pair{&b, kToneA}}) {
        const std::vector<int16_t> s = ReadSamples(u->wav);
        // The last three seconds, where the voice plays.
        const size_t to = s.size(), from = to > 3 * kSampleRate ? to - 3 * kSampleRate : 0;
        const ToneShare t = Tone(s, from, to, hz);
        EXPECT_GE(t.share, 0.8) << u->nick << " hears " << hz << " Hz in " << t.seconds << " s";
    }

    // bob hides his window: alice's voice still goes out, bob plays none of it.
    ASSERT_EQ(ChatRequest(b.client, a.Title(), {{"cmd", "click"}, {"id", "1065"}})["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return ChatState(b.client, a.id)["visible"] == false; }, Ms(10000)));
    const uint64_t playedHidden = played(b, a.id);
    const uint64_t voiceSent = Count(a.client, b.id, "voice", "blocks_sent");
    ASSERT_TRUE(WaitFor([&] { return Count(a.client, b.id, "voice", "blocks_sent") >= voiceSent + 20; },
                        Ms(20000)));
    EXPECT_LE(played(b, a.id), playedHidden + 5);  // at most what was already waiting

    // alice's camera, owned by bob's chat, is shared with carol's chat; dave's chat, camera
    // off, gets no copies.
    User &c = users_[2], &d = users_[3];
    ASSERT_TRUE(OpenChat(a, c));
    ASSERT_TRUE(OpenChat(a, d));
    ASSERT_TRUE(ChatCommand(a.client, c.Title(), kCamera));
    EXPECT_EQ(ChatState(a.client, b.id)["camera"]["owner"], true);
    EXPECT_EQ(ChatState(a.client, c.id)["camera"]["owner"], false);
    ASSERT_TRUE(WaitFor([&] { return drawn(c, a.id) >= 10; }, Ms(30000)))
        << ChatState(a.client, c.id).dump() << "\n" << ChatState(c.client, a.id).dump();
    // The copies carry the owner's frame ids.
    const uint64_t lastToC = Count(a.client, c.id, "camera", "last_sent_id");
    const uint64_t lastToB = Count(a.client, b.id, "camera", "last_sent_id");
    EXPECT_LE(lastToC > lastToB ? lastToC - lastToB : lastToB - lastToC, 3u);
    EXPECT_EQ(Count(a.client, d.id, "camera", "frames_queued"), 0u);
    EXPECT_EQ(drawn(d, a.id), 0u);
}

}  // namespace
