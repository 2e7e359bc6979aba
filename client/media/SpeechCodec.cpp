/*
 * Turns PCM blocks into G.729 and back through bcg729 channels that live as long as the object.
 * Each direction cuts the block into frames and converts samples between little-endian bytes and
 * integers, under its own lock, so encoding and decoding may run at once.
 */
#include "client/media/SpeechCodec.h"

#include <cstring>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

SpeechCodec::SpeechCodec()
    : encoder_(initBcg729EncoderChannel(0)),  // no VAD: every frame is 10 bytes
      decoder_(initBcg729DecoderChannel()) {}

SpeechCodec::~SpeechCodec() {
    if (encoder_) closeBcg729EncoderChannel(encoder_);
    if (decoder_) closeBcg729DecoderChannel(decoder_);
}

SpeechCodec& SpeechCodec::Instance() {
    static SpeechCodec codec;
    return codec;
}

size_t SpeechCodec::Encode(std::span<const uint8_t> pcm, std::span<uint8_t> out) {
    if (pcm.size() != kBlockBytes || out.size() < kEncodedBytes || !encoder_) return 0;
    // Held for the whole block: frames of two blocks interleaved would mix up the encoder's
    // running state.
    std::lock_guard<std::mutex> g(encodeLock_);
    int16_t samples[kFrameSamples];
    for (size_t f = 0; f < kFramesPerBlock; ++f) {
        // Two bytes a sample: frame 2 starts at byte 2 * 80 * 2 = 320.
        const uint8_t* in = pcm.data() + f * kFrameSamples * 2;
        for (size_t i = 0; i < kFrameSamples; ++i)
            samples[i] = static_cast<int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        uint8_t length = 0;
        bcg729Encoder(encoder_, samples, out.data() + f * kFrameBytes, &length);
        if (length != kFrameBytes) return 0;
    }
    return kEncodedBytes;
}

size_t SpeechCodec::Decode(std::span<const uint8_t> encoded, std::span<uint8_t> out) {
    if (encoded.size() != kEncodedBytes || out.size() < kBlockBytes || !decoder_) return 0;
    std::lock_guard<std::mutex> g(decodeLock_);
    int16_t samples[kFrameSamples];
    for (size_t f = 0; f < kFramesPerBlock; ++f) {
        // The zeros mean no erased frame, no silence frame and no RFC 3389 payload.
        bcg729Decoder(decoder_, encoded.data() + f * kFrameBytes, kFrameBytes, 0, 0, 0, samples);
        uint8_t* o = out.data() + f * kFrameSamples * 2;
        for (size_t i = 0; i < kFrameSamples; ++i) {
            uint16_t s = static_cast<uint16_t>(samples[i]);
            o[2 * i] = static_cast<uint8_t>(s & 0xFF);
            o[2 * i + 1] = static_cast<uint8_t>(s >> 8);
        }
    }
    return kBlockBytes;
}
