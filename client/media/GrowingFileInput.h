#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct AVIOContext;

// FFmpeg input over a local film file that may still be arriving (a download played while it
// goes on). Until the file is marked complete, a read at the end of the data that is there waits
// for more instead of ending the film. The data end is the file's size, or a byte count the
// caller gives (a download's file has its full length from the start and only its unbroken
// prefix holds data). Reads run on the decoding thread; the setters may be called from any.
class GrowingFileInput {
public:
    // Called on the reading thread when a read starts waiting for data (true) and when data
    // came and the read goes on (false).
    using WaitChanged = std::function<void(bool waiting)>;

    GrowingFileInput() = default;
    ~GrowingFileInput();
    GrowingFileInput(const GrowingFileInput&) = delete;
    GrowingFileInput& operator=(const GrowingFileInput&) = delete;

    bool Open(const std::string& path, std::string& error);
    // For AVFormatContext::pb; owned here.
    AVIOContext* Context() const { return avio_; }

    // Bytes from the file's start that hold data; negative: whatever the file holds.
    void SetAvailable(int64_t bytes);
    // Complete: the whole file holds data and its end is the film's end.
    void SetComplete(bool complete);
    void SetWaitChanged(WaitChanged callback) { waitChanged_ = std::move(callback); }
    // Ends a waiting read and fails every later one (closing).
    void Abort();

    bool Waiting() const;
    bool Complete() const;

private:
    static int ReadPacket(void* opaque, uint8_t* buf, int size);
    static int64_t SeekTo(void* opaque, int64_t offset, int whence);
    int Read(uint8_t* buf, int size);
    int64_t Seek(int64_t offset, int whence);
    int64_t FileSize() const;
    void SetWaiting(bool waiting);

    int fd_ = -1;
    int64_t pos_ = 0;  // reading thread only
    AVIOContext* avio_ = nullptr;
    WaitChanged waitChanged_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    int64_t available_ = -1;
    bool complete_ = true;
    bool aborted_ = false;
    bool waiting_ = false;
};
