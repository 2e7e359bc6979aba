#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "protocol/PacketHeaders.h"

// Sound packets between clients: a 24-byte MediaHeader and one coded block.
//   0 u16 code (1082 room sound)   2 u16 coded length (60)   4 u32 sequence number
//  16 u32 sender's client number  20 u32 addressee's client number   24 the coded block
// Every packet is 324 bytes.

inline constexpr uint16_t kCinemaAudioCode = 1082;
// A friend's voice (with the users at offsets 9 and 12, VideoPackets.h).
inline constexpr uint16_t kFriendAudioCode = 1089;
inline constexpr size_t kAudioPacketSize = 324;
inline constexpr size_t kMaxCodedBlock = kAudioPacketSize - MediaHeader::kSize;  // 300

using AudioPacket = std::array<uint8_t, kAudioPacketSize>;

// Code, length, sequence number and block; the sender and addressee are set per member with
// SetPacketPeers. False when the block is empty or longer than 300 bytes.
bool FillAudioPacket(AudioPacket& packet, uint16_t code, uint32_t sequence,
                     std::span<const uint8_t> coded);

struct AudioBlock {
    uint16_t code = 0;
    uint32_t sequence = 0;
    uint32_t sender = 0;
    uint32_t addressee = 0;
    std::span<const uint8_t> data;  // into the datagram
};
// nullopt when the datagram is shorter than its header and stated block, or the block length is
// 0 or above 300. The code is returned, not checked.
std::optional<AudioBlock> ParseAudioPacket(std::span<const uint8_t> datagram);

// Received blocks of a room, put back in sequence order (ProcessRemoteAudio and the pass of
// ProcessRemoteAudioThrd). The last sequence is the room's one counter: it also numbers the
// blocks the room sends. Thread-safe.
class AudioReorder {
public:
    static constexpr size_t kCatchUpBlocks = 5;

    struct Block {
        uint32_t sequence = 0;
        std::vector<uint8_t> data;
    };

    // False (dropped) when the sequence is not above the last one or already pending.
    bool Add(uint32_t sequence, std::span<const uint8_t> data);
    // The blocks to play now, in order; the last sequence moves to the last of them. Nothing
    // while at most four wait and the lowest is not the next one (unless after a reset);
    // otherwise everything pending.
    std::vector<Block> TakePlayable();
    // ClearMediaData.
    void Clear();
    uint32_t LastSequence() const;
    uint32_t NextOutgoingSequence();
    size_t Pending() const;

private:
    mutable std::mutex lock_;
    std::map<uint32_t, std::vector<uint8_t>> pending_;
    uint32_t last_ = 0;
};

// The largest absolute sample of a block of 16-bit mono PCM, limited to 32767.
int PeakLevel(std::span<const uint8_t> pcm16);
// The level meter's position (range 0..100) for a peak: peak / 20, held to the meter's range, so
// louder never reads lower.
int LevelMeterPosition(int peak);
