// libFuzzer target: the video frames peers send. The first byte picks the layer: even, a whole
// frame (zlib, then JPEG) through FrameCodec::Decode; odd, a JPEG picture straight into
// ImageCodec's header reader and decoder. The codec is kept from input to input, as a receiving
// thread keeps its own.
#include <cstdlib>

#include "client/media/FrameCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FrameCodec codec;
    if (size == 0) return 0;
    std::span<const uint8_t> bytes(data + 1, size - 1);
    Picture picture;
    bool decoded = false;
    if (data[0] % 2 == 0) {
        decoded = codec.Decode(bytes, picture);
    } else {
        int w = 0, h = 0, channels = 0;
        codec.Image().ReadHeader(bytes, w, h, channels);
        decoded = codec.Image().Decode(bytes, picture) == 0;
    }
    if (decoded) {
        // A decoded picture fills its buffer exactly and stays inside the bound.
        if (picture.width <= 0 || picture.height <= 0 ||
            picture.width > ImageCodec::kMaxDimension || picture.height > ImageCodec::kMaxDimension ||
            picture.stride != Picture::StrideFor(picture.width) ||
            picture.pixels.size() < static_cast<size_t>(picture.stride) * picture.height)
            std::abort();
    }
    return 0;
}
