/*
 * Feeds FFmpeg from a file through a custom AVIOContext whose read callback blocks while data is
 * missing. Each read compares its position with the current data end, then either reads, reports
 * the end, or sleeps until a setter wakes it or the poll interval passes. The limits and flags sit
 * under one mutex, while the position belongs to the reader alone. Open must succeed before the
 * context is used, and the object must outlive whatever reads through it.
 */
#include "client/media/GrowingFileInput.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr int kBufferBytes = 32 * 1024;
// Growth of the file itself is not signalled: look again this often while waiting.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

GrowingFileInput::~GrowingFileInput() {
    if (avio_) {
        // FFmpeg may have replaced the buffer given to it, so the current one is freed through the
        // context, which does not free it itself.
        av_freep(&avio_->buffer);
        avio_context_free(&avio_);
    }
    if (fd_ >= 0) ::close(fd_);
}

bool GrowingFileInput::Open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    avio_ = buffer
                ? avio_alloc_context(buffer, kBufferBytes, 0, this, &ReadPacket, nullptr, &SeekTo)
                : nullptr;
    if (!avio_) {
        // No context took the buffer over, so it is freed here; av_free accepts null, which covers
        // a failed av_malloc.
        av_free(buffer);
        error = "out of memory";
        return false;
    }
    return true;
}

void GrowingFileInput::SetAvailable(int64_t bytes) {
    std::lock_guard<std::mutex> g(lock_);
    available_ = bytes;
    wake_.notify_all();
}

void GrowingFileInput::SetComplete(bool complete) {
    std::lock_guard<std::mutex> g(lock_);
    complete_ = complete;
    wake_.notify_all();
}

void GrowingFileInput::Abort() {
    std::lock_guard<std::mutex> g(lock_);
    aborted_ = true;
    wake_.notify_all();
}

bool GrowingFileInput::Waiting() const {
    std::lock_guard<std::mutex> g(lock_);
    return waiting_;
}

bool GrowingFileInput::Complete() const {
    std::lock_guard<std::mutex> g(lock_);
    return complete_;
}

int64_t GrowingFileInput::FileSize() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void GrowingFileInput::SetWaiting(bool waiting) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (waiting_ == waiting) return;
        waiting_ = waiting;
    }
    // Called with the lock released: the callback may take a lock that another thread holds while
    // it calls a setter here.
    if (waitChanged_) waitChanged_(waiting);
}

int GrowingFileInput::ReadPacket(void* opaque, uint8_t* buf, int size) {
    return static_cast<GrowingFileInput*>(opaque)->Read(buf, size);
}

int64_t GrowingFileInput::SeekTo(void* opaque, int64_t offset, int whence) {
    return static_cast<GrowingFileInput*>(opaque)->Seek(offset, whence);
}

int GrowingFileInput::Read(uint8_t* buf, int size) {
    int64_t end = 0;
    bool atEnd = false;
    {
        std::unique_lock<std::mutex> lk(lock_);
        for (;;) {
            if (aborted_) return AVERROR_EXIT;
            int64_t fileSize = FileSize();
            // With 5,000,000 bytes available in a 700,000,000-byte file, the end is 5,000,000;
            // once complete, it is the file size whatever available_ says.
            end = complete_ || available_ < 0 ? fileSize : std::min(available_, fileSize);
            if (pos_ < end) break;
            if (complete_) {
                atEnd = true;
                break;
            }
            if (!waiting_) {
                lk.unlock();
                SetWaiting(true);
                lk.lock();
                // The lock was open during the callback, so data or an abort may have come: check
                // again before sleeping.
                continue;
            }
            wake_.wait_for(lk, kPollInterval);
        }
    }
    SetWaiting(false);  // the wait is over, also when it ended at the film's end
    if (atEnd) return AVERROR_EOF;
    auto want = static_cast<size_t>(std::min<int64_t>(size, end - pos_));
    ssize_t n;
    do {
        // pread leaves the descriptor's own offset alone; pos_ is the only position, so a seek
        // just changes it.
        n = ::pread(fd_, buf, want, pos_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;  // the file shrank under us
    pos_ += n;
    return static_cast<int>(n);
}

int64_t GrowingFileInput::Seek(int64_t offset, int whence) {
    whence &= ~AVSEEK_FORCE;
    bool complete = Complete();
    int64_t target;
    switch (whence) {
        // The size of a file still arriving is not the film's: demuxers would take its end
        // for the film's end.
        case AVSEEK_SIZE:
            return complete ? FileSize() : AVERROR(ENOSYS);
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = pos_ + offset;
            break;
        case SEEK_END:
            if (!complete) return AVERROR(ENOSYS);
            target = FileSize() + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    // A target past the data end is accepted: the next read waits there, or reports the end if the
    // file is complete.
    pos_ = target;
    return pos_;
}
