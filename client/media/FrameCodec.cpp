/*
 * Turns BGR pictures into zlib-wrapped JPEGs of bounded size and back. Encoding takes a view of
 * the image codec's JPEG buffer and deflates it; decoding inflates into a buffer of the codec's
 * own and hands that to the image codec. The zlib streams and both buffers carry over from call to
 * call, so calls on one codec must not overlap. The free functions use either the codec they are
 * given or the calling thread's.
 */
#include "client/media/FrameCodec.h"

#include <zlib.h>

struct FrameCodec::Streams {
    // Zeroed, so that zlib finds null allocator fields at init and uses its own allocator.
    z_stream deflate{};
    z_stream inflate{};
    bool deflateReady = false;
    bool inflateReady = false;

    ~Streams() {
        if (deflateReady) deflateEnd(&deflate);
        if (inflateReady) inflateEnd(&inflate);
    }
};

FrameCodec::FrameCodec() : z_(std::make_unique<Streams>()), inflated_(kMaxFrameBytes) {}

// Defined here because unique_ptr needs the complete Streams type to delete it.
FrameCodec::~FrameCodec() = default;

bool FrameCodec::Encode(const uint8_t* pixels, int width, int height, int pitch,
                        CompressedFrame& out) {
    out.data.clear();
    std::span<const uint8_t> jpeg;
    if (image_.Encode(pixels, width, height, pitch, 3, ImageCodec::kDefaultQuality, jpeg) != 0)
        return false;

    // Setting up deflate costs more than compressing a small frame: build it once, reset it.
    z_stream& z = z_->deflate;
    if (!z_->deflateReady) {
        if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
        z_->deflateReady = true;
    } else if (deflateReset(&z) != Z_OK) {
        return false;
    }
    out.data.resize(kMaxFrameBytes);
    z.next_in = const_cast<Bytef*>(jpeg.data());
    z.avail_in = static_cast<uInt>(jpeg.size());
    z.next_out = out.data.data();
    z.avail_out = static_cast<uInt>(kMaxFrameBytes);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {  // did not fit the bound
        out.data.clear();
        return false;
    }
    // total_out counts from the last reset: a 12,000-byte result cuts the 40,000-byte buffer down
    // to 12,000.
    out.data.resize(z.total_out);
    return true;
}

bool FrameCodec::Decode(std::span<const uint8_t> frame, Picture& out) {
    if (frame.empty()) return false;
    z_stream& z = z_->inflate;
    if (!z_->inflateReady) {
        if (inflateInit(&z) != Z_OK) return false;
        z_->inflateReady = true;
    } else if (inflateReset(&z) != Z_OK) {
        return false;
    }
    z.next_in = const_cast<Bytef*>(frame.data());
    z.avail_in = static_cast<uInt>(frame.size());
    z.next_out = inflated_.data();
    // The fixed buffer caps the output: data that inflates past 40,000 bytes never reaches
    // Z_STREAM_END and is refused.
    z.avail_out = static_cast<uInt>(inflated_.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) return false;
    return image_.Decode(std::span<const uint8_t>(inflated_.data(), z.total_out), out) == 0;
}

FrameCodec& ThreadFrameCodec() {
    thread_local FrameCodec codec;
    return codec;
}

bool EncodeFrame(FrameCodec& codec, const uint8_t* pixels, int width, int height, int pitch,
                 CompressedFrame& out) {
    return codec.Encode(pixels, width, height, pitch, out);
}

bool EncodeFrame(const uint8_t* pixels, int width, int height, int pitch, CompressedFrame& out) {
    return ThreadFrameCodec().Encode(pixels, width, height, pitch, out);
}

bool DecodeFrame(FrameCodec& codec, std::span<const uint8_t> frame, Picture& out) {
    return codec.Decode(frame, out);
}

bool DecodeFrame(std::span<const uint8_t> frame, Picture& out) {
    return ThreadFrameCodec().Decode(frame, out);
}
