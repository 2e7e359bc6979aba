// EncodeFrame / DecodeFrame per frame at the two nominal sizes, beside FFmpeg's MJPEG encoder set
// to the same picture quality (the qscale whose PSNR is nearest to that of our quality 50).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "client/media/FrameCodec.h"

namespace {

// Makes a repeatable test picture, tightly packed at 3 bytes a pixel: two gradients, fading rings
// and hard-edged blocks, so the encoders get smooth areas as well as sharp edges. The same
// arguments give the same bytes, which keeps the benchmarks comparable.
std::vector<uint8_t> Picture24(int w, int h, int phase) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            double ring = std::sin(std::hypot(x - w / 2.0, y - h / 3.0) / 9.0);
            p[0] = static_cast<uint8_t>(40 + 170.0 * ((x + phase) % w) / w);
            p[1] = static_cast<uint8_t>(40 + 170.0 * y / h);
            // The ring term stays within 100 of 128, so the value lies between 28 and 228 and fits
            // a byte.
            p[2] = static_cast<uint8_t>(128 + 100 * ring * (1 - static_cast<double>(y) / h));
            if (((x / 16) + (y / 16) + phase / 4) % 7 == 0) p[0] = p[1] = p[2] = 230;  // blocks
        }
    return px;
}

// Peak signal-to-noise ratio in dB over all colour bytes; higher is closer. An error of 1 in every
// byte gives 10 * log10(65025), about 48.1 dB. Identical pictures make the sum 0 and the result
// infinite. src must have p's width and at least its height.
double Psnr(const std::vector<uint8_t>& src, const Picture& p) {
    double sum = 0;
    for (int y = 0; y < p.height; ++y)
        for (int i = 0; i < p.width * 3; ++i) {
            double d = double(src[static_cast<size_t>(y) * p.width * 3 + i]) -
                       p.pixels[static_cast<size_t>(y) * p.stride + i];
            sum += d * d;
        }
    return 10 * std::log10(255.0 * 255.0 * p.width * p.height * 3 / sum);
}

// FFmpeg's MJPEG encoder with a fixed qscale, fed from bottom-up BGR through swscale.
struct Mjpeg {
    AVCodecContext* ctx = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    int w, h;

    Mjpeg(int w_, int h_, int qscale) : w(w_), h(h_) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        ctx = avcodec_alloc_context3(codec);
        ctx->width = w;
        ctx->height = h;
        ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
        ctx->time_base = {1, 25};
        // With this flag the encoder holds the quality constant instead of aiming at a bit rate;
        // the value is in lambda units, hence the FF_QP2LAMBDA factor.
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = FF_QP2LAMBDA * qscale;
        if (avcodec_open2(ctx, codec, nullptr) < 0) std::abort();
        sws = sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUVJ420P, SWS_BILINEAR,
                             nullptr, nullptr, nullptr);
        frame = av_frame_alloc();
        frame->format = ctx->pix_fmt;
        frame->width = w;
        frame->height = h;
        av_frame_get_buffer(frame, 0);
        frame->quality = ctx->global_quality;
        pkt = av_packet_alloc();
    }
    ~Mjpeg() {
        av_packet_free(&pkt);
        av_frame_free(&frame);
        sws_freeContext(sws);
        avcodec_free_context(&ctx);
    }
    // Encodes one picture; returns the JPEG size and leaves the bytes in `out` when given.
    size_t Encode(const std::vector<uint8_t>& bgr, std::vector<uint8_t>* out = nullptr) {
        // Bottom-up rows: start at the last row with a negative stride.
        const uint8_t* src[1] = {bgr.data() + static_cast<size_t>(h - 1) * w * 3};
        // For 176x144 the start is 143 * 528 = 75504 and each step goes back 528 bytes, which puts
        // the picture upright for the encoder.
        int srcStride[1] = {-w * 3};
        // The encoder may still hold a reference to the last picture's buffer; this gives a
        // private one before it is overwritten.
        av_frame_make_writable(frame);
        sws_scale(sws, src, srcStride, 0, h, frame->data, frame->linesize);
        frame->quality = ctx->global_quality;
        if (avcodec_send_frame(ctx, frame) < 0) std::abort();
        // MJPEG codes each picture by itself, so one frame in gives one packet out at once.
        if (avcodec_receive_packet(ctx, pkt) < 0) std::abort();
        size_t n = static_cast<size_t>(pkt->size);
        if (out) out->assign(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
        return n;
    }
};

