#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "protocol/TransferRecords.h"

// The unordered requests of one receiving job that are still on their way: which partner was
// asked for which pack, and until when an answer may take. The sweep skips packs in flight, so
// a wrap does not ask again for packs a holder still has queued, and requests go to the partner
// with the fewest packs outstanding, so no holder runs dry while another's queue grows.
//
// A pack counts as in flight until it arrives, until its request's deadline passes, or until
// the same partner answers a later request (a holder answers one requester's requests in
// order, so the earlier one was refused or its packet lost). Thread-safe: the request thread
// records and asks, the receiving threads note arrivals.
class RequestsInFlight {
public:
    using Clock = std::chrono::steady_clock;

    explicit RequestsInFlight(uint32_t packCount);

    // A request for `packNumbers` (from 1) sent to `partner`, answered by `deadline` or given up.
    void Record(uint32_t partner, std::span<const uint32_t> packNumbers,
                Clock::time_point deadline);
    // Pack `index` (from 0) was stored.
    void Arrived(uint32_t index);
    // Pack `index` was asked for and may still come.
    bool InFlight(uint32_t index, Clock::time_point now) const;
    // Packs asked of `partner` that may still come.
    uint32_t Outstanding(uint32_t partner, Clock::time_point now) const;
    // The partner with the fewest packs outstanding; ties go to the one asked longest ago.
    // `outstanding`, when given, receives that partner's count.
    std::optional<uint32_t> LeastLoaded(const std::vector<TransferRecord>& partners,
                                        Clock::time_point now,
                                        uint32_t* outstanding = nullptr) const;

private:
    struct Request {
        uint32_t seq = 0;  // 0: free
        uint32_t partner = 0;
        uint32_t outstanding = 0;
        Clock::time_point deadline;
    };
    // Requests older than the ring are taken as answered or lost.
    static constexpr size_t kRing = 256;

    bool Live(const Request& r, Clock::time_point now) const;
    const Request* Find(uint32_t seq) const;
    uint32_t OutstandingLocked(uint32_t partner, Clock::time_point now) const;

    mutable std::mutex lock_;
    std::vector<uint32_t> askedSeq_;  // per pack: the request that last asked for it
    std::vector<Request> ring_;
    uint32_t nextSeq_ = 1;
    // Per partner: the latest request of which a pack arrived.
    std::vector<std::pair<uint32_t, uint32_t>> answered_;
    std::vector<std::pair<uint32_t, uint32_t>> lastAsked_;  // partner, seq
};
