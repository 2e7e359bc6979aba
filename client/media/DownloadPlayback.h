#pragma once

#include <algorithm>
#include <cstdint>

// Playing a film while it downloads, as the full-screen room and the programme guide do: the
// run of packs from the start that makes it playable, how much of it a player may read, the
// player's rewind when it waits while data arrives, and the status texts both show.

// The prefix end (index of the last pack of the unbroken run from the start) at which a
// download becomes playable: the first 5013 packs of 1024 bytes.
inline constexpr int32_t kPlayablePrefixEnd = 5012;
// Packs beyond the playback's start before a waiting player is set back, and by how much (the
// player's position unit).
inline constexpr int32_t kRewindPacks = 1024;
inline constexpr int kRewindUnits = 10;

inline constexpr const char* kTextConnecting = "正在连接...";
inline constexpr const char* kTextDownloaded = "下载完成";

// The bytes of a film that a player may read: the unbroken run from the start, at most the size.
inline int64_t PlayableBytes(int32_t prefixEnd, uint32_t size) {
    if (prefixEnd < 0) return 0;
    return std::min<int64_t>((int64_t(prefixEnd) + 1) * 1024, size);
}