// The qscale whose decoded picture is nearest in PSNR to EncodeFrame's; printed once per size.
int MatchingQscale(int w, int h) {
    // Keyed by width alone, which is enough for the two sizes registered below. The benchmark
    // library may call a function several times per size, and the search should run once.
    static std::map<int, int> cache;
    if (auto it = cache.find(w); it != cache.end()) return it->second;
    auto px = Picture24(w, h, 0);
    CompressedFrame f;
    Picture ours;
    // The target is the quality after a full trip through EncodeFrame and DecodeFrame; the
    // separate JPEG below only supplies a size for the printed line.
    EncodeFrame(px.data(), w, h, 0, f);
    DecodeFrame(f.data, ours);
    std::span<const uint8_t> jpeg;
    ThreadFrameCodec().Image().Encode(px.data(), w, h, 0, 3, 50, jpeg);
    size_t ourJpeg = jpeg.size();
    double target = Psnr(px, ours);
    int best = 1;
    double bestDiff = 1e9, bestPsnr = 0;
    size_t bestSize = 0;
    // Tries the qscales from fine to coarse with a new encoder each, as the constructor fixes the
    // quality. A tie keeps the lower qscale, and a picture that fails to decode is passed over.
    for (int q = 1; q <= 31; ++q) {
        Mjpeg m(w, h, q);
        std::vector<uint8_t> out;
        m.Encode(px, &out);
        Picture theirs;
        if (ThreadFrameCodec().Image().Decode(out, theirs) != 0) continue;
        double psnr = Psnr(px, theirs);
        if (std::fabs(psnr - target) < bestDiff) {
            bestDiff = std::fabs(psnr - target);
            best = q;
            bestPsnr = psnr;
            bestSize = out.size();
        }
    }
    std::fprintf(stderr,
                 "%dx%d: ours quality 50 PSNR %.2f dB, JPEG %zu bytes, frame %zu bytes (%d "
                 "pieces); MJPEG qscale %d PSNR %.2f dB, %zu bytes\n",
                 w, h, target, ourJpeg, f.data.size(),
                 static_cast<int>((f.data.size() + 1023) / 1024), best, bestPsnr, bestSize);
    cache[w] = best;
    return best;
}

// Picture, codec and output are set up outside the loop, so only the encoding is timed.
void BM_EncodeFrame(benchmark::State& state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto px = Picture24(w, h, 0);
    FrameCodec codec;
    CompressedFrame f;
    for (auto _ : state) {
        EncodeFrame(codec, px.data(), w, h, 0, f);
        benchmark::DoNotOptimize(f.data.data());
    }
    state.counters["bytes"] = static_cast<double>(f.data.size());
}

// Image coding alone on the same picture, to be set against BM_EncodeFrame.
void BM_JpegOnly(benchmark::State& state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto px = Picture24(w, h, 0);
    ImageCodec codec;
    std::span<const uint8_t> jpeg;
    for (auto _ : state) {
        codec.Encode(px.data(), w, h, 0, 3, 50, jpeg);
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes"] = static_cast<double>(jpeg.size());
}

void BM_DecodeFrame(benchmark::State& state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto px = Picture24(w, h, 0);
    CompressedFrame f;
    EncodeFrame(px.data(), w, h, 0, f);
    FrameCodec codec;
    Picture out;
    for (auto _ : state) {
        DecodeFrame(codec, f.data, out);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}

void BM_FfmpegMjpeg(benchmark::State& state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    int q = MatchingQscale(w, h);
    auto px = Picture24(w, h, 0);
    Mjpeg m(w, h, q);
    size_t n = 0;
    // The time includes the colour conversion, which Encode does before coding.
    for (auto _ : state) benchmark::DoNotOptimize(n = m.Encode(px));
    state.counters["bytes"] = static_cast<double>(n);
    state.counters["qscale"] = q;
}

// The two arguments arrive as range(0), the width, and range(1), the height.
#define SIZES Args({176, 144})->Args({320, 240})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_EncodeFrame)->SIZES;
BENCHMARK(BM_JpegOnly)->SIZES;
BENCHMARK(BM_DecodeFrame)->SIZES;
BENCHMARK(BM_FfmpegMjpeg)->SIZES;

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    // Takes the library's own flags out of argv, so whatever is left over is unrecognized and ends
    // the run with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
