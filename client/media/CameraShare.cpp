#include "client/media/CameraShare.h"

bool CameraShare::InUse() const {
    std::lock_guard g(lock_);
    return owner_ != nullptr;
}

bool CameraShare::OwnedBy(const void* window) const {
    std::lock_guard g(lock_);
    return window && owner_ == window;
}

bool CameraShare::Claim(const void* window) {
    std::lock_guard g(lock_);
    if (owner_ && owner_ != window) return false;
    owner_ = window;
    return true;
}

void CameraShare::Release(const void* window) {
    std::lock_guard g(lock_);
    if (owner_ == window) owner_ = nullptr;
}

bool CameraShare::JoinIfRunning(const void* window, Viewer show) {
    std::lock_guard g(lock_);
    if (!owner_ || owner_ == window) return false;
    previews_[window] = std::move(show);
    return true;
}

void CameraShare::RemovePreview(const void* window) {
    std::lock_guard g(lock_);
    previews_.erase(window);
}

bool CameraShare::Previewing(const void* window) const {
    std::lock_guard g(lock_);
    return previews_.count(window) != 0;
}

void CameraShare::ShowPreviews(const Picture& picture) const {
    // Held while drawing so that a removed window is never drawn into afterwards; the viewers
    // only copy the picture.
    std::lock_guard g(lock_);
    for (const auto& [window, show] : previews_)
        if (show) show(picture);
}

void CameraShare::SetFrameCopy(const void* window, FrameCopy copy) {
    std::lock_guard g(lock_);
    copies_[window] = std::move(copy);
}

void CameraShare::RemoveFrameCopy(const void* window) {
    std::lock_guard g(lock_);
    copies_.erase(window);
}

int CameraShare::CopyFrame(const void* from, const CompressedFrame& frame,
                           const Picture& picture) const {
    // Held while copying, as for the previews: a removed window is never handed a frame. The
    // copies only queue.
    std::lock_guard g(lock_);
    int taken = 0;
    for (const auto& [window, copy] : copies_)
        if (window != from && copy && copy(frame, picture)) ++taken;
    return taken;
}
