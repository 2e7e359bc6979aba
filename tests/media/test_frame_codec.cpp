#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "client/media/FrameCodec.h"
#include "tests/media/MediaTestKit.h"

namespace {

struct Size {
    int width, height;
};

class FrameCodecRoundTrip : public ::testing::TestWithParam<Size> {};

TEST_P(FrameCodecRoundTrip, DecodesWhatWasEncodedAboveThirtyDecibels) {
    auto [w, h] = GetParam();
    auto source = TestPicture(w, h);
    CompressedFrame frame;
    ASSERT_TRUE(EncodeFrame(source.data(), w, h, 0, frame));
    EXPECT_GT(frame.data.size(), 0u);
    EXPECT_LE(frame.data.size(), kMaxFrameBytes);

    Picture out;
    ASSERT_TRUE(DecodeFrame(frame.data, out));
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.stride % 4, 0);
    EXPECT_EQ(out.pixels.size(), static_cast<size_t>(out.stride) * h);
    EXPECT_GT(Psnr(source, out), 30.0);
}

// 176x144 and 320x240 are the nominal sizes; 175x143 has odd sizes and padded decoded rows.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameCodecRoundTrip,
                         ::testing::Values(Size{176, 144}, Size{320, 240}, Size{175, 143}));

TEST(FrameCodec, KeepsRowOrderAndByteOrder) {
    // Bottom row (first in memory) pure blue, the rest pure red: the first decoded row must be
    // blue again, so neither the rows nor the B and R bytes were swapped.
    const int w = 64, h = 64;
    std::vector<uint8_t> px(w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(y * w + x) * 3];
            p[0] = y < 16 ? 255 : 0;
            p[2] = y < 16 ? 0 : 255;
        }
    CompressedFrame frame;
    ASSERT_TRUE(EncodeFrame(px.data(), w, h, 0, frame));
    Picture out;
    ASSERT_TRUE(DecodeFrame(frame.data, out));
    const uint8_t* bottom = &out.pixels[4 * out.stride + 30];
    const uint8_t* top = &out.pixels[60 * out.stride + 30];
    EXPECT_GT(bottom[0], 200);
    EXPECT_LT(bottom[2], 60);
    EXPECT_GT(top[2], 200);
    EXPECT_LT(top[0], 60);
}

TEST(FrameCodec, PaddedSourceRowsGiveTheSameFrameAsPackedRows) {
    const int w = 175, h = 50, pitch = (w * 3 + 3) & ~3;
    auto packed = TestPicture(w, h);
    std::vector<uint8_t> padded(static_cast<size_t>(pitch) * h, 0xAB);
    for (int y = 0; y < h; ++y)
        std::copy_n(&packed[y * w * 3], w * 3, &padded[static_cast<size_t>(y) * pitch]);
    CompressedFrame a, b;
    ASSERT_TRUE(EncodeFrame(packed.data(), w, h, 0, a));
    ASSERT_TRUE(EncodeFrame(padded.data(), w, h, pitch, b));
    EXPECT_EQ(a.data, b.data);
}

TEST(FrameCodec, ReusedStreamsGiveZlibsCompressBytesFrameAfterFrame) {
    FrameCodec codec;
    auto big = TestPicture(320, 240), small = TestPicture(176, 144, 5);
    CompressedFrame first, other, again;
    ASSERT_TRUE(codec.Encode(big.data(), 320, 240, 0, first));
    ASSERT_TRUE(codec.Encode(small.data(), 176, 144, 0, other));
    ASSERT_TRUE(codec.Encode(big.data(), 320, 240, 0, again));
    EXPECT_EQ(first.data, again.data);

    // The same bytes a one-shot compress() of the JPEG gives, as every receiver expects.
    std::span<const uint8_t> jpeg;
    ImageCodec image;
    ASSERT_EQ(image.Encode(big.data(), 320, 240, 0, 3, 50, jpeg), 0);
    std::vector<uint8_t> z(kMaxFrameBytes);
    uLongf zlen = z.size();
    ASSERT_EQ(compress(z.data(), &zlen, jpeg.data(), jpeg.size()), Z_OK);
    z.resize(zlen);
    EXPECT_EQ(first.data, z);

    Picture a, b;
    ASSERT_TRUE(codec.Decode(other.data, a));
    ASSERT_TRUE(codec.Decode(first.data, b));
    EXPECT_EQ(a.width, 176);
    EXPECT_EQ(b.width, 320);
    EXPECT_GT(Psnr(small, a), 30.0);
}

TEST(FrameCodec, DropsAFrameThatDoesNotFitTheBound) {
    // Noise does not compress: its JPEG alone is far above 40,000 bytes at this size.
    const int w = 640, h = 480;
    std::vector<uint8_t> noise(w * h * 3);
    std::mt19937 rng(7);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    CompressedFrame frame;
    EXPECT_FALSE(EncodeFrame(noise.data(), w, h, 0, frame));
    EXPECT_TRUE(frame.data.empty());

    // The same codec still serves the next, ordinary frame.
    auto ok = TestPicture(176, 144);
    EXPECT_TRUE(EncodeFrame(ok.data(), 176, 144, 0, frame));
}

TEST(FrameCodec, RefusesBadInput) {
    CompressedFrame frame;
    EXPECT_FALSE(EncodeFrame(nullptr, 176, 144, 0, frame));
    std::vector<uint8_t> px(10 * 10 * 3);
    EXPECT_FALSE(EncodeFrame(px.data(), 0, 10, 0, frame));
    EXPECT_FALSE(EncodeFrame(px.data(), 10, 10, 20, frame));  // pitch shorter than a row

    Picture out;
    EXPECT_FALSE(DecodeFrame({}, out));
    std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(DecodeFrame(junk, out));

    // A frame cut short fails in zlib.
    auto source = TestPicture(32, 32);
    ASSERT_TRUE(EncodeFrame(source.data(), 32, 32, 0, frame));
    std::vector<uint8_t> cut(frame.data.begin(), frame.data.begin() + frame.data.size() / 2);
    EXPECT_FALSE(DecodeFrame(cut, out));

    // Valid zlib around something that is not a JPEG.
    const char text[] = "not a picture at all";
    std::vector<uint8_t> z(100);
    uLongf zlen = z.size();
    ASSERT_EQ(compress(z.data(), &zlen, reinterpret_cast<const Bytef*>(text), sizeof text), Z_OK);
    z.resize(zlen);
    EXPECT_FALSE(DecodeFrame(z, out));
}

TEST(FrameCodec, RefusesPicturesLargerThanAnyVideoWindow) {
    // A small frame may declare a huge picture; the decoder must not allocate for it.
    const int w = ImageCodec::kMaxDimension + 8, h = 16;
    auto wide = TestPicture(w, h);
    CompressedFrame frame;
    ASSERT_TRUE(EncodeFrame(wide.data(), w, h, 0, frame));
    Picture out;
    EXPECT_FALSE(DecodeFrame(frame.data, out));
}

}  // namespace
