/*
 * Turns FFmpeg error codes into text and scales decoded frames into BGR pictures stored last row
 * first.
 */
#include "client/media/FfmpegUtil.h"

std::string AvErrorText(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

PictureConverter::~PictureConverter() { sws_freeContext(sws_); }

bool PictureConverter::Convert(const AVFrame* frame, int outWidth, int outHeight, Picture& out) {
    if (!frame || frame->width <= 0 || frame->height <= 0) return false;
    int w = outWidth > 0 ? outWidth : frame->width;
    int h = outHeight > 0 ? outHeight : frame->height;
    // Hands back the same scaler while sizes and format stay equal; otherwise frees it and makes a
    // new one.
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height,
                                static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_BGR24,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    out.Resize(w, h);
    // Bottom-up: write from the last row upwards.
    uint8_t* dst[4] = {out.pixels.data() + static_cast<size_t>(h - 1) * out.stride, nullptr,
                       nullptr, nullptr};
    // The negative stride steps back one row each time: with h 240, writing starts at row 239 and
    // ends at row 0.
    int dstStride[4] = {-out.stride, 0, 0, 0};
    return sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, dst, dstStride) == h;
}
