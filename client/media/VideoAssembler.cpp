/*
 * Collects the pieces of video frames arriving in any order and gives out whole frames in id
 * order. AddPiece files each piece under its frame and index; TakeDrawable removes frames from
 * that store and moves the last id on, which in turn makes AddPiece refuse what arrives for them
 * afterwards. One lock guards the store, the last id and the counters.
 */
#include "client/media/VideoAssembler.h"

VideoAssembler::AddResult VideoAssembler::AddPiece(uint32_t frameId, int index, int count,
                                                   std::span<const uint8_t> payload) {
    if (payload.empty()) return AddResult::Invalid;
    std::lock_guard<std::mutex> g(lock_);
    if (frameId <= last_) {
        ++counters_.piecesLate;
        return AddResult::Late;
    }
    Pieces& pieces = pending_[frameId];
    // try_emplace leaves an existing piece untouched, so the first copy of an index wins.
    auto [it, added] = pieces.try_emplace(index);
    if (!added) {
        ++counters_.piecesDuplicate;
        return AddResult::Duplicate;
    }
    it->second.count = count;
    it->second.data.assign(payload.begin(), payload.end());
    ++counters_.piecesStored;
    return AddResult::Stored;
}

bool VideoAssembler::IsComplete(const Pieces& p) {
    // Compares the number of distinct indexes held with the count stated by the lowest one: pieces
    // 1 and 3 of 3 give 2, so the frame waits. A count of 0 never matches.
    return !p.empty() && p.size() == static_cast<size_t>(p.begin()->second.count);
}

std::vector<uint8_t> VideoAssembler::Join(const Pieces& p) {
    size_t total = 0;
    for (const auto& [index, piece] : p) total += piece.data.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const auto& [index, piece] : p)
        out.insert(out.end(), piece.data.begin(), piece.data.end());
    return out;
}

std::vector<VideoAssembler::Frame> VideoAssembler::TakeDrawable() {
    std::vector<Frame> out;
    std::map<uint32_t, Pieces> taken;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (pending_.empty()) return out;
        if (pending_.size() < kCatchUpFrames) {
            // In order only: the next id, complete. After a reset that is frame 1 (any, for
            // anyFirst).
            while (!pending_.empty()) {
                auto it = pending_.begin();
                // With anyFirst and complete frames 40 and 42 waiting, 40 goes out and last_
                // becomes 40; 42 then waits for 41.
                const bool next = it->first == last_ + 1 || (anyFirst_ && last_ == 0);
                if (!next || !IsComplete(it->second)) break;
                last_ = it->first;
                out.push_back(Frame{it->first, Join(it->second)});
                pending_.erase(it);
            }
            counters_.framesTaken += out.size();
            return out;
        }
        taken.swap(pending_);
        // Set under the same lock as the swap, so a late piece cannot reopen a taken frame: with 9
        // to 13 waiting, last_ becomes 13.
        last_ = taken.rbegin()->first;
    }
    // Catch-up: joined outside the lock, pieces keep arriving meanwhile.
    uint64_t dropped = 0;
    for (auto& [id, pieces] : taken) {
        if (IsComplete(pieces))
            out.push_back(Frame{id, Join(pieces)});
        else
            ++dropped;
    }
    std::lock_guard<std::mutex> g(lock_);
    counters_.framesTaken += out.size();
    counters_.framesDropped += dropped;
    return out;
}

// The counters keep running across a reset.
void VideoAssembler::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    pending_.clear();
    last_ = 0;
}

uint32_t VideoAssembler::LastFrameId() const {
    std::lock_guard<std::mutex> g(lock_);
    return last_;
}

uint32_t VideoAssembler::NextOutgoingFrameId() {
    std::lock_guard<std::mutex> g(lock_);
    return ++last_;
}

size_t VideoAssembler::PendingFrames() const {
    std::lock_guard<std::mutex> g(lock_);
    return pending_.size();
}

VideoAssembler::Counters VideoAssembler::GetCounters() const {
    std::lock_guard<std::mutex> g(lock_);
    return counters_;
}
