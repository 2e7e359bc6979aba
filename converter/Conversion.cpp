/*
 * Re-encodes a media file into an ASF file with WMV2 pictures and WMA v2 sound on a worker thread.
 * Start opens the source, the encoders and the target, and hands them to Run only when everything
 * succeeded. Run passes packets of the chosen streams to Decode, which feeds EncodeVideo or
 * EncodeAudio; sound collects in a fifo until it fills encoder frames, and Drain writes the
 * packets. Finish flushes what is still buffered and writes the trailer. Errors travel back as
 * negative FFmpeg codes.
 */
#include "converter/Conversion.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "common/ErrorLog.h"
#include "converter/Profiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr const char* kNoDecoder = "转换失败，缺少解码器！请下载对应的播放解码器。";
constexpr int kKeyFrameSeconds = 4;  // how far a seek may land from a key frame

}  // namespace

// The format must take exactly one int, and the result is cut at 511 bytes. Negative FFmpeg codes
// printed with %x appear as two's complement: AVERROR(EINVAL) is -22 on Linux and shows as
// ffffffea.
std::string FormatMessage(const char* format, int value) {
    char text[512];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

ConvertMessages RunFailureMessages(int code) {
    return {FormatMessage("Failed to run the graph!  hr=0x%x\nCopy aborted.\n\n", code),
            "Please check that you have selected the correct profile for copying.\n"
            "Note that if your source ASF file is audio-only, then selecting a\n"
            "video profile will cause a failure when running the graph.\n\n"};
}

// Owns the FFmpeg objects of one conversion. Start fills it step by step through a local
// unique_ptr, so an early return frees whatever had been made; members that are still null are
// accepted by the free calls or checked first.
struct Conversion::Impl {
    std::string target;
    const ConvertProfile* profile = nullptr;
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    bool targetOpen = false;
    bool headerWritten = false;
    int videoIn = -1, audioIn = -1;
    AVCodecContext* videoDec = nullptr;
    AVCodecContext* audioDec = nullptr;
    AVCodecContext* videoEnc = nullptr;
    AVCodecContext* audioEnc = nullptr;
    AVStream* videoOut = nullptr;
    AVStream* audioOut = nullptr;
    SwsContext* sws = nullptr;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* decoded = av_frame_alloc();
    AVFrame* scaled = av_frame_alloc();
    AVFrame* sound = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    AVPacket* encoded = av_packet_alloc();
    uint8_t** soundBuffer = nullptr;  // converted samples on their way into the fifo
    int soundCapacity = 0;
    // The minimum stands for no picture sent yet, so even a negative first timestamp passes the
    // increasing-order test.
    int64_t lastVideoPts = std::numeric_limits<int64_t>::min();
    int64_t audioPts = 0;
    double startTime = 0;
    double position = 0;

    ~Impl() {
        CloseTarget();
        avformat_free_context(out);
        avformat_close_input(&in);
        avcodec_free_context(&videoDec);
        avcodec_free_context(&audioDec);
        avcodec_free_context(&videoEnc);
        avcodec_free_context(&audioEnc);
        sws_freeContext(sws);
        swr_free(&swr);
        if (fifo) av_audio_fifo_free(fifo);
        // The samples share one block whose address is in element 0; it goes first, while the
        // pointer array that leads to it still exists.
        if (soundBuffer) av_freep(&soundBuffer[0]);
        av_freep(&soundBuffer);
        av_frame_free(&decoded);
        av_frame_free(&scaled);
        av_frame_free(&sound);
        av_packet_free(&packet);
        av_packet_free(&encoded);
    }

    void CloseTarget() {
        if (targetOpen) avio_closep(&out->pb);
        targetOpen = false;
    }

    // A failed conversion leaves nothing behind.
    void RemoveTarget() {
        // Taken before CloseTarget clears targetOpen. headerWritten covers failures reported by
        // Finish, which clears targetOpen itself.
        bool written = targetOpen || headerWritten;
        CloseTarget();
        // Only a file of ours: a target such as /dev/null stays.
        std::error_code ec;
        if (written && std::filesystem::is_regular_file(target, ec))
            std::filesystem::remove(target, ec);
    }

    // The first decodable stream of `type`; -2 when the source has one but no decoder for it.
    int OpenDecoder(AVMediaType type, AVCodecContext*& ctx) {
        int found = -1;
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            AVStream* st = in->streams[i];
            if (st->codecpar->codec_type != type) continue;
            if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;  // cover art
            // From here the answer is -2 unless a stream of this type opens, so a codec that is
            // found but refuses to open counts as missing too. A source whose only picture is
            // cover art stays at -1.
            found = -2;
            const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
            if (!codec) continue;
            AVCodecContext* c = avcodec_alloc_context3(codec);
            if (!c || avcodec_parameters_to_context(c, st->codecpar) < 0) {
                avcodec_free_context(&c);
                continue;
            }
            c->thread_count = 0;  // as many as the machine has
            c->pkt_timebase = st->time_base;
            if (avcodec_open2(c, codec, nullptr) < 0) {
                avcodec_free_context(&c);
                continue;
            }
            ctx = c;
            return int(i);
        }
        return found;
    }

    // Sets the encoder up but leaves opening it to OpenEncoder. The profile's frame rate is a
    // ceiling: with 25 in the profile, a 15 fps source is encoded at 15 and a 50 fps one at 25,
    // with EncodeVideo dropping the surplus pictures.
    int AddVideoEncoder(AVRational sourceRate) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMV2);
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;
        videoEnc = avcodec_alloc_context3(codec);
        if (!videoEnc) return AVERROR(ENOMEM);
        AVRational rate{profile->frameRate, 1};
        // A slower source keeps its own rate, so the bit budget per frame stays right.
        if (sourceRate.num > 0 && sourceRate.den > 0 && av_cmp_q(sourceRate, rate) < 0)
            rate = sourceRate;
        videoEnc->width = profile->width;
        videoEnc->height = profile->height;
        videoEnc->pix_fmt = AV_PIX_FMT_YUV420P;
        videoEnc->time_base = av_inv_q(rate);
        videoEnc->framerate = rate;
        videoEnc->bit_rate = profile->videoBitRate;
        videoEnc->gop_size = int(std::lround(av_q2d(rate) * kKeyFrameSeconds));
        videoEnc->max_b_frames = 0;
        return 0;
    }

    int AddAudioEncoder() {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;
        audioEnc = avcodec_alloc_context3(codec);
        if (!audioEnc) return AVERROR(ENOMEM);
        audioEnc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        audioEnc->sample_rate = profile->sampleRate;
        av_channel_layout_default(&audioEnc->ch_layout, profile->channels);
        audioEnc->bit_rate = profile->audioBitRate;
        audioEnc->time_base = AVRational{1, profile->sampleRate};
        return 0;
    }

    // The global header flag has to be set before the codec is opened, because that is when the
    // encoder decides where its headers go. The stream parameters are copied after opening, when
    // the encoder has filled in its extradata.
    int OpenEncoder(AVCodecContext* enc, AVStream*& st) {
        if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int err = avcodec_open2(enc, enc->codec, nullptr);
        if (err < 0) return err;
        st = avformat_new_stream(out, nullptr);
        if (!st) return AVERROR(ENOMEM);
        st->time_base = enc->time_base;
        return avcodec_parameters_from_context(st->codecpar, enc);
    }

    // Every packet the encoder has ready goes into the file.
    int Drain(AVCodecContext* enc, AVStream* st) {
        for (;;) {
            int err = avcodec_receive_packet(enc, encoded);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
            if (err < 0) return err;
            // Writing the header may have replaced the stream's time base. If the encoder counts
            // in 1/25 and the stream in 1/1000, pts 50 becomes 2000.
            av_packet_rescale_ts(encoded, enc->time_base, st->time_base);
            encoded->stream_index = st->index;
            // Takes over the packet's data and leaves the packet blank, so encoded can be reused
            // without an unref.
            err = av_interleaved_write_frame(out, encoded);
            if (err < 0) return err;
        }
    }

    // A null frame tells the encoder that no more will come, and Drain then collects its remaining
    // packets. AVERROR_EOF from an encoder already flushed is tolerated.
    int Encode(AVCodecContext* enc, AVStream* st, AVFrame* frame) {
        int err = avcodec_send_frame(enc, frame);
        if (err < 0 && err != AVERROR_EOF) return err;
        return Drain(enc, st);
    }

    // Counts from the source's start: 135000 in units of 1/90000 is 1.5 s, and with a startTime of
    // 1.4 the result is 0.1.
    double Seconds(int64_t ts, AVRational tb) const { return double(ts) * av_q2d(tb) - startTime; }

    // Maps the source time onto the encoder's frame grid, one picture a slot. With a 25 fps
    // encoder and a 60 fps source, pictures at 0, 16.7, 33.3 and 50 ms land on 0, 0.42, 0.83 and
    // 1.25, rounded to 0, 0, 1 and 1, so the second and fourth are dropped. A picture without a
    // timestamp takes the slot after the last one.
    int EncodeVideo(AVFrame* f) {
        int64_t pts;
        int64_t ts = f->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) {
            pts = lastVideoPts == std::numeric_limits<int64_t>::min() ? 0 : lastVideoPts + 1;
        } else {
            double t = Seconds(ts, in->streams[videoIn]->time_base);
            position = std::max(position, t);
            pts = std::llround(t / av_q2d(videoEnc->time_base));
        }
        if (pts <= lastVideoPts) return 0;  // beyond the profile's frame rate
        lastVideoPts = pts;
        AVFrame* picture = f;
        if (f->format != AV_PIX_FMT_YUV420P || f->width != videoEnc->width ||
            f->height != videoEnc->height) {
            // The context is rebuilt only when the size or format changes, so a source may switch
            // resolution midway. The picture is stretched to the profile's size, whatever its
            // aspect ratio.
            sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format),
                                       videoEnc->width, videoEnc->height, AV_PIX_FMT_YUV420P,
                                       SWS_BICUBIC, nullptr, nullptr, nullptr);
            if (!sws) return AVERROR(EINVAL);
            if (!scaled->data[0]) {
                scaled->format = AV_PIX_FMT_YUV420P;
                scaled->width = videoEnc->width;
                scaled->height = videoEnc->height;
                int err = av_frame_get_buffer(scaled, 0);
                if (err < 0) return err;
            }
            // The encoder may still hold the last picture.
            int err = av_frame_make_writable(scaled);
            if (err < 0) return err;
            sws_scale(sws, f->data, f->linesize, 0, f->height, scaled->data, scaled->linesize);
            picture = scaled;
        }
        picture->pts = pts;
        // Clears the type carried over from the source picture, so that the encoder places key
        // frames by its own settings.
        picture->pict_type = AV_PICTURE_TYPE_NONE;
        return Encode(videoEnc, videoOut, picture);
    }

    // Whole encoder frames out of the fifo; at the end the last one is padded with silence.
    int DrainFifo(bool last) {
        // With an encoder frame of 2048 samples and 5000 in the fifo at the end, two full frames
        // go out, and the third gets the remaining 904 plus 1144 of silence. Without `last`, those
        // 904 would wait for the next call.
        const int size = audioEnc->frame_size;
        while (av_audio_fifo_size(fifo) >= size || (last && av_audio_fifo_size(fifo) > 0)) {
            if (!sound->data[0]) {
                sound->format = audioEnc->sample_fmt;
                sound->sample_rate = audioEnc->sample_rate;
                sound->nb_samples = size;
                int err = av_channel_layout_copy(&sound->ch_layout, &audioEnc->ch_layout);
                if (err >= 0) err = av_frame_get_buffer(sound, 0);
                if (err < 0) return err;
            }
            int err = av_frame_make_writable(sound);
            if (err < 0) return err;
            int got = av_audio_fifo_read(fifo, reinterpret_cast<void**>(sound->data), size);
            if (got < 0) return got;
            if (got < size)
                av_samples_set_silence(sound->data, got, size - got,
                                       audioEnc->ch_layout.nb_channels, audioEnc->sample_fmt);
            sound->pts = audioPts;
            audioPts += size;
            err = Encode(audioEnc, audioOut, sound);
            if (err < 0) return err;
        }
        return 0;
    }

    // Converts `f` (nullptr: what the resampler still holds) into the fifo.
    int EncodeAudio(AVFrame* f) {
        // The resampler is set up from the first frame's format, so a flush with no frame before
        // it has nothing to deliver.
        if (!swr) {
            if (!f) return 0;
            int err = swr_alloc_set_opts2(&swr, &audioEnc->ch_layout, audioEnc->sample_fmt,
                                          audioEnc->sample_rate, &f->ch_layout,
                                          AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
            if (err >= 0) err = swr_init(swr);
            if (err < 0) return err;
        }
        if (f && f->best_effort_timestamp != AV_NOPTS_VALUE)
            position = std::max(position, Seconds(f->best_effort_timestamp,
                                                  in->streams[audioIn]->time_base));
        // An upper bound that includes samples the resampler holds back; swr_convert may return
        // fewer.
        int want = swr_get_out_samples(swr, f ? f->nb_samples : 0);
        if (want <= 0) return 0;
        if (want > soundCapacity) {
            if (soundBuffer) av_freep(&soundBuffer[0]);
            av_freep(&soundBuffer);
            int err = av_samples_alloc_array_and_samples(
                &soundBuffer, nullptr, audioEnc->ch_layout.nb_channels, want,
                audioEnc->sample_fmt, 0);
            if (err < 0) return err;
            soundCapacity = want;
        }
        int n = swr_convert(swr, soundBuffer, want,
                            f ? const_cast<const uint8_t**>(f->extended_data) : nullptr,
                            f ? f->nb_samples : 0);
        if (n < 0) return n;
        if (n > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(soundBuffer), n) < n)
            return AVERROR(ENOMEM);
        return DrainFifo(false);
    }

    // Sends `pkt` (nullptr: the end) to the decoder and encodes every frame it returns.
    int Decode(AVCodecContext* dec, const AVPacket* pkt) {
        // A negative result of Decode comes only from encoding or writing; a decoding error just
        // ends the work on this packet. Receiving until EAGAIN empties the decoder, which leaves
        // it ready for the next packet.
        int err = avcodec_send_packet(dec, pkt);
        // A damaged packet is skipped, as a player would.
        if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_EOF) return 0;
        for (;;) {
            err = avcodec_receive_frame(dec, decoded);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
            if (err < 0) return 0;
            err = dec == videoDec ? EncodeVideo(decoded) : EncodeAudio(decoded);
            av_frame_unref(decoded);
            if (err < 0) return err;
        }
    }

    // The end of the conversion: what the decoders and encoders hold, then the index.
    int Finish(bool drainDecoders) {
        // Each stage is emptied before the one it feeds, since a flushed encoder takes no more
        // frames. drainDecoders is false after a stop request: frames still inside the decoders
        // are given up, and the file is completed with what was already decoded.
        int err = 0;
        if (drainDecoders && videoEnc) err = Decode(videoDec, nullptr);
        if (err >= 0 && drainDecoders && audioEnc) err = Decode(audioDec, nullptr);
        if (err >= 0 && audioEnc) err = EncodeAudio(nullptr);
        if (err >= 0 && audioEnc) err = DrainFifo(true);
        if (err >= 0 && videoEnc) err = Encode(videoEnc, videoOut, nullptr);
        if (err >= 0 && audioEnc) err = Encode(audioEnc, audioOut, nullptr);
        if (err >= 0) err = av_write_trailer(out);
        if (err >= 0 && targetOpen) err = avio_closep(&out->pb);
        targetOpen = false;
        return err;
    }
};

