/*
 * Checks the decisions behind playing a film while it is still downloading: when there is enough
 * to start, what the status line says, when to rewind, and how many bytes the player may read. The
 * functions take plain values and are compared by their results, so no player, file or network is
 * needed. Positions are pack numbers counted from 0, with -1 for no pack yet, and a pack holds
 * 1024 bytes.
 */
#include <gtest/gtest.h>

#include "client/media/DownloadPlayback.h"

namespace {

// Each row is one pass of the watch with the result expected from it. Speed comes from the packs
// gained since the last pass, divided by five: 2506 - 2006 = 500 gives 100. A missing or higher
// last count gives no speed, and the line then says connecting unless the player is ready.
TEST(DownloadPlayback, WatchPasses) {
    struct Case {
        const char* what;
        DownloadWatch in;
        bool ready;
        // No value means the pass leaves the status line as it is, which differs from setting an
        // empty text.
        std::optional<std::string> status;
        bool remember;
    } cases[] = {
        {"the whole file at hand", {.wholeFile = true, .prefixEnd = 9999, .received = 9999,
                                    .lastReceived = 0},
         true, std::nullopt, false},
        {"complete before 5013 packs", {.complete = true, .prefixEnd = 99, .received = 100,
                                        .lastReceived = 50},
         true, std::string(kTextDownloaded), false},
        {"complete while ready", {.complete = true, .ready = true, .prefixEnd = 9000,
                                 .lastReceived = std::nullopt},
         true, std::string(kTextDownloaded), false},
        {"nothing arrives", {.prefixEnd = 20, .received = 21, .lastReceived = 21},
         false, std::string(kTextConnecting), true},
        {"first pass has no speed", {.prefixEnd = 20, .received = 21, .lastReceived = std::nullopt}, false,
         std::string(kTextConnecting), true},
        {"arriving", {.prefixEnd = 2505, .received = 2506, .lastReceived = 2006}, false,
         BufferingText(49, 100), true},
        {"5012 packs are not enough", {.prefixEnd = 5011, .received = 5020, .lastReceived = 5010},
         false, BufferingText(99, 2), true},
        {"run reaches 5013 packs", {.prefixEnd = 5012, .received = 5013, .lastReceived = 4013},
         true, BufferingText(100, 200), true},
        {"counted from the buffer start", {.prefixEnd = 4253, .bufferStart = 3000,
                                           .received = 3010, .lastReceived = 3000},
         false, BufferingText(25, 2), true},
        {"ready and stalled leaves the line", {.ready = true, .prefixEnd = 6000,
                                               .received = 6001, .lastReceived = 6001},
         true, std::nullopt, true},
        {"a count that went down is no speed", {.prefixEnd = 20, .received = 10,
                                                .lastReceived = 30},
         false, std::string(kTextConnecting), true},
    };
    for (const Case& c : cases) {
        const DownloadWatchStep s = WatchDownload(c.in);
        EXPECT_EQ(s.ready, c.ready) << c.what;
        EXPECT_EQ(s.status, c.status) << c.what;
        EXPECT_EQ(s.remember, c.remember) << c.what;
    }
}

// The percentage is cut off, not rounded: 6000 - 5000 = 1000 packs is 19.95 of a hundred and gives
// 19. It is held between 0 and 100, so a run that lies behind the start gives 0.
TEST(DownloadPlayback, BufferPercentIsTheRunSinceTheStartInFiveThousandTwelfths) {
    EXPECT_EQ(BufferPercent(-1, 0), 0);  // nothing yet: not a wrapped-around full bar
    EXPECT_EQ(BufferPercent(100, 300), 0);
    EXPECT_EQ(BufferPercent(2507, 0), 50);
    EXPECT_EQ(BufferPercent(5011, 0), 99);
    EXPECT_EQ(BufferPercent(5012, 0), 100);
    EXPECT_EQ(BufferPercent(9000, 0), 100);
    EXPECT_EQ(BufferPercent(6000, 5000), 19);
    EXPECT_EQ(BufferingText(42, 120), "缓冲 42%     下载速度：120k/s");
}

TEST(DownloadPlayback, RewindOnlyAWaitingPlayerWithMoreThan1024PacksAhead) {
    struct Case {
        bool asked, receiving;
        int32_t prefix, start;
        // The player's state as a number: 1 and 2 count as waiting, 3 as playing.
        int player;
        bool due;
    } cases[] = {
        {true, true, 2100, 1000, 2, true},
        {true, true, 2100, 1000, 1, true},
        {true, true, 2024, 1000, 2, false},   // exactly 1024 ahead
        {true, true, 2100, 1000, 3, false},   // playing: leave it
        {false, true, 9000, 0, 2, false},     // not asked to play yet
        {true, false, 9000, 0, 2, false},     // the holder's file, or the download ended
        {true, true, 1000, 2100, 2, false},   // the run is behind the start
    };
    for (const Case& c : cases)
        EXPECT_EQ(RewindDue(c.asked, c.receiving, c.prefix, c.start, c.player), c.due)
            << c.asked << " " << c.receiving << " " << c.prefix << " " << c.start << " "
            << c.player;
    // The rewind goes back by ten and stops at zero, so 4 does not become -6.
    EXPECT_EQ(RewindPosition(5000), 4990);
    EXPECT_EQ(RewindPosition(4), 0);
}

// A run ending at pack n holds n + 1 packs, cut to the file's size: pack 4 would give 5120 bytes,
// but the file has only 5000.
TEST(DownloadPlayback, PlayerReadsTheUnbrokenRunOrEverythingOnceComplete) {
    EXPECT_EQ(PlayableBytes(-1, 5000), 0);
    EXPECT_EQ(PlayableBytes(1, 5000), 2048);
    EXPECT_EQ(PlayableBytes(4, 5000), 5000);  // the last pack is short
    EXPECT_EQ(PlayerAvailable(false, 1, 5000), 2048);
    // Once the download is complete the answer is -1 instead of a byte count, even though the run
    // passed in covers only 2048 bytes.
    EXPECT_EQ(PlayerAvailable(true, 1, 5000), -1);
}

}  // namespace
