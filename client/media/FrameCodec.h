#pragma once

#include <cstddef>
#include <cstdint>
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

// JPEG (quality 50, 2x2 chroma, BGR, bottom-up) then zlib (default level) into at most
// kMaxFrameBytes. `pitch` is the distance between rows (0: width * 3). Returns false, leaving
// `out.data` empty, when the picture cannot be coded or does not fit the bound: such a frame is
// dropped, never sent. `out.frameId` is left to the caller.
bool EncodeFrame(ImageCodec& codec, const uint8_t* pixels, int width, int height, int pitch,
                 CompressedFrame& out);
// The same with this thread's codec.
bool EncodeFrame(const uint8_t* pixels, int width, int height, int pitch, CompressedFrame& out);

// zlib into a buffer of kMaxFrameBytes, then JPEG, into `out` (BGR, bottom-up, rows padded to
// 4 bytes). False, `out` unspecified, when either step fails: nothing is drawn.
bool DecodeFrame(ImageCodec& codec, std::span<const uint8_t> frame, Picture& out);
bool DecodeFrame(std::span<const uint8_t> frame, Picture& out);
