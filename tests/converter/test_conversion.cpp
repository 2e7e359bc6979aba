/*
 * Converts a generated film with the real encoders and inspects the results with ffprobe and by
 * their bytes. The film is made once for the suite, and the tests share it and its folder, so each
 * writes to target names of its own. They cover a conversion run to its end, one stopped half way,
 * sources and profiles that Start refuses, and a second Start on an object already in use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "converter/Conversion.h"
#include "converter/Profiles.h"
#include "tests/converter/FilmKit.h"

extern "C" {
#include <libavutil/error.h>
}

using namespace filmkit;

namespace {

constexpr int kFilmSeconds = 20;
constexpr int kVideoProfile = 11;  // 320x240, 250 Kbps
constexpr int kAudioProfile = 3;   // 64 Kbps, 44 kHz stereo

class ConversionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Film() dereferences dir_, so the folder has to be created first.
        ASSERT_TRUE(MakeFilm(Film(), kFilmSeconds));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string Film() { return *dir_ / "film.mp4"; }
    static TempDir* dir_;

    // Reports the reason as a non-fatal failure and also returns the result, so that a caller can
    // wrap it in ASSERT_TRUE and stop there.
    static bool ConvertAll(Conversion& c, const std::string& src, const std::string& dst,
                           int profile) {
        std::string why;
        bool ok = ConvertToEnd(c, src, dst, profile, why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
};

TempDir* ConversionTest::dir_ = nullptr;

TEST_F(ConversionTest, VideoAndAudioProfilesMakeAsfOfTheProfile) {
    for (int index : {kVideoProfile, kAudioProfile}) {
        const ConvertProfile& p = ConvertProfiles()[size_t(index)];
        SCOPED_TRACE(p.name);
        std::string target = *dir_ / ("out" + std::to_string(index) + ".asf");
        Conversion c;
        ASSERT_TRUE(ConvertAll(c, Film(), target, index));
        EXPECT_NEAR(c.Duration(), kFilmSeconds, 0.5);
        // Compared exactly, unlike the duration above: at the end the position has to be the
        // duration itself.
        EXPECT_EQ(c.Position(), c.Duration());

        json probe = Probe(target);
        ASSERT_FALSE(probe.is_discarded());
        EXPECT_EQ(probe["format"]["format_name"], "asf");
        double duration = Number(probe["format"], "duration");
        EXPECT_NEAR(duration, kFilmSeconds, 0.5);
        // The real bit rate of the file, its overhead included.
        double bitRate = double(fs::file_size(target)) * 8 / duration;
        EXPECT_NEAR(bitRate, p.TotalBitRate(), p.TotalBitRate() * 0.2);

        json audio = StreamOf(probe, "audio");
        ASSERT_TRUE(audio.is_object());
        EXPECT_EQ(audio["codec_name"], "wmav2");
        EXPECT_EQ(Number(audio, "sample_rate"), p.sampleRate);
        EXPECT_EQ(audio["channels"], p.channels);
        json video = StreamOf(probe, "video");
        if (p.HasVideo()) {
            ASSERT_TRUE(video.is_object());
            EXPECT_EQ(video["codec_name"], "wmv2");
            EXPECT_EQ(video["width"], p.width);
            EXPECT_EQ(video["height"], p.height);
            // 20 s at 25 fps are 500 pictures; 495 to 505 pass.
            EXPECT_NEAR(DecodedFrames(target), kFilmSeconds * 25, 5);
            EXPECT_TRUE(HasSeekIndex(target));  // of the pictures' key frames
        } else {
            EXPECT_TRUE(video.is_null());
        }
        // A seek need not hit the exact time: 7.5 to 16.5 s passes, while one that falls back to
        // the start of the file does not.
        EXPECT_NEAR(SeekLandsAt(target, 12), 12, 4.5);
    }
}

TEST_F(ConversionTest, StopHalfWayLeavesAPlayableTarget) {
    std::string target = *dir_ / "stopped.asf";
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, released = false;
    Conversion::Callbacks callbacks;
    // The worker waits at 5 s until the test has asked it to stop.
    callbacks.position = [&](double seconds) {
        // Earlier positions return at once, so the conversion runs freely up to 5 s. Holding it
        // there keeps the 20 s film from reaching its end before the stop is requested.
        if (seconds < 5) return;
        std::unique_lock<std::mutex> lock(m);
        reached = true;
        cv.notify_all();
        // The wait gives up m, which lets the test thread in. Since released stays true, later
        // calls pass straight through, and the 60 s limit frees the worker if the test gave up
        // early.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    };
    // Declared after m, cv and the flags, so it is destroyed before them when an ASSERT returns
    // early; the callback refers to them.
    Conversion c;
    ConvertMessages messages;
    ASSERT_TRUE(c.Start(Film(), target, kVideoProfile, callbacks, messages));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
        // Requested before released is set, so the worker cannot leave its callback without the
        // request already being in place.
        c.RequestStop();
        released = true;
        cv.notify_all();
    }
    // Called once the block above has given up m, because the worker must take m again to get out
    // of its wait.
    c.Stop();
    EXPECT_TRUE(c.Finished());
    EXPECT_TRUE(c.Failure().empty());
    EXPECT_LT(c.Position(), kFilmSeconds - 5);

    json probe = Probe(target);
    ASSERT_FALSE(probe.is_discarded());
    double duration = Number(probe["format"], "duration");
    // The worker was held at about 5 s, so 4 to 8 s have to be in the file, which at 25 fps means
    // 100 to 200 pictures.
    EXPECT_GT(duration, 4.0);
    EXPECT_LT(duration, 8.0);
    int frames = DecodedFrames(target);
    EXPECT_GE(frames, 4 * 25);
    EXPECT_LE(frames, 8 * 25);
    EXPECT_TRUE(HasSeekIndex(target));
}

TEST_F(ConversionTest, FailuresShowTheirMessagesAndLeaveNoTarget) {
    const std::string noDecoder = "转换失败，缺少解码器！请下载对应的播放解码器。";
    std::string text = *dir_ / "notes.avi";
    std::ofstream(text) << "These are notes, not a film.\n";
    // A film cut in half: its index (at the end) is missing.
    std::string cut = *dir_ / "cut.mp4";
    {
        std::string bytes = ReadBytes(Film());
        std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 2));
    }
    std::string tone = *dir_ / "tone.wav", silent = *dir_ / "silent.avi";
    ASSERT_TRUE(MakeFilm(tone, 2, false, true));
    ASSERT_TRUE(MakeFilm(silent, 2, true, false));
    // The expected text comes from the same function for the error of a missing stream, so the two
    // cases that lack one need no copy of the wording here.
    ConvertMessages runFailure = RunFailureMessages(AVERROR_STREAM_NOT_FOUND);

    // The last case uses the size of the table as its index, the first value past the end.
    struct Case {
        std::string source;
        int profile;
        ConvertMessages expected;
    } cases[] = {
        {text, kVideoProfile, {noDecoder}},
        {cut, kVideoProfile, {noDecoder}},
        {*dir_ / "missing.avi", kVideoProfile, {noDecoder}},
        {tone, kVideoProfile, runFailure},   // a video profile on sound alone
        {silent, kAudioProfile, runFailure}, // an audio profile on a silent film
        {Film(), int(ConvertProfiles().size()),
         {"Invalid profile: " + std::to_string(ConvertProfiles().size()) + "\n",
          "Failed to map profile ID!  hr=0xffffffea\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " with profile " + std::to_string(c.profile));
        std::string target = *dir_ / "failed.asf";
        Conversion conversion;
        ConvertMessages messages;
        // The refusal has to come from Start itself, with the messages filled in when it returns.
        // All cases share one target name, so a file left behind by any of them would show.
        EXPECT_FALSE(conversion.Start(c.source, target, c.profile, {}, messages));
        EXPECT_EQ(messages, c.expected);
        EXPECT_FALSE(fs::exists(target));
    }
    // The source as its own target is refused before it is touched.
    auto size = fs::file_size(Film());
    Conversion self;
    ConvertMessages messages;
    EXPECT_FALSE(self.Start(Film(), Film(), kVideoProfile, {}, messages));
    EXPECT_EQ(messages, ConvertMessages{"Failed to set target filename!  hr=0xffffffea\n"});
    EXPECT_EQ(fs::file_size(Film()), size);
}

TEST_F(ConversionTest, AnotherStartReleasesTheEarlierConversion) {
    Conversion c;
    ConvertMessages messages;
    // Not waited for, so the next Start meets an object whose 20 s film may still be converting.
    ASSERT_TRUE(c.Start(Film(), *dir_ / "first.asf", kVideoProfile, {}, messages));
    ASSERT_TRUE(ConvertAll(c, Film(), *dir_ / "second.asf", kAudioProfile));
    // The first one was ended as by 停止 and is still a whole file.
    EXPECT_EQ(Probe(*dir_ / "first.asf")["format"]["format_name"], "asf");
    // The second run uses a sound-only profile, so the absence of pictures tells its result from
    // the first.
    EXPECT_TRUE(StreamOf(Probe(*dir_ / "second.asf"), "video").is_null());
}

}  // namespace
