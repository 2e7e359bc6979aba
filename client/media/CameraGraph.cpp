/*
 * Captures pictures from a camera or a generated test source through FFmpeg and hands them to
 * callbacks. Open turns the camera setting into an FFmpeg input, prepares the decoder and starts a
 * thread; Loop then reads, decodes and converts until Close asks it to quit or the input fails.
 * The live picture and a requested grab are served from the same converted picture, and both
 * callbacks run on the capture thread. Close has to join that thread before the device is freed.
 */
#include "client/media/CameraGraph.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <filesystem>

#include "client/media/FfmpegUtil.h"
#include "client/platform/Profile.h"
#include "common/ErrorLog.h"

struct CameraGraph::Device {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    int stream = -1;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    PictureConverter converter;
    Picture picture;
    int width = 0, height = 0;

    // Each of these calls accepts a null pointer, so a device that was only partly opened can be
    // dropped at any early return in Open.
    ~Device() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
};

namespace {

// The first /dev/videoN that exists.
std::string FirstCaptureDevice() {
    // Tries /dev/video0 to /dev/video63 and checks only that the node exists. The error_code form
    // makes a failed check count as absent instead of throwing.
    for (int i = 0; i < 64; ++i) {
        std::string path = "/dev/video" + std::to_string(i);
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return path;
    }
    return {};
}

}  // namespace

CameraGraph::CameraGraph(GrabCallback callback, ShowCallback show)
    : callback_(std::move(callback)), show_(std::move(show)) {}

CameraGraph::~CameraGraph() { Close(); }

std::string CameraGraph::CameraSetting() {
    AppConfig& config = AppConfig::Instance();
    // With no profile folder there is no setting to read; the empty text makes Open look for the
    // first capture device.
    if (config.ProfileFolder().empty()) return {};
    return config.GetProfile().Setting("media/camera", "");
}

// The camera text is "kind:target", or just a target, which means v4l2: "/dev/video2" opens that
// device and an empty text the first one found. The split is at the first colon, so later colons
// stay in the target. On failure error is filled and no thread runs.
bool CameraGraph::Open(const std::string& camera, int width, int height, std::string& error) {
    Close();
    static std::once_flag registered;
    std::call_once(registered, [] { avdevice_register_all(); });

    std::string kind = "v4l2", target;
    if (auto colon = camera.find(':'); colon != std::string::npos) {
        kind = camera.substr(0, colon);
        target = camera.substr(colon + 1);
    } else {
        target = camera;
    }
    AVDictionary* options = nullptr;
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (kind == "lavfi") {
        // The test source's own options may follow ("testsrc=rate=10"); the size is ours.
        if (target.empty()) target = "testsrc";
        // The first option follows "=", further ones ":". An empty target at 320x240 becomes
        // "testsrc=size=320x240:rate=25".
        target += target.find('=') == std::string::npos ? "=" : ":";
        target += "size=" + size + ":rate=25";
    } else if (kind == "v4l2") {
        if (target.empty()) target = FirstCaptureDevice();
        if (target.empty()) {
            error = "没有检测到摄像头.\r\n\r\n请确认摄像头已经安装并且能正常工作。";
            return false;
        }
        av_dict_set(&options, "video_size", size.c_str(), 0);
    } else {
        error = "unknown camera kind '" + kind + "' (lavfi or v4l2)";
        return false;
    }
    const AVInputFormat* input = av_find_input_format(kind.c_str());
    if (!input) {
        av_dict_free(&options);
        error = "this FFmpeg has no " + kind + " input";
        return false;
    }
    auto d = std::make_unique<Device>();
    // A failed open frees the context and nulls the pointer, so Device has nothing left to close.
    // The dictionary comes back holding the options that were not used and must be freed either
    // way.
    int rc = avformat_open_input(&d->format, target.c_str(), input, &options);
    av_dict_free(&options);
    if (rc < 0) {
        error = "没有检测到摄像头.\r\n\r\n请确认摄像头已经安装并且能正常工作。 (" +
                AvErrorText(rc) + ")";
        return false;
    }
    if ((rc = avformat_find_stream_info(d->format, nullptr)) < 0) {
        error = "Could not read the connected media type (" + AvErrorText(rc) + ")";
        return false;
    }
    d->stream = av_find_best_stream(d->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (d->stream < 0) {
        error = "Can't build the graph: the device has no picture";
        return false;
    }
    const AVCodecParameters* par = d->format->streams[d->stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    d->decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!d->decoder || avcodec_parameters_to_context(d->decoder, par) < 0 ||
        avcodec_open2(d->decoder, codec, nullptr) < 0) {
        error = "Can't build the graph: no decoder for the device's pictures";
        return false;
    }
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->width = width;
    d->height = height;
    connectedWidth_ = par->width;
    connectedHeight_ = par->height;
    // Everything Loop reads is in place before the thread starts. open_ is also set first, since
    // Loop clears it on ending and a later store here could hide that.
    device_ = std::move(d);
    quit_ = false;
    open_ = true;
    thread_ = std::thread([this] { Guarded("CameraGraph::Loop", [this] { Loop(); }); });
    return true;
}

// The order matters: Loop works on a reference to the device, so the join comes before the reset.
// It waits for a read in progress to return. It must not be called from a callback, because the
// capture thread cannot join itself.
void CameraGraph::Close() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    device_.reset();
    open_ = false;
    grabRequested_ = false;
}

void CameraGraph::Loop() {
    Device& d = *device_;
    while (!quit_) {
        int rc = av_read_frame(d.format, d.packet);
        // No picture is ready yet; the short sleep keeps the loop from spinning.
        if (rc == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Any other error, the end of the input included, ends the capture. The thread remains to
        // be joined by Close.
        if (rc < 0) {
            ErrorLog::Write("CameraGraph::Loop:" + AvErrorText(rc));
            break;
        }
        if (d.packet->stream_index == d.stream && avcodec_send_packet(d.decoder, d.packet) >= 0) {
            // One packet may yield no frame or several, so the decoder is drained before the next
            // read.
            while (avcodec_receive_frame(d.decoder, d.frame) == 0) {
                connectedWidth_ = d.frame->width;
                connectedHeight_ = d.frame->height;
                // One conversion serves the live picture and a pending grab.
                const bool grab = grabRequested_;
                if ((grab || show_) && d.converter.Convert(d.frame, d.width, d.height, d.picture)) {
                    if (show_) Guarded("CameraGraph::Show", [&] { show_(d.picture); });
                    if (grab) {
                        ++grabbed_;
                        if (callback_)
                            Guarded("CameraGraph::BufferCB", [&] { callback_(d.picture); });
                        grabRequested_ = false;
                    }
                }
                av_frame_unref(d.frame);
            }
        }
        av_packet_unref(d.packet);
    }
    open_ = false;
}
