/*
 * Reads, decodes and paces a film on one thread, while callers steer it through a few fields under
 * lock_. OpenInput builds the decoders and starts Loop, which takes a pending seek first, then
 * reads a packet, decodes it, holds each frame in waitDue until the film clock reaches it and
 * passes it to the picture or sound callback. Run, Pause, Stop and SeekTo only change that shared
 * state and wake the thread, so they may return before the effect shows. Close joins the thread
 * before freeing the media it works on.
 */
#include "client/media/FilmGraph.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <vector>

#include "client/media/FfmpegUtil.h"
#include "common/ErrorLog.h"

using Clock = std::chrono::steady_clock;

struct FilmGraph::Media {
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    int videoStream = -1, audioStream = -1;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    PictureConverter converter;
    Picture picture;
    std::vector<uint8_t> pcm;
    int outWidth = 0, outHeight = 0;
    // Film time clockPos was current at clockBase; frames are due at clockBase + (t - clockPos).
    Clock::time_point clockBase;
    // Once the thread runs, both clock fields are used under lock_, because Run resets them from
    // the caller's thread.
    double clockPos = 0;
    // Frames before this film time are decoded but dropped after a seek; -1 means none are.
    double skipUntil = -1;
    double lastTime = 0;  // film time of the frame handled last (for frames without a time)
    // Set once the decoders are drained; Loop then idles until a seek clears it.
    bool atEnd = false;

    // Also runs for a half-built Media when OpenInput fails, which closes the format it took over;
    // the free functions accept null members.
    ~Media() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        avformat_close_input(&format);
    }
};

