/*
 * Tracks which numbered request last asked for each pack and how many packs each request still
 * awaits. Record gives a request the next number and a slot in a ring of 256, Arrived takes packs
 * off it, and the queries count only requests that pass Live. Public methods take lock_
 * themselves; the private helpers expect it to be held.
 */
#include "client/transfer/RequestsInFlight.h"

#include <algorithm>
#include <utility>

namespace {

uint32_t Lookup(const std::vector<std::pair<uint32_t, uint32_t>>& table, uint32_t partner) {
    for (const auto& [p, seq] : table)
        if (p == partner) return seq;
    return 0;
}

void Raise(std::vector<std::pair<uint32_t, uint32_t>>& table, uint32_t partner, uint32_t seq) {
    for (auto& [p, s] : table)
        if (p == partner) {
            // Keeps the highest number, so a late pack of request 5 does not undo an answer to
            // request 7.
            s = std::max(s, seq);
            return;
        }
    table.emplace_back(partner, seq);
}

}  // namespace

RequestsInFlight::RequestsInFlight(uint32_t packCount) : askedSeq_(packCount, 0), ring_(kRing) {}

const RequestsInFlight::Request* RequestsInFlight::Find(uint32_t seq) const {
    if (seq == 0) return nullptr;
    const Request& r = ring_[seq % kRing];
    // Slots are reused: requests 3 and 259 share slot 3, so once 259 is recorded, 3 is no longer
    // found and its packs stop counting as in flight.
    return r.seq == seq ? &r : nullptr;
}

bool RequestsInFlight::Live(const Request& r, Clock::time_point now) const {
    // Equality keeps a partly answered request alive: with 7 as the latest answered, 5 is dead but
    // 7 still counts.
    return r.seq != 0 && r.outstanding > 0 && now < r.deadline &&
           Lookup(answered_, r.partner) <= r.seq;
}

void RequestsInFlight::Record(uint32_t partner, std::span<const uint32_t> packNumbers,
                              Clock::time_point deadline) {
    std::lock_guard guard(lock_);
    const uint32_t seq = nextSeq_++;
    // After an overflow 0 is skipped, since it marks a free slot and a pack with no request.
    if (nextSeq_ == 0) nextSeq_ = 1;
    Request& r = ring_[seq % kRing];
    r = Request{seq, partner, 0, deadline};
    for (uint32_t number : packNumbers) {
        // Pack numbers start at 1, so 0 and numbers above the pack count are left out of the
        // total.
        if (number == 0 || number > askedSeq_.size()) continue;
        askedSeq_[number - 1] = seq;
        ++r.outstanding;
    }
    Raise(lastAsked_, partner, seq);
}

void RequestsInFlight::Arrived(uint32_t index) {
    std::lock_guard guard(lock_);
    if (index >= askedSeq_.size()) return;
    // Clearing the entry makes a second arrival of the same pack find request 0 and change
    // nothing.
    const uint32_t seq = std::exchange(askedSeq_[index], 0);
    const Request* found = Find(seq);
    if (!found) return;
    Request& r = ring_[seq % kRing];
    if (r.outstanding > 0) --r.outstanding;
    Raise(answered_, r.partner, seq);
}

bool RequestsInFlight::InFlight(uint32_t index, Clock::time_point now) const {
    std::lock_guard guard(lock_);
    if (index >= askedSeq_.size()) return false;
    const Request* r = Find(askedSeq_[index]);
    return r && Live(*r, now);
}

// Call with lock_ held; the mutex is not recursive, so locking here would block LeastLoaded.
uint32_t RequestsInFlight::OutstandingLocked(uint32_t partner, Clock::time_point now) const {
    uint32_t n = 0;
    for (const Request& r : ring_)
        if (r.partner == partner && Live(r, now)) n += r.outstanding;
    return n;
}

uint32_t RequestsInFlight::Outstanding(uint32_t partner, Clock::time_point now) const {
    std::lock_guard guard(lock_);
    return OutstandingLocked(partner, now);
}

std::optional<uint32_t> RequestsInFlight::LeastLoaded(const std::vector<TransferRecord>& partners,
                                                      Clock::time_point now,
                                                      uint32_t* outstanding) const {
    std::lock_guard guard(lock_);
    std::optional<uint32_t> best;
    uint32_t bestLoad = 0, bestAsked = 0;
    for (const TransferRecord& p : partners) {
        const uint32_t load = OutstandingLocked(p.clientNumber, now);
        const uint32_t asked = Lookup(lastAsked_, p.clientNumber);
        // Loads 12, 4, 4 with last requests 9, 8, 6 pick the third partner. One never asked has 0
        // and wins a tie against those asked before. With no partners the result is empty and
        // `outstanding` stays untouched.
        if (!best || load < bestLoad || (load == bestLoad && asked < bestAsked)) {
            best = p.clientNumber;
            bestLoad = load;
            bestAsked = asked;
        }
    }
    if (best && outstanding) *outstanding = bestLoad;
    return best;
}