Conversion::Conversion() = default;
Conversion::~Conversion() { Stop(); }

bool Conversion::Start(const std::string& source, const std::string& target, int profileIndex,
                       Callbacks callbacks, ConvertMessages& messages) {
    // The worker uses impl_ and the callbacks, so it is joined before either is replaced. Stop
    // leaves stop_ true, hence the reset afterwards.
    Stop();
    impl_.reset();
    stop_ = false;
    finished_ = false;
    duration_ = 0;
    position_ = 0;
    failure_.clear();
    callbacks_ = std::move(callbacks);

    const auto& profiles = ConvertProfiles();
    if (profileIndex < 0 || profileIndex >= int(profiles.size())) {
        messages = {FormatMessage("Invalid profile: %d\n", profileIndex),
                    FormatMessage("Failed to map profile ID!  hr=0x%x\n", AVERROR(EINVAL))};
        return false;
    }
    auto impl = std::make_unique<Impl>();
    impl->target = target;
    impl->profile = &profiles[size_t(profileIndex)];
    const ConvertProfile& profile = *impl->profile;

    // The source first: without a decoder for it no target is created.
    if (avformat_open_input(&impl->in, source.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(impl->in, nullptr) < 0) {
        messages = {kNoDecoder};
        return false;
    }
    impl->videoIn = impl->OpenDecoder(AVMEDIA_TYPE_VIDEO, impl->videoDec);
    impl->audioIn = impl->OpenDecoder(AVMEDIA_TYPE_AUDIO, impl->audioDec);
    // A stream that cannot be decoded is fatal only if the profile depends on it: a video profile
    // with undecodable sound goes on without sound. With neither stream usable there is nothing to
    // convert.
    bool videoMissing = profile.HasVideo() && impl->videoIn == -2;
    bool audioMissing = !profile.HasVideo() && impl->audioIn == -2;
    if (videoMissing || audioMissing || (impl->videoIn < 0 && impl->audioIn < 0)) {
        messages = {kNoDecoder};
        return false;
    }
    // A video profile needs pictures, an audio profile sound.
    if ((profile.HasVideo() && impl->videoIn < 0) || (!profile.HasVideo() && impl->audioIn < 0)) {
        messages = RunFailureMessages(AVERROR_STREAM_NOT_FOUND);
        return false;
    }
    // Without a video index, the steps below make no video encoder for an audio profile.
    if (!profile.HasVideo()) {
        avcodec_free_context(&impl->videoDec);
        impl->videoIn = -1;
    }
    for (unsigned i = 0; i < impl->in->nb_streams; ++i)
        if (int(i) != impl->videoIn && int(i) != impl->audioIn)
            impl->in->streams[i]->discard = AVDISCARD_ALL;
    if (impl->in->start_time != AV_NOPTS_VALUE)
        impl->startTime = double(impl->in->start_time) / AV_TIME_BASE;
    double duration =
        impl->in->duration > 0 ? double(impl->in->duration) / AV_TIME_BASE : 0.0;

    int err = avformat_alloc_output_context2(&impl->out, nullptr, "asf", nullptr);
    if (err < 0 || !impl->out) {
        messages = {FormatMessage("CreateFilterGraph: Failed to create graph!  hr=0x%x\n", err),
                    FormatMessage("Couldn't create filter graph! hr=0x%x", err)};
        return false;
    }
    if (impl->videoIn >= 0) {
        AVStream* st = impl->in->streams[impl->videoIn];
        err = impl->AddVideoEncoder(av_guess_frame_rate(impl->in, st, nullptr));
    }
    if (err >= 0 && impl->audioIn >= 0) err = impl->AddAudioEncoder();
    if (err < 0) {
        messages = {FormatMessage("CreateFilter: Failed to create filter!  hr=0x%x\n", err),
                    FormatMessage("Failed to create WMAsfWriter filter!  hr=0x%x\n", err)};
        return false;
    }
    if (impl->videoEnc) err = impl->OpenEncoder(impl->videoEnc, impl->videoOut);
    if (err >= 0 && impl->audioEnc) err = impl->OpenEncoder(impl->audioEnc, impl->audioOut);
    if (err >= 0 && impl->audioEnc) {
        // frame_size is known only once the encoder is open. Four frames are just the initial
        // capacity, as the fifo grows when written to.
        impl->fifo = av_audio_fifo_alloc(impl->audioEnc->sample_fmt,
                                         impl->audioEnc->ch_layout.nb_channels,
                                         impl->audioEnc->frame_size * 4);
        if (!impl->fifo) err = AVERROR(ENOMEM);
    }
    if (err < 0) {
        messages = {FormatMessage("Failed to configure filter to use profile!  hr=0x%x\n", err)};
        return false;
    }
    // Writing over the source would destroy it while it is read.
    std::error_code same;
    // Compares file identity, so a link or another spelling of the path is caught as well. A
    // target that does not exist yet gives false instead of an exception and goes on to be
    // created.
    if (std::filesystem::equivalent(source, target, same))
        err = AVERROR(EINVAL);
    else
        err = avio_open(&impl->out->pb, target.c_str(), AVIO_FLAG_WRITE);
    if (err < 0) {
        messages = {FormatMessage("Failed to set target filename!  hr=0x%x\n", err)};
        return false;
    }
    // From here on RemoveTarget may delete the target; earlier failures return without calling it.
    impl->targetOpen = true;
    err = avformat_write_header(impl->out, nullptr);
    impl->headerWritten = true;
    if (err < 0) {
        impl->RemoveTarget();
        messages = RunFailureMessages(err);
        return false;
    }
    duration_ = duration;
    // Run dereferences impl_ without a check, so it is in place before the thread starts.
    impl_ = std::move(impl);
    worker_ = std::thread([this] { Guarded("Conversion::Run", [this] { Run(); }); });
    return true;
}

// Runs on the worker thread, as do both callbacks. A callback must not call Stop, because the
// thread would be joining itself; RequestStop only sets the flag.
void Conversion::Run() {
    Impl& c = *impl_;
    int err = 0;
    bool ended = false;
    while (!stop_.load()) {
        int got = av_read_frame(c.in, c.packet);
        if (got < 0) {  // the end, or a damaged tail: what came so far is the film
            ended = true;
            break;
        }
        if (c.packet->stream_index == c.videoIn)
            err = c.Decode(c.videoDec, c.packet);
        else if (c.packet->stream_index == c.audioIn)
            err = c.Decode(c.audioDec, c.packet);
        av_packet_unref(c.packet);
        if (err < 0) break;
        // A known duration caps the position, because timestamps can run past what the container
        // states; 0 means unknown and leaves the position uncapped.
        position_ = std::min(c.position, duration_.load() > 0 ? duration_.load() : c.position);
        if (callbacks_.position) callbacks_.position(position_.load());
    }
    if (err >= 0) err = c.Finish(ended);
    if (err < 0) {
        c.RemoveTarget();
        std::lock_guard<std::mutex> lock(failureLock_);
        failure_ = RunFailureMessages(err);
    } else if (ended) {
        // Without a stated duration the furthest timestamp takes its place, so position and
        // duration end equal. A stopped conversion keeps the position it reached.
        if (duration_.load() <= 0) duration_ = std::max(c.position, 0.0);
        position_ = duration_.load();
    }
    // Set after failure_ is stored, so whoever sees it true can already fetch the reason.
    finished_ = true;
    if (callbacks_.done) callbacks_.done();
}

void Conversion::RequestStop() { stop_ = true; }

// Blocks until the worker has ended, which includes completing the file in Finish. The joinable
// test allows calls before any Start and repeated ones.
void Conversion::Stop() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
}

// Returns a copy made under the lock, since the worker may be storing the messages meanwhile; it
// is empty if Run has reported no error.
ConvertMessages Conversion::Failure() const {
    std::lock_guard<std::mutex> lock(failureLock_);
    return failure_;
}
