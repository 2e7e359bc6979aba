/*
 * Plays generated films through FilmGraph and a synthetic source through CameraGraph, and checks
 * what their callbacks hand over. The film tests share one set of files, made once for the suite
 * by a script and by ffmpeg, so both must be runnable and TOLVANE_SOURCE_DIR must be set.
 * Callbacks store pictures and sound under a mutex, and the tests wait on those records with time
 * limits before they check counts, sizes, positions and pitch. The camera tests do the same with
 * their own records and also try sources that must be refused.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

#include "client/media/CameraGraph.h"
#include "client/media/FilmGraph.h"
#include "client/media/SoundPackets.h"
#include "tests/media/MediaTestKit.h"

namespace {

// Polls every 10 ms and asks once more after the deadline, so a condition met during the last
// sleep still counts. No lock is held while it asks, so `done` should read only atomics or call
// the graph.
template <class F>
bool WaitFor(F done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// One short film for the suite, made by the project's own script.
class Film : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        std::string script =
            std::string(std::getenv("TOLVANE_SOURCE_DIR")) + "/tools/make-start-mpg.sh";
        film_ = dir_->filePath("start.mpg").toStdString();
        // The quotes keep a path with spaces in one piece. The last argument is the length, which
        // the tests expect to be about 2 seconds.
        ASSERT_EQ(std::system((script + " '" + film_ + "' 2").c_str()), 0);
        wav_ = dir_->filePath("tone.wav").toStdString();
        // The tone is made at 22050 samples a second, unlike the 8000 the graph delivers, so the
        // sound-only test also covers the change of rate.
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                               "sine=frequency=440:sample_rate=22050 -t 1 '" +
                               wav_ + "'")
                                  .c_str()),
                  0);
    }
    // Deleting the QTemporaryDir also removes the films inside it.
    static void TearDownTestSuite() { delete dir_; }

    // What a graph delivered; the picture callback wakes waiters.
    struct Seen {
        // Guards the fields below except completions, which is atomic so that WaitFor can poll it
        // without the lock.
        std::mutex m;
        std::condition_variable changed;
        int pictures = 0, width = 0, height = 0;
        std::vector<uint8_t> first;  // the film's first picture
        int firstAgain = 0;          // pictures since equal to it
        std::vector<uint8_t> pcm;
        std::atomic<int> completions{0};

        // Waits (generously) until `done` holds under the lock; it is checked at each picture.
        template <class F>
        bool WaitUntil(F done, int ms = 20000) {
            // The condition runs with m held, so it may read the fields directly but must not lock
            // m again. On a timeout the result is whatever the condition says then.
            std::unique_lock<std::mutex> lk(m);
            return changed.wait_for(lk, std::chrono::milliseconds(ms), done);
        }
    };
    // The callbacks keep a reference to `s`, so it has to outlive the graph. The tests declare it
    // first, which makes the graph the first to be destroyed.
    static FilmGraph::Callbacks Collect(Seen& s) {
        return {[&s](const Picture& p) {
                    {
                        // The lock ends before the notify, so a woken waiter does not run straight
                        // into a mutex that is still held.
                        std::lock_guard<std::mutex> g(s.m);
                        ++s.pictures;
                        s.width = p.width;
                        s.height = p.height;
                        // The first picture is kept as the pattern and is not counted in
                        // firstAgain, so that count rises only when the same picture comes back.
                        if (s.first.empty())
                            s.first = p.pixels;
                        else if (p.pixels == s.first)
                            ++s.firstAgain;
                    }
                    s.changed.notify_all();
                },
                [&s](std::span<const uint8_t> pcm) {
                    // Sound and completion wake nobody; only pictures do. A test that waits for
                    // the end therefore polls with WaitFor.
                    std::lock_guard<std::mutex> g(s.m);
                    s.pcm.insert(s.pcm.end(), pcm.begin(), pcm.end());
                },
                [&s] { ++s.completions; }};
    }

    static inline QTemporaryDir* dir_ = nullptr;
    static inline std::string film_, wav_;
};

TEST_F(Film, PlaysPicturesAtTheWindowSizeAndTheToneToTheEnd) {
    Seen seen;
    FilmGraph graph(Collect(seen));
    std::string error;
    ASSERT_TRUE(graph.Open(film_, 176, 144, error)) << error;
    EXPECT_EQ(graph.PlayState(), FilmGraph::kRunning);
    EXPECT_FALSE(graph.AudioOnly());
    EXPECT_EQ(graph.NativeWidth(), 320);
    EXPECT_NEAR(graph.DurationSeconds(), 2.0, 0.3);
    ASSERT_TRUE(WaitFor([&] { return seen.completions > 0; }, 10000));
    std::lock_guard<std::mutex> g(seen.m);
    // The full film would give 50, so up to five may be missing.
    EXPECT_GE(seen.pictures, 45);  // 2 s at 25 pictures a second
    EXPECT_EQ(seen.width, 176);
    EXPECT_EQ(seen.height, 144);
    // A sample is two bytes, so 16000 samples are 32000 bytes, with a tenth allowed either way.
    EXPECT_NEAR(seen.pcm.size() / 2.0, 16000, 1600);  // 2 s at 8000 samples a second
    EXPECT_NEAR(DominantFrequency(seen.pcm), 440, 10);
    EXPECT_EQ(seen.completions, 1);

    Picture last;
    ASSERT_TRUE(graph.LastPicture(last));
    EXPECT_EQ(last.width, 176);
}

TEST_F(Film, StopRewindsAndShowsTheFirstPicturePaused) {
    Seen seen;
    FilmGraph graph(Collect(seen));
    std::string error;
    ASSERT_TRUE(graph.Open(film_, 0, 0, error)) << error;
    ASSERT_TRUE(seen.WaitUntil([&] { return graph.PositionSeconds() > 0.5; }));
    int atStop = 0;
    ASSERT_TRUE(graph.Stop());
    {
        // Counted after Stop has returned, so a picture delivered during the call is already
        // included.
        std::lock_guard<std::mutex> g(seen.m);
        atStop = seen.pictures;
    }
    EXPECT_EQ(graph.PlayState(), FilmGraph::kStopped);
    EXPECT_LT(graph.PositionSeconds(), 0.05);  // at once, not when the picture comes
    // The first picture comes again (it may come before the caller looks), then nothing more.
    int stopped = 0;
    // The count is noted under the same lock that sees the first picture return. A later count
    // equal to it shows that nothing followed.
    ASSERT_TRUE(seen.WaitUntil([&] {
        stopped = seen.pictures;
        return seen.firstAgain > 0;
    }));
    EXPECT_LT(graph.PositionSeconds(), 0.05);
    const uint64_t shown = graph.PicturesShown();
    // At 25 pictures a second, 300 ms would bring about seven more if the graph were still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(graph.PicturesShown(), shown);  // then it stays
    size_t sound = 0;
    {
        std::lock_guard<std::mutex> g(seen.m);
        EXPECT_EQ(seen.firstAgain, 1);
        EXPECT_EQ(seen.pictures, stopped);
        // At most one picture on its way at the stop, and the rewound one.
        EXPECT_LE(stopped, atStop + 2);
        sound = seen.pcm.size();
    }

    // Seeking while stopped shows the picture there and plays nothing.
    ASSERT_TRUE(graph.SeekTo(1.0));
    EXPECT_NEAR(graph.PositionSeconds(), 1.0, 0.05);
    // Asks for exactly one picture more than at the stop, the one at the new position.
    ASSERT_TRUE(seen.WaitUntil([&] { return seen.pictures == stopped + 1; }));
    EXPECT_NEAR(graph.PositionSeconds(), 1.0, 0.05);
    {
        std::lock_guard<std::mutex> g(seen.m);
        // The sound size is still the one taken before the seek.
        EXPECT_EQ(seen.pcm.size(), sound);
    }

    // Run again from there, then pause: nothing more is shown from the pause on.
    ASSERT_TRUE(graph.Run());
    // The seek left the position at 1.0, so passing 1.3 shows that the film runs on from there.
    ASSERT_TRUE(seen.WaitUntil([&] { return graph.PositionSeconds() > 1.3; }));
    ASSERT_TRUE(graph.Pause());
    const uint64_t paused = graph.PicturesShown();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(graph.PicturesShown(), paused);
    graph.Close();
    EXPECT_EQ(graph.PlayState(), FilmGraph::kClosed);
    // A closed graph refuses to run, where a stopped one accepted it above.
    EXPECT_FALSE(graph.Run());
}

TEST_F(Film, SoundOnlyFilmsPlayTheirSound) {
    Seen seen;
    FilmGraph graph(Collect(seen));
    std::string error;
    ASSERT_TRUE(graph.Open(wav_, 176, 144, error)) << error;
    EXPECT_TRUE(graph.AudioOnly());
    ASSERT_TRUE(WaitFor([&] { return seen.completions > 0; }, 20000));
    std::lock_guard<std::mutex> g(seen.m);
    // A window size was given to Open, yet no picture may come. One second of tone makes 8000
    // samples, or 16000 bytes.
    EXPECT_EQ(seen.pictures, 0);
    EXPECT_NEAR(seen.pcm.size() / 2.0, 8000, 800);
    EXPECT_NEAR(DominantFrequency(seen.pcm), 440, 10);
}

TEST_F(Film, RefusesWhatItCannotPlay) {
    // The graph gets no callbacks at all, as nothing should be delivered when opening fails.
    FilmGraph graph({});
    std::string error;
    EXPECT_FALSE(graph.Open(dir_->filePath("missing.mpg").toStdString(), 0, 0, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(graph.PlayState(), FilmGraph::kClosed);
}

// Every picture is shown live; a grab hands over one picture per request.
TEST(Camera, TestSourceShowsEveryPictureAndHandsOnePerRequest) {
    std::mutex m;
    std::vector<Picture> grabbed;
    std::atomic<int> shown{0};
    CameraGraph camera(
        [&](const Picture& p) {
            std::lock_guard<std::mutex> g(m);
            grabbed.push_back(p);
        },
        [&](const Picture& p) {
            // Only pictures of the requested size count, so waiting for five also checks the size
            // of the live picture.
            if (p.width == 176 && p.height == 144) ++shown;
        });
    std::string error;
    ASSERT_TRUE(camera.Open("lavfi:testsrc", 176, 144, error)) << error;
    EXPECT_EQ(camera.ConnectedWidth(), 176);
    ASSERT_TRUE(WaitFor([&] { return shown >= 5; }, 5000)) << "the live picture stands still";
    EXPECT_EQ(camera.PicturesGrabbed(), 0u);  // nothing grabbed without a request

    for (int i = 0; i < 2; ++i) {
        camera.RequestGrab();
        // One request is finished before the next is made, so the two grabs cannot merge into one.
        ASSERT_TRUE(WaitFor([&] { return !camera.GrabPending(); }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the picture moves
    }
    camera.Close();
    // Taken only after Close, so a grab callback still under way can get the mutex and finish.
    std::lock_guard<std::mutex> g(m);
    // Far more pictures were shown than the two grabbed, which ties each grab to a request.
    ASSERT_EQ(grabbed.size(), 2u);
    EXPECT_EQ(grabbed[0].width, 176);
    EXPECT_EQ(grabbed[0].height, 144);
    EXPECT_NE(grabbed[0].pixels, grabbed[1].pixels);
}

// One source has a prefix the graph does not accept, the other names a device that does not exist.
// Neither attempt may leave the camera open.
TEST(Camera, RefusesUnknownSources) {
    CameraGraph camera(nullptr);
    std::string error;
    EXPECT_FALSE(camera.Open("dshow:Webcam", 176, 144, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(camera.Open("v4l2:/dev/no-such-camera", 176, 144, error));
    EXPECT_FALSE(camera.IsOpen());
}

}  // namespace
