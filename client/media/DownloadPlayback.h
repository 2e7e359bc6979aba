#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

// Playing a film while it downloads, as the full-screen room and the programme guide do: the
// run of packs from the start that makes it playable, how much of it a player may read, the
// watch of the download every few seconds, the player's rewind when it waits while data arrives,
// and the status texts both show.

// The prefix end (index of the last pack of the unbroken run from the start) at which a
// download becomes playable: the first 5013 packs of 1024 bytes.
inline constexpr int32_t kPlayablePrefixEnd = 5012;
// Packs beyond the playback's start before a waiting player is set back, and by how much (the
// player's position unit).
inline constexpr int32_t kRewindPacks = 1024;
inline constexpr int kRewindUnits = 10;
// The watch's pass: the counts of one pass and the last give the speed per second.
inline constexpr int kWatchPassSeconds = 5;

inline constexpr const char* kTextConnecting = "正在连接...";
inline constexpr const char* kTextDownloaded = "下载完成";
// The status line once the player failed on the film (a damaged file). It stands until another
// film plays: the watch's "下载完成" every pass would otherwise hide the failure.
inline constexpr const char* kTextCannotPlay = "电影文件已损坏，无法播放！";

// The bytes of a film that a player may read: the unbroken run from the start, at most the size.
inline int64_t PlayableBytes(int32_t prefixEnd, uint32_t size) {
    if (prefixEnd < 0) return 0;
    return std::min<int64_t>((int64_t(prefixEnd) + 1) * 1024, size);
}
// What the player is told it may read: everything (-1) once the file is whole.
inline int64_t PlayerAvailable(bool complete, int32_t prefixEnd, uint32_t size) {
    return complete ? -1 : PlayableBytes(prefixEnd, size);
}

// The buffer percentage: the run grown since `start`, in 5012ths, 0 to 100. A run that has not
// grown (or not begun) is 0 %, not the wrapped-around full bar an unsigned difference would give.
inline int BufferPercent(int32_t prefixEnd, int32_t start) {
    if (prefixEnd <= start) return 0;
    return int(std::min<int64_t>(100, (int64_t(prefixEnd) - start) * 100 / kPlayablePrefixEnd));
}
// "缓冲 <p>%     下载速度：<speed>k/s".
inline std::string BufferingText(int percent, int speedKbPerSecond) {
    return "缓冲 " + std::to_string(percent) + "%     下载速度：" +
           std::to_string(speedKbPerSecond) + "k/s";
}

// One pass of the watch over a download being played.
struct DownloadWatch {
    bool wholeFile = false;  // the whole file was at hand: ready, nothing to show
    bool complete = false;
    bool ready = false;      // found playable by an earlier pass
    int32_t prefixEnd = -1;
    int32_t bufferStart = 0;  // the prefix end the buffer percentage counts from
    uint32_t received = 0;    // packs received
    std::optional<uint32_t> lastReceived;  // at the last pass; none: no speed this pass
};
struct DownloadWatchStep {
    bool ready = false;
    std::optional<std::string> status;  // the status line's new text; none: leave it
    bool remember = false;              // keep `received` as the next pass's last count
};
inline DownloadWatchStep WatchDownload(const DownloadWatch& in) {
    DownloadWatchStep out;
    out.ready = in.ready || in.wholeFile || in.complete || in.prefixEnd >= kPlayablePrefixEnd;
    if (in.wholeFile) return out;
    if (in.complete) {
        out.status = kTextDownloaded;
        return out;
    }
    const uint32_t last = in.lastReceived.value_or(in.received);
    const int speed = in.received > last ? int((in.received - last) / kWatchPassSeconds) : 0;
    if (speed != 0)
        out.status = BufferingText(BufferPercent(in.prefixEnd, in.bufferStart), speed);
    else if (!out.ready)
        out.status = kTextConnecting;
    out.remember = true;
    return out;
}

// The timer's rewind: a player asked to play that still connects or buffers (play state 1 or 2)
// while more than kRewindPacks packs arrived beyond `start` is set back kRewindUnits and played.
inline bool RewindDue(bool playAsked, bool receiving, int32_t prefixEnd, int32_t start,
                      int playerState) {
    return playAsked && receiving && int64_t(prefixEnd) - start > kRewindPacks &&
           (playerState == 1 || playerState == 2);
}
inline int RewindPosition(int position) { return std::max(0, position - kRewindUnits); }
