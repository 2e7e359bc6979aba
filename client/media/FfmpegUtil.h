#pragma once

// FFmpeg pieces shared by the film and camera graphs.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <string>

#include "client/media/ImageCodec.h"

std::string AvErrorText(int err);

// Converts decoded pictures to BGR bottom-up at a chosen size, keeping its scaler between calls.
class PictureConverter {
public:
    PictureConverter() = default;
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // outWidth/outHeight 0: the frame's own size.
    bool Convert(const AVFrame* frame, int outWidth, int outHeight, Picture& out);

private:
    SwsContext* sws_ = nullptr;
};
