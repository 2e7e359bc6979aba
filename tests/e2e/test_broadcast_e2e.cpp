// Watching together against the real server: one member holds the token and broadcasts a film,
// then another its camera test source; the two others draw the frames in order, show the
// holder's pictures and play its sound into the WAV files their settings name.

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <thread>

#include "client/media/FrameCodec.h"
#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaBroadcast.h"
#include "tests/e2e/BroadcastKit.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/SoundKit.h"
#include "tests/server/ServerHarness.h"

using namespace e2e;

namespace {

const std::string kServer = e2e::ServerAddress();
constexpr double kFilmTone = 440, kMicTone = 600;
const char* const kConfig = R"({
  "groups": [{"id": 1, "name": "电影", "parent": 0}],
  "rooms": [{"id": 101, "name": "一号厅", "kind": 0, "group": 1, "topic": "今晚放映"}]
})";

// ---- pictures

double Psnr(const QImage& a, const QImage& b) {
    QImage x = a.convertToFormat(QImage::Format_RGB888);
    QImage y = b.convertToFormat(QImage::Format_RGB888);
    if (x.size() != y.size() || x.isNull()) return 0;
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const uchar *p = x.constScanLine(r), *q = y.constScanLine(r);
        for (int i = 0; i < 3 * x.width(); ++i) sum += (p[i] - q[i]) * double(p[i] - q[i]);
    }
    double mse = sum / (3.0 * x.width() * x.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// ---- clients

struct Member {
    Client* client = nullptr;
    std::string nick, wav;
};

class BroadcastE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Harness::ServerAvailable()) GTEST_SKIP() << "no tolvane-server in this build";
        film_ = h_.Root() + "/film.mpg";
        if (!MakeTestFilm(film_, 16)) GTEST_SKIP() << "no ffmpeg to make the test film";
        mic_ = h_.Root() + "/mic.wav";
        WriteToneWav(mic_, kMicTone, 3);
        ASSERT_TRUE(h_.StartServer(kConfig));

        const char* nicks[] = {"甲放映", "乙观众", "丙观众"};
        for (int i = 0; i < 3; ++i) {
            TestClient s(kServer, 900001 + uint32_t(i));
            ASSERT_EQ(RegisterAndLogin(s, Gbk::FromUtf8(nicks[i]), "pw"), 10000 + i);
        }
        for (int i = 0; i < 3; ++i) {
            // The profile with its [media] settings, written before the client first reads it.
            Member m;
            m.nick = nicks[i];
            const std::string profile = h_.Root() + "/profile" + std::to_string(i);
            std::filesystem::create_directories(profile);
            m.wav = profile + "/out.wav";
            std::ofstream(profile + "/Tolvane.ini")
                << "[media]\nsound_out_file=" << m.wav << "\nsound_in_file=" << mic_
                << "\ncamera=lavfi:testsrc\n";
            ClientOptions o;
            o.profile = profile;
            m.client = h_.StartClient(o);
            ASSERT_NE(m.client, nullptr);
            members_.push_back(m);
        }
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(LogIn(members_[i].client, 10000 + i));
        for (Member& m : members_) {
            ASSERT_TRUE(EnterRoom(m.client, m.nick)) << m.nick << " did not get into the room\n"
                                                     << m.client->Logs();
        }
        // Everyone sees everyone before anything is sent.
        for (Member& m : members_)
            ASSERT_TRUE(WaitFor([&] { return Rows(m.client, "1016").size() == 4; }, Ms(10000)));
    }

    // `holder` applies and every window shows it holding the token.
    void TakeToken(int holder) {
        Client* c = members_[size_t(holder)].client;
        ASSERT_EQ(c->Click(kRoom, kApply)["ok"], true);
        const std::vector<std::string> row{members_[size_t(holder)].nick + "<<>>"};
        for (Member& m : members_)
            ASSERT_TRUE(WaitFor([&] { return Rows(m.client, kToken) == row; }, Ms(10000)))
                << m.nick;
        ASSERT_TRUE(WaitFor([&] { return Enabled(c, kCamera); }, Ms(20000)));
    }

    void Withdraw(int holder) {
        ASSERT_EQ(members_[size_t(holder)].client->Click(kRoom, kApply)["ok"], true);
        for (Member& m : members_)
            ASSERT_TRUE(WaitFor([&] { return Rows(m.client, kToken).empty(); }, Ms(10000)));
    }

    std::vector<Client*> Others(int holder) {
        std::vector<Client*> out;
        for (size_t i = 0; i < members_.size(); ++i)
            if (int(i) != holder) out.push_back(members_[i].client);
        return out;
    }

    size_t WavSamples(int member) { return ReadSamples(members_[size_t(member)].wav).size(); }

    // The member's video window against the holder's source picture of the frame it shows: the
    // same picture as that source after the frame codec, and close to the source itself
    // (`minPsnr`: the sharp colour bars of the camera test source lose more to the 2x2 chroma).
    void ExpectPictureMatches(Client* holder, Client* member, const std::string& tag,
                              double minPsnr) {
        const std::string shot = h_.Root() + "/shot-" + tag + ".png";
        const std::string source = h_.Root() + "/source-" + tag + ".png";
        json s = member->Request(
            {{"cmd", "snapshot"}, {"window", kRoom}, {"id", kVideo}, {"path", shot}});
        ASSERT_EQ(s["ok"], true) << s;
        const uint32_t id = s.value("frame_id", 0u);
        ASSERT_NE(id, 0u) << "the video window shows no broadcast frame";
        json f = holder->Request({{"cmd", "frame"}, {"id", id}, {"path", source}});
        ASSERT_EQ(f["ok"], true) << f;
        QImage shown(QString::fromStdString(shot)), sent(QString::fromStdString(source));
        ASSERT_EQ(shown.size(), sent.size());
        Picture picture = PictureFromImage(sent), decoded;
        CompressedFrame frame;
        ASSERT_TRUE(EncodeFrame(picture.pixels.data(), picture.width, picture.height,
                                picture.stride, frame));
        ASSERT_TRUE(DecodeFrame(frame.data, decoded));
        const double exact = Psnr(shown, ImageFromPicture(decoded)), psnr = Psnr(shown, sent);
        std::cout << tag << " frame " << id << ": " << psnr << " dB against the source, " << exact
                  << " dB against its coded form\n";
        EXPECT_GT(exact, 40.0) << tag << " frame " << id;
        EXPECT_GT(psnr, minPsnr) << tag << " frame " << id;
    }

    // Broadcasts for `seconds` from `holder` (already holding and started), checks what the two
    // others drew and heard, then withdraws the holder and checks that nothing more comes.
    // `midway` runs once, half-way through.
    void CheckBroadcast(int holder, int seconds, double tone, double minPsnr,
                        const std::string& tag, const std::function<void()>& midway = {}) {
        Client* h = members_[size_t(holder)].client;
        std::vector<Client*> others = Others(holder);
        // Members first, then the holder: a frame counted as drawn but not yet as sent only
        // makes the members' share look smaller.
        auto sample = [&](std::vector<Stats>& m, Stats& hs) {
            m.clear();
            for (Client* c : others) m.push_back(GetStats(c));
            hs = GetStats(h);
        };
        std::vector<Stats> before, after;
        Stats holderBefore, holderAfter;
        sample(before, holderBefore);
        std::vector<size_t> wavBefore;
        for (size_t i = 0; i < members_.size(); ++i)
            if (int(i) != holder) wavBefore.push_back(WavSamples(int(i)));

        // Drawn in order: the id on a member's screen never goes back.
        std::vector<uint32_t> lastSeen(others.size(), 0);
        bool snapped = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            for (size_t k = 0; k < others.size(); ++k) {
                const uint32_t id = GetStats(others[k]).lastId;
                EXPECT_GE(id, lastSeen[k]) << tag << ": " << others[k]->Name() << " went back";
                lastSeen[k] = std::max(lastSeen[k], id);
            }
            if (!snapped &&
                std::chrono::steady_clock::now() > end - std::chrono::seconds(seconds / 2)) {
                for (Client* c : others) ExpectPictureMatches(h, c, tag + "-" + c->Name(), minPsnr);
                snapped = true;
                if (midway) midway();
            }
            std::this_thread::sleep_for(Ms(200));
        }
        // The holder's count first; then each member has time to draw up to that frame (a busy
        // machine may hold a member back for a moment, and the holder goes on sending).
        holderAfter = GetStats(h);
        for (Client* c : others) {
            Stats s;
            WaitFor(
                [&] {
                    s = GetStats(c);
                    return s.lastId >= holderAfter.lastId;
                },
                Ms(15000));
            after.push_back(s);
        }
        const uint64_t sent = holderAfter.sent - holderBefore.sent;
        EXPECT_GE(sent, uint64_t(seconds * 2)) << tag << ": the holder sent too few frames";
        for (size_t k = 0; k < others.size(); ++k) {
            const uint64_t drawn = after[k].drawn - before[k].drawn;
            std::cout << tag << ": " << others[k]->Name() << " drew " << drawn << " of " << sent
                      << " frames\n";
            // Datagrams are not resent: a frame whose packets a loaded machine lost is given up
            // whole, as designed. A few of them are allowed, no more.
            const uint64_t givenUp = after[k].dropped - before[k].dropped;
            EXPECT_GE(double(drawn), 0.95 * double(sent))
                << tag << ": " << others[k]->Name() << " drew " << drawn << " of " << sent;
            EXPECT_LE(double(givenUp), 0.05 * double(sent)) << tag << ": frames given up";
            // The member caught up with the holder.
            EXPECT_GE(after[k].lastId, holderAfter.lastId) << tag;
            EXPECT_GT(after[k].audioPlayed, before[k].audioPlayed) << tag;
        }
        size_t k = 0;
        for (size_t i = 0; i < members_.size(); ++i) {
            if (int(i) == holder) continue;
            std::vector<int16_t> s = ReadSamples(members_[i].wav);
            ToneShare t = Tone(s, wavBefore[k++], s.size(), tone);
            std::cout << tag << ": " << members_[i].client->Name() << " played " << t.seconds
                      << " s, the tone in " << t.share * 100 << " %\n";
            EXPECT_GE(t.seconds, 0.6 * seconds) << tag << ": " << members_[i].nick;
            EXPECT_GE(t.share, 0.8) << tag << ": " << members_[i].nick << " heard the tone in "
                                    << t.share * 100 << " % of " << t.seconds << " s";
        }

        // The holder withdraws: what was under way lands, then nothing more comes.
        Withdraw(holder);
        std::this_thread::sleep_for(Ms(1000));
        std::vector<Stats> settled, later;
        Stats ignored;
        sample(settled, ignored);
        std::this_thread::sleep_for(Ms(2000));
        sample(later, ignored);
        for (size_t k = 0; k < others.size(); ++k) {
            EXPECT_EQ(later[k].received, settled[k].received) << tag << ": still receiving";
            EXPECT_EQ(later[k].drawn, settled[k].drawn) << tag;
        }
    }

    Harness h_;
    std::vector<Member> members_;
    std::string film_, mic_;
};

}  // namespace