namespace {

// The caller owns the returned context. Null means no decoder exists or it would not open, and the
// caller then treats the stream as absent.
AVCodecContext* OpenDecoder(AVFormatContext* f, int stream) {
    const AVCodecParameters* par = f->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx || avcodec_parameters_to_context(ctx, par) < 0 ||
        avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

FilmGraph::FilmGraph(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

FilmGraph::~FilmGraph() { Close(); }

bool FilmGraph::Open(const std::string& path, int outWidth, int outHeight, std::string& error) {
    Close();
    AVFormatContext* format = nullptr;
    int rc = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        error = "cannot open " + path + ": " + AvErrorText(rc);
        return false;
    }
    return OpenInput(format, path, outWidth, outHeight, error);
}

bool FilmGraph::OpenInput(AVFormatContext* format, const std::string& path, int outWidth,
                          int outHeight, std::string& error) {
    // The new format is not in media_ yet, so this closes only the previous film.
    Close();
    auto m = std::make_unique<Media>();
    m->format = format;
    int rc = 0;
    if ((rc = avformat_find_stream_info(m->format, nullptr)) < 0) {
        error = "cannot read " + path + ": " + AvErrorText(rc);
        return false;
    }
    m->videoStream = av_find_best_stream(m->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    m->audioStream = av_find_best_stream(m->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A still picture inside a sound file is no film picture.
    if (m->videoStream >= 0 &&
        (m->format->streams[m->videoStream]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        m->videoStream = -1;
    if (m->videoStream >= 0 && !(m->video = OpenDecoder(m->format, m->videoStream)))
        m->videoStream = -1;
    if (m->audioStream >= 0 && !(m->audio = OpenDecoder(m->format, m->audioStream)))
        m->audioStream = -1;
    if (m->videoStream < 0 && m->audioStream < 0) {
        error = path + " holds neither pictures nor sound that can be played";
        return false;
    }
    // Without a working resampler the decoder goes too; with audioStream at -1, Loop finds no
    // context for sound packets and discards them.
    if (m->audio) {
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        if (swr_alloc_set_opts2(&m->swr, &mono, AV_SAMPLE_FMT_S16, 8000, &m->audio->ch_layout,
                                m->audio->sample_fmt, m->audio->sample_rate, 0, nullptr) < 0 ||
            swr_init(m->swr) < 0) {
            swr_free(&m->swr);
            avcodec_free_context(&m->audio);
            m->audioStream = -1;
        }
    }
    m->packet = av_packet_alloc();
    m->frame = av_frame_alloc();
    m->outWidth = outWidth;
    m->outHeight = outHeight;
    m->clockBase = Clock::now();

    audioOnly_ = m->videoStream < 0;
    nativeWidth_ = m->video ? m->video->width : 0;
    nativeHeight_ = m->video ? m->video->height : 0;
    // The container counts in microseconds: 90500000 becomes 90.5 seconds. An unknown duration
    // becomes 0.
    duration_ = m->format->duration > 0 ? m->format->duration / double(AV_TIME_BASE) : 0;
    position_ = 0;
    pictures_ = 0;
    haveLast_ = false;
    seekTarget_ = -1;
    showOne_ = false;
    // Close left this true; it must be cleared before the thread starts or Loop would leave at
    // once.
    quit_ = false;
    // Must be in place before the thread starts, since Loop takes its reference to the media
    // without the lock.
    media_ = std::move(m);
    state_ = kRunning;
    thread_ = std::thread([this] { Guarded("FilmGraph::Loop", [this] { Loop(); }); });
    return true;
}

bool FilmGraph::Run() {
    std::lock_guard<std::mutex> g(lock_);
    if (state_ == kClosed) return false;
    if (state_ != kRunning) {
        // Restarts the clock at the current position so the time spent paused does not count:
        // paused at 12 s for a minute, the frame at 12.04 s is due 40 ms from now.
        media_->clockBase = Clock::now();
        media_->clockPos = position_;
        state_ = kRunning;
    }
    wake_.notify_all();
    return true;
}

bool FilmGraph::Pause() {
    std::lock_guard<std::mutex> g(lock_);
    if (state_ == kClosed) return false;
    state_ = kPaused;
    // A frame still waiting in waitDue rereads this number and survives the pause; one already
    // being converted carries the old number and is dropped.
    ++generation_;
    wake_.notify_all();
    return true;
}

bool FilmGraph::Stop() {
    std::lock_guard<std::mutex> g(lock_);
    if (state_ == kClosed) return false;
    state_ = kStopped;
    ++generation_;
    seekTarget_ = 0;
    // For sound only this stays false, otherwise Loop would read on through the film looking for a
    // picture.
    showOne_ = !audioOnly_;
    position_ = 0;
    wake_.notify_all();
    return true;
}

bool FilmGraph::SeekTo(double seconds) {
    std::lock_guard<std::mutex> g(lock_);
    if (state_ == kClosed) return false;
    // Negative positions become 0 because a negative target means no request. If several seeks
    // arrive before Loop looks, the last one wins.
    seekTarget_ = seconds < 0 ? 0 : seconds;
    ++generation_;
    if (state_ != kRunning) showOne_ = !audioOnly_;
    // Set here already, so that callers read the new position before the thread has carried out
    // the seek.
    position_ = seekTarget_;
    wake_.notify_all();
    return true;
}

// Does nothing harmful on a closed film. Must not be called from a callback: those run on thread_,
// which cannot join itself.
void FilmGraph::Close() {
    {
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    media_.reset();
    state_ = kClosed;
    audioOnly_ = true;  // a closed film counts as sound only: nothing to grab
}

double FilmGraph::PositionSeconds() const { return position_; }

bool FilmGraph::LastPicture(Picture& out) const {
    std::lock_guard<std::mutex> g(lock_);
    if (!haveLast_) return false;
    out = last_;
    return true;
}

void FilmGraph::Loop() {
    Media& m = *media_;
    // Waits until a frame at film time t is due and tells the generation it became due in.
    // False: drop it (a seek, a stop or the end).
    auto waitDue = [&](double t, bool picture, uint64_t& generation) {
        std::unique_lock<std::mutex> lk(lock_);
        for (;;) {
            if (quit_ || seekTarget_ >= 0) return false;
            // Read again on each round, so the caller gets the number valid at the moment the
            // frame became due.
            generation = generation_;
            if (state_ != kRunning) {
                if (showOne_) {
                    if (!picture) return false;  // no sound while stopped or paused
                    showOne_ = false;
                    return true;
                }
                wake_.wait_for(lk, std::chrono::milliseconds(50));
                continue;
            }
            // With clockPos 10, a frame at 10.04 s is due 40 ms after clockBase. A late frame is
            // due in the past and passes at once, so playback catches up without dropping it.
            auto due = m.clockBase + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(t - m.clockPos));
            auto now = Clock::now();
            if (now >= due) return true;
            wake_.wait_until(lk, std::min(due, now + std::chrono::milliseconds(50)));
        }
    };
    // Film time counts from the container's first timestamp (MPEG files start at 0.5 s or so).
    const double start = m.format->start_time != AV_NOPTS_VALUE
                             ? m.format->start_time / static_cast<double>(AV_TIME_BASE)
                             : 0.0;
    auto seconds = [&](int stream, int64_t pts) {
        // Right after a seek lastTime is the target, so a frame without a time passes the skip
        // test and is due immediately.
        if (pts == AV_NOPTS_VALUE) return m.lastTime;
        return pts * av_q2d(m.format->streams[stream]->time_base) - start;
    };
    auto handleFrame = [&](int stream) {
        double t = seconds(stream, m.frame->best_effort_timestamp);
        // The millisecond allows for rounding: after a seek to 30 s a frame at 29.96 is dropped,
        // one at 29.9995 is kept.
        if (m.skipUntil >= 0 && t + 0.001 < m.skipUntil) return;
        bool picture = stream == m.videoStream;
        uint64_t generation = 0;
        if (!waitDue(t, picture, generation)) return;
        m.skipUntil = -1;
        m.lastTime = t;
        if (picture) {
            if (!m.converter.Convert(m.frame, m.outWidth, m.outHeight, m.picture)) return;
            {
                // A stop, seek or pause while converting: this picture is no longer wanted.
                std::lock_guard<std::mutex> g(lock_);
                // Checked under the same lock that guards the position, so an old frame cannot
                // overwrite the one Stop or SeekTo has just set.
                if (generation != generation_) return;
                last_ = m.picture;
                haveLast_ = true;
                ++pictures_;
                position_ = t;
            }
            // Called without lock_, so the callback may itself pause, seek or fetch the last
            // picture.
            if (callbacks_.picture)
                Guarded("FilmGraph::Picture", [&] { callbacks_.picture(m.picture); });
        } else {
            // An upper bound that includes samples the resampler still holds; swr_convert tells
            // the real number.
            int out = swr_get_out_samples(m.swr, m.frame->nb_samples);
            if (out <= 0) return;
            // Two bytes per mono sample: 160 samples, 20 ms at 8000 Hz, take 320 bytes.
            m.pcm.resize(static_cast<size_t>(out) * 2);
            uint8_t* dst[1] = {m.pcm.data()};
            int n =
                swr_convert(m.swr, dst, out, const_cast<const uint8_t**>(m.frame->extended_data),
                            m.frame->nb_samples);
            if (n <= 0) return;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (generation != generation_) return;
                // With pictures, the position follows the pictures alone.
                if (audioOnly_) position_ = t;
            }
            if (callbacks_.sound)
                Guarded("FilmGraph::Sound", [&] {
                    callbacks_.sound(
                        std::span<const uint8_t>(m.pcm.data(), static_cast<size_t>(n) * 2));
                });
        }
    };
    // Hands on the frames the decoder has ready. The waiting inside handleFrame also paces the
    // reading, as no packet is read meanwhile.
    auto drain = [&](AVCodecContext* ctx, int stream) {
        while (avcodec_receive_frame(ctx, m.frame) == 0) {
            handleFrame(stream);
            av_frame_unref(m.frame);
        }
    };

    while (!quit_) {
        double seek = -1;
        {
            std::unique_lock<std::mutex> lk(lock_);
            if (seekTarget_ >= 0) {
                seek = seekTarget_;
                // Cleared before the file is moved, so a seek requested meanwhile is kept for the
                // next round.
                seekTarget_ = -1;
            } else if (m.atEnd || (state_ != kRunning && !showOne_)) {
                wake_.wait_for(lk, std::chrono::milliseconds(50));
                continue;
            }
        }
        if (seek >= 0) {
            // Land a second before the target (files without an index land on any packet, and
            // pictures start at the next key frame), then decode forward to it.
            int64_t ts = static_cast<int64_t>(std::max(0.0, seek - 1.0) * AV_TIME_BASE);
            // Container timestamps include the start offset: a seek to 30 s in a film starting at
            // 0.5 s asks for 29.5 s.
            if (m.format->start_time != AV_NOPTS_VALUE) ts += m.format->start_time;
            // The upper limit equals the wanted time, so landing after it is ruled out; the older
            // call is the fallback.
            int rc = avformat_seek_file(m.format, -1, INT64_MIN, ts, ts, 0);
            if (rc < 0) rc = av_seek_frame(m.format, -1, ts, AVSEEK_FLAG_BACKWARD);
            if (rc < 0) ErrorLog::Write("FilmGraph::SeekTo:" + AvErrorText(rc));
            // Flushing discards frames from the old position and lets a decoder drained at the end
            // accept packets again.
            if (m.video) avcodec_flush_buffers(m.video);
            if (m.audio) avcodec_flush_buffers(m.audio);
            std::lock_guard<std::mutex> g(lock_);
            m.skipUntil = seek;
            m.lastTime = seek;
            m.clockPos = seek;
            // Taken after the file seek, so the time that needed does not make the first frames
            // late.
            m.clockBase = Clock::now();
            m.atEnd = false;
            continue;
        }
        int rc = av_read_frame(m.format, m.packet);
        // A read error is handled like the end of the film.
        if (rc < 0) {
            // The end: give the decoders' last frames, then report completion once.
            for (auto [ctx, stream] :
                 {std::pair{m.video, m.videoStream}, std::pair{m.audio, m.audioStream}}) {
                if (!ctx) continue;
                // A null packet tells the decoder that no more input follows, so it releases the
                // frames it held back.
                avcodec_send_packet(ctx, nullptr);
                drain(ctx, stream);
            }
            bool report = false;
            {
                std::lock_guard<std::mutex> g(lock_);
                // A seek that arrived while the last frames played cancels the end; the next round
                // carries it out.
                if (seekTarget_ < 0) {
                    m.atEnd = true;
                    showOne_ = false;
                    // Looking for a single picture while stopped or paused can also reach the end,
                    // and that is not reported.
                    report = state_ == kRunning;
                }
            }
            if (report && callbacks_.complete) Guarded("FilmGraph::Complete", callbacks_.complete);
            continue;
        }
        AVCodecContext* ctx = m.packet->stream_index == m.videoStream   ? m.video
                              : m.packet->stream_index == m.audioStream ? m.audio
                                                                        : nullptr;
        // Packets of other streams, and those the decoder rejects, are passed over and playing
        // goes on.
        if (ctx && avcodec_send_packet(ctx, m.packet) >= 0) drain(ctx, m.packet->stream_index);
        // Each packet read holds its own data reference, which must be released before the next
        // read.
        av_packet_unref(m.packet);
    }
}
