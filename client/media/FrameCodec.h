#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/media/ImageCodec.h"

// A compressed video frame: a JPEG picture compressed once more with zlib into at most
// kMaxFrameBytes. The entry of a room's send list and of a friend's camera queue.
inline constexpr size_t kMaxFrameBytes = 40000;

struct CompressedFrame {
    std::vector<uint8_t> data;  // the zlib data, at most kMaxFrameBytes
    uint32_t frameId = 0;
};

// The frame codec's state, kept from frame to frame: the JPEG handles and buffer, one deflate and
// one inflate stream (reset, not rebuilt, for every frame) and the 40,000-byte inflate buffer.
// Used by one thread at a time; ThreadFrameCodec gives each thread its own.
class FrameCodec {
public:
    FrameCodec();
    ~FrameCodec();
    FrameCodec(const FrameCodec&) = delete;
    FrameCodec& operator=(const FrameCodec&) = delete;

    // JPEG (quality 50, 2x2 chroma, BGR, bottom-up) then zlib (default level, the same bytes as
    // zlib's compress) into at most kMaxFrameBytes. `pitch` is the distance between rows
    // (0: width * 3). False, `out.data` empty, when the picture cannot be coded or does not fit
    // the bound: such a frame is dropped, never sent. `out.frameId` is left to the caller.
    bool Encode(const uint8_t* pixels, int width, int height, int pitch, CompressedFrame& out);
    // zlib into kMaxFrameBytes, then JPEG, into `out` (BGR, bottom-up, rows padded to 4 bytes).
    // False, `out` unspecified, when either step fails: nothing is drawn.
    bool Decode(std::span<const uint8_t> frame, Picture& out);

    ImageCodec& Image() { return image_; }

private:
    struct Streams;
    ImageCodec image_;
    std::unique_ptr<Streams> z_;
    std::vector<uint8_t> inflated_;
};

// This thread's frame codec, created on first use.
FrameCodec& ThreadFrameCodec();

bool EncodeFrame(FrameCodec& codec, const uint8_t* pixels, int width, int height, int pitch,
                 CompressedFrame& out);
// With this thread's codec.
bool EncodeFrame(const uint8_t* pixels, int width, int height, int pitch, CompressedFrame& out);
bool DecodeFrame(FrameCodec& codec, std::span<const uint8_t> frame, Picture& out);
bool DecodeFrame(std::span<const uint8_t> frame, Picture& out);
