#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

// G.729 Annex A speech coding of the sound blocks: 960 bytes of 8 kHz mono 16-bit PCM (six
// frames of 80 samples) become 60 bytes (six frames of 10 bytes) and back. The codec keeps
// state from block to block, so one object serves one stream in each direction; the encoder
// and the decoder each have their own lock.
class SpeechCodec {
public:
    static constexpr size_t kBlockBytes = 960;
    static constexpr size_t kFrameSamples = 80;
    static constexpr size_t kFramesPerBlock = 6;
    static constexpr size_t kFrameBytes = 10;
    static constexpr size_t kEncodedBytes = kFramesPerBlock * kFrameBytes;  // 60

    SpeechCodec();
    ~SpeechCodec();
    SpeechCodec(const SpeechCodec&) = delete;
    SpeechCodec& operator=(const SpeechCodec&) = delete;

    // The program's codec, set up on first use.
    static SpeechCodec& Instance();

    // 960 PCM bytes (little-endian samples) into `out` (at least 60 bytes). Returns the number of
    // bytes written (60), 0 for any other input length or a short `out`.
    size_t Encode(std::span<const uint8_t> pcm, std::span<uint8_t> out);
    // 60 bytes into `out` (at least 960 bytes). Returns 960, or 0 for any other input length.
    size_t Decode(std::span<const uint8_t> encoded, std::span<uint8_t> out);

    bool Ready() const { return encoder_ && decoder_; }

private:
    std::mutex encodeLock_;
    std::mutex decodeLock_;
    bcg729EncoderChannelContextStruct_struct* encoder_ = nullptr;
    bcg729DecoderChannelContextStruct_struct* decoder_ = nullptr;
};
