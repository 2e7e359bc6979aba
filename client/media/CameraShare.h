#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "client/media/FrameCodec.h"
#include "client/media/ImageCodec.h"

// The program's one camera: the window whose graph runs it, and the other windows that show its
// pictures meanwhile (the preview set). A second window starting the camera only joins the set;
// when the owner closes its graph the camera stops for every window, and the set is kept for the
// next owner. The owner's compressed frames are copied to every other window that takes them (a
// chat with its camera on, the room whose holder broadcasts the camera), so one capture feeds
// them all. Windows are keyed by any stable pointer of theirs. Thread-safe: the pictures come
// from the camera's thread.
class CameraShare {
public:
    using Viewer = std::function<void(const Picture&)>;
    // Takes a copy of the owner's frame (and the picture it was made from) when the window wants
    // one now; says whether it did.
    using FrameCopy = std::function<bool(const CompressedFrame&, const Picture&)>;

    bool InUse() const;
    bool OwnedBy(const void* window) const;
    // The window's graph runs: it owns the camera. False (and nothing changes) when another
    // window already does.
    bool Claim(const void* window);
    // The owner's graph is closed; any other window: nothing.
    void Release(const void* window);

    // Another window owns the camera: `window` joins the preview set (true). False, and nothing
    // changes, when no window or `window` itself owns it.
    bool JoinIfRunning(const void* window, Viewer show);
    // After this returns the window's viewer is not called any more.
    void RemovePreview(const void* window);
    bool Previewing(const void* window) const;

    // The owner's grabbed picture, to every window of the preview set.
    void ShowPreviews(const Picture& picture) const;

    // The window takes copies of other windows' frames from now on / no more after this returns.
    void SetFrameCopy(const void* window, FrameCopy copy);
    void RemoveFrameCopy(const void* window);
    // `from`'s compressed frame to every other window's copy; how many took it.
    int CopyFrame(const void* from, const CompressedFrame& frame, const Picture& picture) const;

private:
    mutable std::mutex lock_;
    const void* owner_ = nullptr;
    std::map<const void*, Viewer> previews_;
    std::map<const void*, FrameCopy> copies_;
};
