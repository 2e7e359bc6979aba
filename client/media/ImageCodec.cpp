/*
 * Codes BGR pictures to JPEG and back through TurboJPEG. Each direction creates its handle on
 * first use and keeps it until the codec is destroyed. Encoding writes into a buffer the codec
 * owns and hands out a view of it, while decoding checks the header first and then fills the
 * caller's picture. The direction used last is remembered, so that the error text comes from the
 * right handle.
 */
#include "client/media/ImageCodec.h"

#include <turbojpeg.h>

#include <cstring>

void Picture::Resize(int w, int h) {
    width = w;
    height = h;
    // A width of 101 needs 303 bytes a row and gets a stride of 304.
    stride = StrideFor(w);
    pixels.resize(static_cast<size_t>(stride) * static_cast<size_t>(h));
}

ImageCodec::ImageCodec() = default;

ImageCodec::~ImageCodec() {
    if (compressor_) tjDestroy(compressor_);
    if (decompressor_) tjDestroy(decompressor_);
}

int ImageCodec::Encode(const uint8_t* pixels, int width, int height, int pitch, int channels,
                       int quality, std::span<const uint8_t>& jpeg) {
    jpeg = {};
    lastWasCompress_ = true;
    if (!pixels || width <= 0 || height <= 0 || channels != 3) return -1;
    if (pitch == 0) pitch = width * 3;
    // Rows closer together than their own length would overlap; this also refuses a negative
    // pitch.
    if (pitch < width * 3) return -1;
    if (!compressor_ && !(compressor_ = tjInitCompress())) return -1;

    // The worst case for these settings, so the library never has to reallocate our buffer.
    unsigned long bound = tjBufSize(width, height, TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) return -1;
    if (jpegBuffer_.size() < bound) jpegBuffer_.resize(bound);
    unsigned char* out = jpegBuffer_.data();
    // Passed in as the buffer's capacity, replaced by the JPEG's length. The buffer only grows, so
    // its own size says nothing about the current picture.
    unsigned long size = jpegBuffer_.size();
    int rc = tjCompress2(compressor_, pixels, width, pitch, height, TJPF_BGR, &out, &size,
                         TJSAMP_420, quality, TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC);
    if (rc != 0 || out != jpegBuffer_.data()) return -1;
    jpeg = std::span<const uint8_t>(jpegBuffer_.data(), size);
    return 0;
}

int ImageCodec::ReadHeader(std::span<const uint8_t> jpeg, int& width, int& height, int& channels) {
    lastWasCompress_ = false;
    if (jpeg.empty()) return -1;
    if (!decompressor_ && !(decompressor_ = tjInitDecompress())) return -1;
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(decompressor_, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                            &width, &height, &subsamp, &colorspace) != 0)
        return -1;
    // The header is outside input: refuse sizes no video window uses before allocating for them.
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return -1;
    channels = 3;  // always decoded to BGR
    return 0;
}

int ImageCodec::Decode(std::span<const uint8_t> jpeg, Picture& out) {
    int width = 0, height = 0, channels = 0;
    // Besides checking the size, this creates the decompressor used below. A refused header leaves
    // `out` untouched; a failure after Resize does not.
    if (ReadHeader(jpeg, width, height, channels) != 0) return -1;
    out.Resize(width, height);
    if (tjDecompress2(decompressor_, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                      out.pixels.data(), width, out.stride, height, TJPF_BGR, TJFLAG_BOTTOMUP) != 0)
        return -1;
    return 0;
}

const char* ImageCodec::LastError() const {
    void* h = lastWasCompress_ ? compressor_ : decompressor_;
    // The handle is null when nothing has run yet, when creating it failed, or when the input was
    // refused before that.
    return h ? tjGetErrorStr2(h) : "no handle";
}

ImageCodec& ThreadImageCodec() {
    thread_local ImageCodec codec;
    return codec;
}
