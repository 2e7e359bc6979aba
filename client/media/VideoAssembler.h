#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

// The receiving side of a room's video: keeps the pieces of each frame by frame id until the
// frame is complete, and hands complete frames to the display thread in frame-id order. When
// five or more frames wait it catches up: every waiting frame is taken at once, the complete
// ones drawn and the others given up.
//
// The last frame id is the room's one counter: it also numbers the frames the room sends.
// Thread-safe; the display thread draws what TakeDrawable returns without holding the lock.
class VideoAssembler {
public:
    static constexpr size_t kCatchUpFrames = 5;

    enum class AddResult { Stored, Late, Duplicate, Invalid };

    // `anyFirst`: after a reset the lowest complete frame is the next one, whatever its id (a
    // friend's stream that started before this window showed); otherwise that is frame 1.
    explicit VideoAssembler(bool anyFirst = false) : anyFirst_(anyFirst) {}

    struct Frame {
        uint32_t id = 0;
        std::vector<uint8_t> data;  // the pieces joined in index order
    };

    struct Counters {
        uint64_t piecesStored = 0;
        uint64_t piecesLate = 0;
        uint64_t piecesDuplicate = 0;
        uint64_t framesTaken = 0;    // complete frames handed out
        uint64_t framesDropped = 0;  // incomplete frames given up in a catch-up
    };

    // A piece of `frameId` (ProcessRemoteVideo): dropped when the id is not above the last frame
    // id or a piece of that index is already there. `count` is the frame's piece count.
    AddResult AddPiece(uint32_t frameId, int index, int count, std::span<const uint8_t> payload);

    // One pass of the display thread. Fewer than five frames waiting: the complete frames that
    // follow the last frame id without a gap (none after a reset unless the next is frame 1).
    // A frame still arriving stays until it completes or a catch-up gives it up. Five or more:
    // all of them. The last frame id moves past everything returned or given up.
    std::vector<Frame> TakeDrawable();

    // ClearMediaData: no frame pending, last frame id 0.
    void Clear();

    uint32_t LastFrameId() const;
    // The sending side: counts the counter up and returns the new frame's id.
    uint32_t NextOutgoingFrameId();
    size_t PendingFrames() const;
    Counters GetCounters() const;

private:
    struct Piece {
        int count = 0;
        std::vector<uint8_t> data;
    };
    using Pieces = std::map<int, Piece>;  // by index

    static bool IsComplete(const Pieces& p);
    static std::vector<uint8_t> Join(const Pieces& p);

    mutable std::mutex lock_;
    std::map<uint32_t, Pieces> pending_;
    uint32_t last_ = 0;
    const bool anyFirst_;
    Counters counters_;
};
