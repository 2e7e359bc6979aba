#include "client/media/FrameCodec.h"

#include <zlib.h>

namespace {

// The inflate buffer of this thread: every frame decompresses into the same 40,000 bytes.
std::vector<uint8_t>& InflateBuffer() {
    thread_local std::vector<uint8_t> buffer(kMaxFrameBytes);
    return buffer;
}

}  // namespace

bool EncodeFrame(ImageCodec& codec, const uint8_t* pixels, int width, int height, int pitch,
                 CompressedFrame& out) {
    out.data.clear();
    std::span<const uint8_t> jpeg;
    if (codec.Encode(pixels, width, height, pitch, 3, ImageCodec::kDefaultQuality, jpeg) != 0)
        return false;
    out.data.resize(kMaxFrameBytes);
    uLongf length = kMaxFrameBytes;
    if (compress(out.data.data(), &length, jpeg.data(), static_cast<uLong>(jpeg.size())) !=
        Z_OK) {
        out.data.clear();
        return false;
    }
    out.data.resize(length);
    return true;
}

bool EncodeFrame(const uint8_t* pixels, int width, int height, int pitch, CompressedFrame& out) {
    return EncodeFrame(ThreadImageCodec(), pixels, width, height, pitch, out);
}

bool DecodeFrame(ImageCodec& codec, std::span<const uint8_t> frame, Picture& out) {
    if (frame.empty()) return false;
    std::vector<uint8_t>& jpeg = InflateBuffer();
    uLongf length = static_cast<uLongf>(jpeg.size());
    if (uncompress(jpeg.data(), &length, frame.data(), static_cast<uLong>(frame.size())) != Z_OK)
        return false;
    return codec.Decode(std::span<const uint8_t>(jpeg.data(), length), out) == 0;
}

bool DecodeFrame(std::span<const uint8_t> frame, Picture& out) {
    return DecodeFrame(ThreadImageCodec(), frame, out);
}
