#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/media/ImageCodec.h"

// A camera on libavdevice: a video capture device (v4l2) or FFmpeg's lavfi test source, chosen
// by the camera setting ("lavfi:testsrc", "v4l2:/dev/video0"; empty: the first capture device).
// Pictures are read continuously. Every one goes, as BGR bottom-up at the requested size, to the
// show callback (the camera's live picture in its video window); when a grab is requested the
// next one also goes to the grab callback, and the request clears. Both run on the camera's
// thread and copy what they keep.
class CameraGraph {
public:
    using GrabCallback = std::function<void(const Picture&)>;
    using ShowCallback = std::function<void(const Picture&)>;

    explicit CameraGraph(GrabCallback callback, ShowCallback show = {});
    ~CameraGraph();
    CameraGraph(const CameraGraph&) = delete;
    CameraGraph& operator=(const CameraGraph&) = delete;

    // The "media/camera" setting, or the first capture device when it is not set.
    static std::string CameraSetting();

    // BuildCameraGraph: opens `camera` asking for width x height (a device may give another size,
    // recorded as the connected size; the grabbed pictures are scaled to the requested one).
    // False with a reason; the camera stays closed.
    bool Open(const std::string& camera, int width, int height, std::string& error);
    // CloseCamera.
    void Close();
    bool IsOpen() const { return open_; }

    // The grab request flag.
    void RequestGrab() { grabRequested_ = true; }
    bool GrabPending() const { return grabRequested_; }

    int ConnectedWidth() const { return connectedWidth_; }
    int ConnectedHeight() const { return connectedHeight_; }
    uint64_t PicturesGrabbed() const { return grabbed_; }

private:
    struct Device;
    void Loop();

    GrabCallback callback_;
    ShowCallback show_;
    std::unique_ptr<Device> device_;
    std::thread thread_;
    std::atomic<bool> open_{false};
    std::atomic<bool> quit_{false};
    std::atomic<bool> grabRequested_{false};
    std::atomic<int> connectedWidth_{0}, connectedHeight_{0};
    std::atomic<uint64_t> grabbed_{0};
};
