/*
 * Feeds numbered pieces of video frames to VideoAssembler and checks which frames come out, in
 * what order, and which pieces are turned away. Most tests use small made-up pieces and take the
 * drawable frames at chosen moments, since the outcome depends on what is waiting at that point.
 * The last test runs the whole path instead: encode pictures, cut them into packets, shuffle,
 * parse, assemble and decode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "client/media/FrameCodec.h"
#include "client/media/VideoAssembler.h"
#include "client/media/VideoPackets.h"
#include "tests/media/MediaTestKit.h"

namespace {

using Add = VideoAssembler::AddResult;

// The fill byte is frame * 16 + index, cut to 8 bits, so pieces can be told apart: frame 1 gives
// 17 for piece 1 and 18 for piece 2.
std::vector<uint8_t> Piece(uint32_t frame, int index, size_t n = 8) {
    return std::vector<uint8_t>(n, static_cast<uint8_t>(frame * 16 + index));
}

// Adds every piece of a frame of `count` pieces.
void AddFrame(VideoAssembler& a, uint32_t id, int count = 1) {
    for (int i = 1; i <= count; ++i) ASSERT_EQ(a.AddPiece(id, i, count, Piece(id, i)), Add::Stored);
}

std::vector<uint32_t> Ids(const std::vector<VideoAssembler::Frame>& frames) {
    std::vector<uint32_t> ids;
    for (const auto& f : frames) ids.push_back(f.id);
    return ids;
}

// Taking an outgoing frame number also raises LastFrameId, so this places the assembler in
// mid-stream. It never moves the number back.
void SetLast(VideoAssembler& a, uint32_t last) {
    while (a.LastFrameId() < last) a.NextOutgoingFrameId();
}

TEST(VideoAssembler, PiecesJoinInIndexOrderWhateverTheArrivalOrder) {
    VideoAssembler a;
    EXPECT_EQ(a.AddPiece(1, 2, 2, Piece(1, 2, 5)), Add::Stored);
    EXPECT_TRUE(a.TakeDrawable().empty());  // not complete yet
    EXPECT_EQ(a.AddPiece(1, 1, 2, Piece(1, 1, 1024)), Add::Stored);
    auto frames = a.TakeDrawable();
    ASSERT_EQ(frames.size(), 1u);
    auto expected = Piece(1, 1, 1024);
    auto second = Piece(1, 2, 5);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(frames[0].data, expected);
    EXPECT_EQ(a.LastFrameId(), 1u);
}

TEST(VideoAssembler, DrawsInOrderAndCatchesUpWhenFiveWait) {
    VideoAssembler a;
    SetLast(a, 4);
    AddFrame(a, 5);
    AddFrame(a, 6, 2);
    AddFrame(a, 8);
    // Frame 8 is complete but stays behind, because 7 has not come. Having 5 and 6 ready does not
    // release what lies beyond the gap.
    EXPECT_EQ(Ids(a.TakeDrawable()), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(a.LastFrameId(), 6u);
    // 8 waits for 7, which never comes ...
    AddFrame(a, 9);
    AddFrame(a, 10);
    EXPECT_TRUE(a.TakeDrawable().empty());
    AddFrame(a, 11);
    EXPECT_TRUE(a.TakeDrawable().empty());
    EXPECT_EQ(a.PendingFrames(), 4u);
    // ... until the fifth frame waits: all drawn at once, in order.
    AddFrame(a, 12, 3);
    EXPECT_EQ(Ids(a.TakeDrawable()), (std::vector<uint32_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(a.LastFrameId(), 12u);
    EXPECT_EQ(a.PendingFrames(), 0u);
    EXPECT_EQ(a.AddPiece(7, 1, 1, Piece(7, 1)), Add::Late);
}

TEST(VideoAssembler, CatchUpGivesUpIncompleteFramesAndTheirLatePieces) {
    VideoAssembler a;
    SetLast(a, 1);
    AddFrame(a, 3);
    ASSERT_EQ(a.AddPiece(4, 1, 2, Piece(4, 1)), Add::Stored);  // 4 lacks a piece
    AddFrame(a, 5);
    AddFrame(a, 6);
    AddFrame(a, 7);
    // The incomplete frame 4 counts towards the five that end the wait, although only four can be
    // drawn. Catching up discards it and moves on to 7.
    EXPECT_EQ(Ids(a.TakeDrawable()), (std::vector<uint32_t>{3, 5, 6, 7}));
    // Only frame 4 is counted. Frame 2 never sent a piece, so the assembler has nothing of it to
    // drop.
    EXPECT_EQ(a.GetCounters().framesDropped, 1u);
    EXPECT_EQ(a.AddPiece(4, 2, 2, Piece(4, 2)), Add::Late);
}

TEST(VideoAssembler, AFrameStillArrivingWaitsBehindTheOneDrawn) {
    VideoAssembler a;
    SetLast(a, 4);
    AddFrame(a, 5);
    ASSERT_EQ(a.AddPiece(6, 1, 2, Piece(6, 1)), Add::Stored);
    // Drawing 5 must not discard the half-received 6. Fewer than five frames wait, so 6 keeps its
    // piece and is drawn once the second one arrives.
    EXPECT_EQ(Ids(a.TakeDrawable()), (std::vector<uint32_t>{5}));
    ASSERT_EQ(a.AddPiece(6, 2, 2, Piece(6, 2)), Add::Stored);
    EXPECT_EQ(Ids(a.TakeDrawable()), (std::vector<uint32_t>{6}));
}

TEST(VideoAssembler, DuplicatesNeitherCompleteAFrameNorReplaceAPiece) {
    VideoAssembler a;
    ASSERT_EQ(a.AddPiece(1, 1, 2, Piece(1, 1)), Add::Stored);
    EXPECT_EQ(a.AddPiece(1, 1, 2, Piece(9, 9)), Add::Duplicate);
    EXPECT_TRUE(a.TakeDrawable().empty());
    ASSERT_EQ(a.AddPiece(1, 2, 2, Piece(1, 2)), Add::Stored);
    auto frames = a.TakeDrawable();
    ASSERT_EQ(frames.size(), 1u);
    // The rejected copy was filled with 153 and the first with 17, so this shows which one was
    // kept.
    EXPECT_EQ(frames[0].data[0], Piece(1, 1)[0]);
    EXPECT_EQ(a.AddPiece(1, 2, 2, Piece(1, 2)), Add::Late);
    // The repeat sent after drawing was answered with Late and does not raise this count.
    EXPECT_EQ(a.GetCounters().piecesDuplicate, 1u);
}

TEST(VideoAssembler, AfterAResetOnlyFrameOneStartsAtOnce) {
    VideoAssembler a;
    AddFrame(a, 1);
    EXPECT_EQ(Ids(a.TakeDrawable()), (std::vector<uint32_t>{1}));

    // Joining a running broadcast: nothing until five frames wait.
    a.Clear();
    // With the last number back at 0 only frame 1 is next in line. Frames 40 to 43 therefore wait,
    // 44 makes five, and after that 45 simply follows 44.
    EXPECT_EQ(a.LastFrameId(), 0u);
    for (uint32_t id = 40; id < 44; ++id) AddFrame(a, id);
    EXPECT_TRUE(a.TakeDrawable().empty());
    AddFrame(a, 44);
    EXPECT_EQ(Ids(a.TakeDrawable()), (std::vector<uint32_t>{40, 41, 42, 43, 44}));
    AddFrame(a, 45);
    EXPECT_EQ(Ids(a.TakeDrawable()), (std::vector<uint32_t>{45}));
}

TEST(VideoAssembler, FramesCutIntoPacketsAndShuffledDecodeToTheSentPicture) {
    const int w = 320, h = 240;
    VideoAssembler sender, receiver;
    std::vector<VideoPacket> packets;
    std::vector<std::vector<uint8_t>> sent;
    for (int f = 0; f < 3; ++f) {
        auto px = TestPicture(w, h, f * 9);
        CompressedFrame frame;
        ASSERT_TRUE(EncodeFrame(px.data(), w, h, 0, frame));
        ASSERT_TRUE(IsSendableFrame(frame.data.size()));
        // The sender is used only as a source of frame numbers, here 1, 2 and 3, which a new
        // receiver can draw without waiting for five.
        frame.frameId = sender.NextOutgoingFrameId();
        int n = PieceCount(frame.data.size());
        ASSERT_GT(n, 1);
        for (int i = 1; i <= n; ++i) {
            VideoPacket p{};
            FillVideoPiece(p, kCinemaVideoCode, frame.frameId, n, i, FramePiece(frame.data, i));
            packets.push_back(p);
            if (i == 1) packets.push_back(p);  // a duplicate on the way
        }
        sent.push_back(frame.data);
    }
    // The fixed seed repeats the same order on each run with a given standard library.
    std::shuffle(packets.begin(), packets.end(), std::mt19937(3));
    for (const auto& p : packets) {
        auto piece = ParseVideoPacket(p);
        ASSERT_TRUE(piece);
        // The result is ignored on purpose: the first piece of each frame was sent twice, so some
        // calls report a duplicate.
        receiver.AddPiece(piece->frameId, piece->index, piece->count, piece->payload);
    }
    auto frames = receiver.TakeDrawable();
    ASSERT_EQ(Ids(frames), (std::vector<uint32_t>{1, 2, 3}));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].data, sent[i]);
        Picture out;
        ASSERT_TRUE(DecodeFrame(frames[i].data, out));
        // The assembled bytes must match exactly, but the decoded picture is compared with the
        // source by PSNR, which leaves room for compression loss.
        EXPECT_GT(Psnr(TestPicture(w, h, static_cast<int>(i) * 9), out), 30.0);
    }
}

}  // namespace
