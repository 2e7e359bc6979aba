// What the converter writes plays in the client's film graph: pictures of the profile's size
// and the film's tone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "client/media/FilmGraph.h"
#include "converter/Conversion.h"
#include "converter/Profiles.h"
#include "tests/converter/FilmKit.h"
#include "tests/media/MediaTestKit.h"

using namespace filmkit;

namespace {

TEST(ClientPlaybackTest, ConvertedFilmsPlayWithPicturesAndTone) {
    TempDir dir;
    std::string film = dir / "film.mp4";
    ASSERT_TRUE(MakeFilm(film, 3));
    // Profile 11 has pictures and profile 3 is sound alone, so both outcomes of HasVideo are
    // played.
    for (int index : {11, 3}) {
        const ConvertProfile& p = ConvertProfiles()[size_t(index)];
        SCOPED_TRACE(p.name);
        std::string target = dir / ("film" + std::to_string(index) + ".asf");
        Conversion c;
        std::string why;
        ASSERT_TRUE(ConvertToEnd(c, film, target, index, why)) << why;

        // Declared before the graph and so destroyed after it: the callbacks hold references to
        // these, and a failed ASSERT leaves with the graph still there.
        std::mutex m;
        std::condition_variable cv;
        std::vector<uint8_t> pcm;
        bool complete = false;
        FilmGraph::Callbacks callbacks;
        callbacks.sound = [&](std::span<const uint8_t> bytes) {
            std::lock_guard<std::mutex> lock(m);
            pcm.insert(pcm.end(), bytes.begin(), bytes.end());
        };
        callbacks.complete = [&] {
            std::lock_guard<std::mutex> lock(m);
            complete = true;
            cv.notify_all();
        };
        FilmGraph graph(callbacks);
        std::string error;
        ASSERT_TRUE(graph.Open(target, 0, 0, error)) << error;
        EXPECT_EQ(graph.AudioOnly(), !p.HasVideo());
        EXPECT_EQ(graph.NativeWidth(), p.width);
        EXPECT_EQ(graph.NativeHeight(), p.height);
        EXPECT_NEAR(graph.DurationSeconds(), 3, 0.3);
        graph.Run();
        {
            std::unique_lock<std::mutex> lock(m);
            // The wait gives up m while it sleeps, so the callbacks can take it; the flag also
            // covers a film that completed before the wait began.
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return complete; }));
        }
        // 3 s at 25 fps are 75 pictures, so up to 15 may go unshown.
        if (p.HasVideo()) EXPECT_GE(graph.PicturesShown(), 60u);
        // Close runs before m is taken again, since a sound callback needs m to finish.
        graph.Close();
        std::lock_guard<std::mutex> lock(m);
        EXPECT_NEAR(DominantFrequency(pcm), 440, 10);
    }
}

}  // namespace
