// A film played to a friend inside the chat against the real server: asked for in the wide size
// mode through the bandwidth dialog, accepted through the link, opened by the player and drawn
// by the viewer at 320 x 240 with the source's picture, its sound arriving as voice; the
// viewer's 停止 ends it on both sides, and a second session is ended by the player.

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/FriendMediaKit.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/SoundKit.h"

using namespace e2e;

namespace {

const std::string kFilmWnd = "CFriendMovieDlg", kBandWnd = "CBroadBandDlg";

// Mean absolute difference per channel of two pictures of one size (255 when they differ in size).
double MeanDifference(const QImage& a, const QImage& b) {
    QImage x = a.convertToFormat(QImage::Format_RGB888),
           y = b.convertToFormat(QImage::Format_RGB888);
    if (x.isNull() || x.size() != y.size()) return 255;
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const uchar *p = x.constScanLine(r), *q = y.constScanLine(r);
        for (int i = 0; i < 3 * x.width(); ++i) sum += std::abs(int(p[i]) - int(q[i]));
    }
    return sum / (3.0 * x.width() * x.height());
}

json Film(Client* c, int friendId) { return ChatState(c, friendId)["film"]; }

bool Enabled(Client* c, const std::string& id) { return c->Get(kFilmWnd, id)["enabled"] == true; }

class FriendMovieE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        // A still picture (colour bars) with a tone, so that any frame can be set against it.
        film_ = h_.Root() + "/bars.mpg";
        reference_ = h_.Root() + "/bars.png";
        const std::string bars = "-f lavfi -i smptebars=size=320x240:rate=25";
        if (std::system(("ffmpeg -hide_banner -loglevel error -y " + bars +
                         " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 30 -c:v mpeg1video"
                         " -q:v 2 -c:a mp2 -f mpeg " +
                         film_)
                            .c_str()) != 0 ||
            std::system(
                ("ffmpeg -hide_banner -loglevel error -y " + bars + " -frames:v 1 " + reference_)
                    .c_str()) != 0)
            GTEST_SKIP() << "no ffmpeg to make the film";
        ASSERT_TRUE(h_.StartServer());
        const std::string tone = h_.Root() + "/tone.wav";
        WriteToneWav(tone, 600, 3);
        users_ = {{"alice"}, {"bob"}};
        ASSERT_TRUE(MakeFriends(users_, 730001));
        for (User& u : users_) ASSERT_TRUE(StartMediaClient(h_, u, tone));
        ASSERT_TRUE(WaitFor(
            [&] {
                return IsFriend(users_[0].client, users_[1].id) &&
                       IsFriend(users_[1].client, users_[0].id);
            },
            Ms(20000)));
    }

    // The player asks (mode 1 picks 宽带视频), the viewer accepts through the request's link, the
    // player opens the film; both are then in the session with `mode`.
    void StartSession(User& player, User& viewer, int mode) {
        ASSERT_EQ(player.client->Click(kFilmWnd, "1015")["ok"], true);
        ASSERT_TRUE(player.client->WaitForWindow(kBandWnd));
        if (mode == 1) {
            ASSERT_EQ(player.client->Request({{"cmd", "check"},
                                              {"window", kBandWnd},
                                              {"id", "1129"},
                                              {"checked", true}})["ok"],
                      true);
        }
        ASSERT_EQ(player.client->Click(kBandWnd, "1")["ok"], true);
        ASSERT_TRUE(
            WaitFor([&] { return HasLine(player.client, viewer.Title(), "提出了视频播放要求"); },
                    Ms(10000)));
        ASSERT_TRUE(WaitFor(
            [&] { return HasLine(viewer.client, player.Title(), "想播放视频给你看"); }, Ms(20000)));
        ASSERT_EQ(ChatRequest(viewer.client, player.Title(),
                              {{"cmd", "activate"}, {"id", "1056"}, {"link", 0}})["ok"],
                  true);
        ASSERT_TRUE(
            WaitFor([&] { return HasLine(player.client, viewer.Title(), "接受了你的视频播放"); },
                    Ms(20000)));
        ASSERT_TRUE(WaitFor([&] { return Enabled(player.client, "1002"); }, Ms(10000)));
        const json v = Film(viewer.client, player.id), p = Film(player.client, viewer.id);
        EXPECT_EQ(v["role"], "viewer");
        EXPECT_EQ(p["role"], "player");
        EXPECT_EQ(v["size_mode"], mode);
        EXPECT_EQ(p["size_mode"], mode);
        EXPECT_FALSE(Enabled(viewer.client, "1015"));
        EXPECT_TRUE(Enabled(viewer.client, "1009"));
        EXPECT_FALSE(Enabled(player.client, "1015"));

        ASSERT_EQ(player.client->Click(kFilmWnd, "1002")["ok"], true);
        ASSERT_TRUE(WaitFor(
            [&] {
                return player.client->Request({{"cmd", "filedialog"}, {"path", film_}})["ok"] ==
                       true;
            },
            Ms(10000)));
        ASSERT_TRUE(player.client->WaitForControl(
            kFilmWnd, "1008", [](const json& b) { return b["text"] == "暂停"; }, Ms(10000)))
            << player.client->Logs();
    }

    // After the session both sides are idle again in mode 0, with the idle buttons.
    void ExpectEnded(User& player, User& viewer) {
        for (auto [self, other] : {std::pair{&player, &viewer}, std::pair{&viewer, &player}}) {
            ASSERT_TRUE(WaitFor([&] { return Film(self->client, other->id)["session"] == false; },
                                Ms(20000)))
                << self->nick;
            EXPECT_EQ(Film(self->client, other->id)["size_mode"], 0) << self->nick;
            EXPECT_TRUE(Enabled(self->client, "1015")) << self->nick;
            for (const char* off : {"1002", "1008", "1009"})
                EXPECT_FALSE(Enabled(self->client, off)) << off;
        }
        const json remote =
            ChatRequest(viewer.client, player.Title(),
                        {{"cmd", "snapshot"}, {"id", "1057"}, {"path", h_.Root() + "/r.png"}});
        EXPECT_EQ(remote["width"], 176);
    }

    Harness h_;
    std::vector<User> users_;
    std::string film_, reference_;
};