TEST_F(BroadcastE2E, FilmThenTheNextHoldersCamera) {
    // 甲 takes the token and plays the test film, chosen through the film button.
    TakeToken(0);
    Client* a = members_[0].client;
    ASSERT_TRUE(PlayFilm(a, film_));
    // Half-way the holder stops the film and plays it again: the members go on drawing.
    CheckBroadcast(0, 12, kFilmTone, 25, "film", [&] {
        // The trackbar follows the playing film by the second; the stop rewinds it.
        EXPECT_GE(a->Get(kRoom, "1004").value("value", 0), 3) << a->Get(kRoom, "1004");
        ASSERT_EQ(a->Click(kRoom, "1009")["ok"], true);
        ASSERT_TRUE(a->WaitForControl(
            kRoom, "1008", [](const json& b) { return b["text"] == "播放"; }, Ms(20000)));
        EXPECT_EQ(a->Get(kRoom, "1004").value("value", -1), 0);
        std::this_thread::sleep_for(Ms(1000));
        ASSERT_EQ(a->Click(kRoom, "1008")["ok"], true);
        ASSERT_TRUE(a->WaitForControl(
            kRoom, "1008", [](const json& b) { return b["text"] == "暂停"; }, Ms(20000)));
    });

    // 乙 takes it next and broadcasts the camera test source with the microphone's WAV file.
    TakeToken(1);
    Client* b = members_[1].client;
    ASSERT_EQ(b->Click(kRoom, kCamera)["ok"], true);
    ASSERT_TRUE(WaitFor([&] { return Enabled(b, "1009") && !Enabled(b, kCamera); }, Ms(10000)));
    EXPECT_FALSE(b->MsgBox()["open"]) << b->MsgBox();
    // Its sound settings dialog shows the microphone's level (a machine without sound inputs is
    // told so first).
    ASSERT_EQ(b->Click(kRoom, "1023")["ok"], true);
    ASSERT_TRUE(b->WaitForWindow("CSoundSettingsDlg", Ms(10000)));
    if (WaitFor([&] { return b->MsgBox()["open"] == true; }, Ms(1000))) b->Answer("确定");
    EXPECT_TRUE(b->WaitForControl(
        "CSoundSettingsDlg", "1136", [](const json& m) { return m.value("value", 0) > 0; },
        Ms(10000)))
        << b->Get("CSoundSettingsDlg", "1136");
    CheckBroadcast(1, 10, kMicTone, 20, "camera");
}
