#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A decoded picture as the video window draws it: 24-bit BGR, rows bottom-up (the first row in
// memory is the bottom of the picture), each row padded to a multiple of 4 bytes.
struct Picture {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row, ((width * 3 + 3) & ~3)
    std::vector<uint8_t> pixels;

    static int StrideFor(int width) { return (width * 3 + 3) & ~3; }
    // Sizes the buffer for width x height (keeps its capacity for the next frame).
    void Resize(int w, int h);
};

// JPEG coding of video frames: quality 50, 2x2 chroma subsampling, BGR byte order, bottom-up rows.
// Holds one compressor and one decompressor and the JPEG output buffer, reused call after call;
// an object is used by one thread at a time (ThreadImageCodec gives each thread its own).
class ImageCodec {
public:
    static constexpr int kDefaultQuality = 50;
    // Largest width or height Decode accepts.
    static constexpr int kMaxDimension = 2048;

    ImageCodec();
    ~ImageCodec();
    ImageCodec(const ImageCodec&) = delete;
    ImageCodec& operator=(const ImageCodec&) = delete;

    // Encodes width x height BGR pixels, rows bottom-up, `pitch` bytes apart (0: width * 3).
    // Returns 0 and sets `jpeg` to a view of the codec's buffer, valid until the next Encode;
    // non-zero on failure. Only 3 channels are supported.
    int Encode(const uint8_t* pixels, int width, int height, int pitch, int channels, int quality,
               std::span<const uint8_t>& jpeg);

    // Reads a JPEG's size and channel count (3) without decoding it. Returns 0 on success.
    int ReadHeader(std::span<const uint8_t> jpeg, int& width, int& height, int& channels);

    // Decodes into `out` (BGR, bottom-up, padded rows), reusing its buffer. Returns 0 on success.
    int Decode(std::span<const uint8_t> jpeg, Picture& out);

    // The library's text for the last failure on this object's handles.
    const char* LastError() const;

private:
    void* compressor_ = nullptr;
    void* decompressor_ = nullptr;
    bool lastWasCompress_ = true;
    std::vector<uint8_t> jpegBuffer_;
};

// This thread's codec, created on first use.
ImageCodec& ThreadImageCodec();