TEST_F(FriendMovieE2E, FilmPlayedToFriendEndedFromEitherSide) {
    User &a = users_[0], &b = users_[1];
    ASSERT_TRUE(OpenChat(a, b));
    ASSERT_TRUE(a.client->WaitForWindow(kFilmWnd));
    ASSERT_TRUE(b.client->WaitForWindow(kFilmWnd));

    // alice plays the film to bob in mode 1; bob draws it at 320 x 240 and hears it as voice.
    StartSession(a, b, 1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        WaitFor([&] { return Film(b.client, a.id).value("pictures_drawn", 0) >= 10; }, Ms(30000)))
        << Film(a.client, b.id).dump() << "\n"
        << Film(b.client, a.id).dump();
    const json drawn = Film(b.client, a.id);
    EXPECT_EQ(drawn["drawn_width"], 320);
    EXPECT_EQ(drawn["drawn_height"], 240);
    EXPECT_EQ(drawn["packets_refused"], 0);
    const std::string shot = h_.Root() + "/shown.png";
    const json snap = b.client->Request(
        {{"cmd", "snapshot"}, {"window", kFilmWnd}, {"id", "1003"}, {"path", shot}});
    ASSERT_EQ(snap["ok"], true) << snap.dump();
    EXPECT_GT(snap["frame_id"].get<uint32_t>(), 0u);
    const QImage shown = QImage(QString::fromStdString(shot))
                             .scaled(320, 240, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(MeanDifference(shown, QImage(QString::fromStdString(reference_))), 20.0);
    // The film's sound settings open from 声音.
    ASSERT_TRUE(Enabled(a.client, "1023"));
    ASSERT_EQ(a.client->Click(kFilmWnd, "1023")["ok"], true);
    EXPECT_TRUE(a.client->WaitForWindow("CSoundSettingsDlg", Ms(10000)));
    // Both camera pictures are in the wide mode too.
    EXPECT_EQ(
        ChatRequest(b.client, a.Title(),
                    {{"cmd", "snapshot"}, {"id", "1057"}, {"path", h_.Root() + "/r.png"}})["width"],
        320);
    ASSERT_TRUE(
        WaitFor([&] { return Count(b.client, a.id, "voice", "blocks_received") > 0; }, Ms(20000)))
        << ChatState(a.client, b.id).dump();

    // bob stops: both sides end, back to mode 0.
    ASSERT_EQ(b.client->Click(kFilmWnd, "1009")["ok"], true);
    ASSERT_TRUE(
        WaitFor([&] { return HasLine(b.client, a.Title(), "你终止了视频播放"); }, Ms(10000)));
    ASSERT_TRUE(
        WaitFor([&] { return HasLine(a.client, b.Title(), "拒绝了你的视频播放"); }, Ms(20000)));
    ExpectEnded(a, b);
    if (HasFatalFailure()) return;
    const uint64_t before = Film(b.client, a.id).value("pictures_drawn", uint64_t(0));

    // A second session in mode 0, ended by alice.
    StartSession(a, b, 0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor(
        [&] { return Film(b.client, a.id).value("pictures_drawn", uint64_t(0)) >= before + 5; },
        Ms(30000)));
    EXPECT_EQ(Film(b.client, a.id)["drawn_width"], 176);
    ASSERT_EQ(a.client->Click(kFilmWnd, "1009")["ok"], true);
    ASSERT_TRUE(
        WaitFor([&] { return HasLine(a.client, b.Title(), "你终止了视频播放"); }, Ms(10000)));
    ASSERT_TRUE(WaitFor([&] { return HasLine(b.client, a.Title(), "停止了视频播放"); }, Ms(20000)));
    ExpectEnded(a, b);
    EXPECT_EQ(a.client->Get(kFilmWnd, "1008")["text"], "播放");
}

}  // namespace
