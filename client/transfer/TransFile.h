#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer/RequestsInFlight.h"
#include "common/Event.h"
#include "protocol/TransferRecords.h"
#include "protocol/WireRecords.h"

inline constexpr uint32_t kPackSize = 1024;
// Requests queued at a job, all requesters together.
inline constexpr int kMaxPendingRequests = 10;
// Packs of one download asked of one partner and not yet come: half of the partner's queue.
inline constexpr uint32_t kMaxOutstandingPerPartner =
    kMaxPendingRequests / 2 * PackRequest::kSlots;
// Ordered requests: steps of 100 packs, at most 20 of them (2000 packs) ahead of the prefix.
inline constexpr int kOrderedSteps = 20;
inline constexpr int kOrderedLookahead = 2000;
// The packs at the end of the file that ordered mode asks for now and then.
inline constexpr uint32_t kTailPacks = 100;
// Attempts to write one arrived pack.
inline constexpr int kStoreAttempts = 10;

// The pack count of a file of `size` bytes (0 for an empty file).
constexpr uint32_t PackCount(uint32_t size) {
    return static_cast<uint32_t>((static_cast<uint64_t>(size) + kPackSize - 1) / kPackSize);
}

// The pacing values a job reads from the options, in ms.
struct TransferPacing {
    int requestIntervalMs = 900;  // T, the "download speed"
    int udpPauseMs = 5;
    int tcpPauseMs = 10;
};

// What a job needs of its owner (the transfer host): its tables, the server, the routes. Every
// call may come from any of the job's threads; none is made with a job lock held.
class ITransferJobHost {
public:
    virtual ~ITransferJobHost() = default;

    virtual uint32_t SelfClient() const = 0;
    virtual TransferPacing Pacing() const = 0;
    // The download folder, ending in '/', created when missing.
    virtual std::string DownloadFolder() = 0;
    // The peer's record in the online user table.
    virtual std::optional<OnlineUser> FindOnline(uint32_t client) const = 0;
    // One whole transfer packet to `peer` by its route, followed by the route's pause.
    virtual void SendToPeer(const OnlineUser& peer, std::span<const uint8_t> packet) = 0;
    // A copy of the file's partner list; nullopt when the partner table has no entry.
    virtual std::optional<std::vector<TransferRecord>> Partners(uint32_t fileId) const = 0;
    // 1122 for this job unless it is a friend job (those are not announced).
    virtual void StartTransFile(const FriendOffer& offer) = 0;
    // 1123.
    virtual void StopTransFile(const TransferRecord& record) = 0;
    // 1127 with the whole percentage.
    virtual void SendTransFinishedPer(uint32_t fileId, uint32_t percent) = 0;
};

// A partner chosen uniformly at random; nullopt when there is none.
std::optional<uint32_t> ChooseAnyPartner(const std::vector<TransferRecord>& partners);
// Ordered mode: among the partners at least as far as `ownPercentage`, else among the others.
std::optional<uint32_t> ChooseOrderedPartner(const std::vector<TransferRecord>& partners,
                                             float ownPercentage);

// Counters of one job, for the automation state and the benchmark.
struct TransferCounters {
    std::atomic<uint64_t> requestsSent{0};      // 1124 sent by this job
    std::atomic<uint64_t> requestsAnswered{0};  // requests this job answered
    std::atomic<uint64_t> packsSent{0};         // 1125 sent
    std::atomic<uint64_t> packsReceived{0};     // packs stored
    std::atomic<uint64_t> packsDropped{0};      // arrived packs not stored (present, stopped)
};

// One transfer job: a file cut into packs of 1024 bytes that this client either holds whole
// (a share or an offer) or receives. It answers the requests of its partners from its own
// thread (SendAbsentPackThrd) and, when receiving, builds the requests for the packs it lacks
// (called by the host's request thread). Made, registered and destroyed by its maker through
// the transfer host; held by shared_ptr so a thread that took it out of a table can finish with
// it after the table let go. A job never outlives its host.
//
// Locks: the job lock guards the request queues, the rotation and the pending count; the store
// lock makes stores of one job follow each other (disk writes included). The pack map, counts,
// positions and flags are atomics, read by the request thread without any lock.
class CTransFile {
public:
    CTransFile(ITransferJobHost& host, uint32_t fileId);
    // Stops the job with report and closes both files.
    ~CTransFile();
    CTransFile(const CTransFile&) = delete;
    CTransFile& operator=(const CTransFile&) = delete;

    // ---- fields its maker sets before SetFileSize / SetSaveFile
    uint32_t FileId() const { return fileId_; }
    // The name shown to users (UTF-8, no folders).
    std::string FileName() const;
    void SetFileName(const std::string& name);
    bool Receiving() const { return receiving_.load(); }
    void SetReceiving(bool on) { receiving_.store(on); }
    bool WholeFile() const { return wholeFile_.load(); }
    void SetWholeFile(bool on) { wholeFile_.store(on); }
    bool Ordered() const { return ordered_.load(); }
    void SetOrdered(bool on) { ordered_.store(on); }
    // A job that holds the whole file: prefix end at the last pack, percentage 100.
    void MarkWhole();

    // ---- state
    uint32_t Size() const { return size_; }
    uint32_t PackCountOf() const { return packCount_; }
    bool Running() const { return running_.load(); }
    bool Complete() const { return complete_.load(); }
    void SetComplete(bool on) { complete_.store(on); }
    float Percentage() const { return percentage_.load(); }
    void SetPercentage(float p) { percentage_.store(p); }
    uint32_t ReceivedCount() const { return received_.load(); }
    int32_t PrefixEnd() const { return prefixEnd_.load(); }
    void SetPrefixEnd(int32_t end) { prefixEnd_.store(end); }
    uint32_t SweepPosition() const { return sweep_.load(); }
    int OrderedStep() const { return orderedStep_.load(); }
    bool TailDone() const { return tailDone_.load(); }
    bool HasPack(uint32_t index) const;
    // The bytes of pack `packNumber` (1024, less for the last one; 0 outside the file).
    uint32_t PackLength(uint32_t packNumber) const;
    // The data file's path (UTF-8); empty before SetSaveFile.
    std::string LocalPath() const;
    std::string ProgressPath() const;
    bool DataFileOpen() const { return dataFd_.load() >= 0; }
    bool ProgressFileOpen() const { return progressFd_.load() >= 0; }
    int PendingCount() const;
    const TransferCounters& Counters() const { return counters_; }
    // The request thread's last sleep after this job's request (ms; 0 before the first).
    int LastRequestSleepMs() const { return lastSleepMs_.load(); }
    void SetLastRequestSleepMs(int ms) { lastSleepMs_.store(ms); }

    // ---- operations
    // Size and pack count, and a zeroed pack map. Once, before SetSaveFile.
    void SetFileSize(uint32_t size);
    // Opens the data file (receiving: read-write, made as long as the size) and, receiving, the
    // progress file, loading its marks into the pack map. An empty path means the download
    // folder and the job's file name. False when the data file cannot be opened.
    bool SetSaveFile(const std::string& path);
    // After loading a saved download: the received count and the prefix end from the pack map,
    // complete when every pack is there, the percentage.
    void CountLoadedPacks();
    // Starts and stops the job's thread; with report the server hears of it (1122, 1123).
    void StartTrans(bool report);
    void StopTrans(bool report);
    // Stops with report, closes and deletes the data file and the progress file.
    void DeleteFiles();

    // A peer's request: queued unless the pending limit is reached or it is a duplicate.
    // True when queued.
    bool AddAbsent(const PackRequest& request);
    // Answers one request (the packs it names that this job has), each pack by the route.
    void SendAbsentPack(const PackRequest& request);

    // ---- receiving side
    // Stores one arrived pack (number from 1). True when it was written.
    bool SaveDataToFile(std::span<const uint8_t> data, uint32_t length, uint32_t packNumber);
    // One request of this job's mode (unordered sweep or ordered step).
    void SendAbsentPackIdx();
    void SendOrderAbsentPackIdx();
    void SendTailAbsentPackIdx();
    void UpdatePercent();
    // This job's progress report (1127).
    void SendTransFinishedPer();

    // ---- the pure steps behind the requests, for tests and the benchmark
    // The next unordered request's slots, passing over packs still in flight; sets the complete
    // flag when a sweep from the front wrapped without finding a missing pack (then nullopt).
    // Advances the sweep position.
    std::optional<PackRequest> NextSweepRequest();
    // The unordered requests on their way (after SetFileSize).
    const RequestsInFlight* InFlight() const { return inFlight_.get(); }
    // The ordered request of step k and where its scan stopped; nullopt when nothing is to be
    // asked (also when it completed the job).
    struct OrderedScan {
        PackRequest request;
        uint32_t stopPosition = 0;
    };
    std::optional<OrderedScan> NextOrderedRequest();
    // Advances the ordered step after a request whose scan stopped at `stopPosition`.
    void AdvanceOrderedStep(uint32_t stopPosition);
    // The tail request; nullopt (and tail done) when the last packs are all present.
    std::optional<PackRequest> NextTailRequest();
    // Takes the next request to answer by the rotation, as the job's thread does; nullopt
    // when no requester has one waiting.
    std::optional<PackRequest> TakeNextRequest();

private:
    void SendAbsentPackThrd();
    void MarkPresent(uint32_t index);
    // Moves the prefix end forward over the present packs after it (never backward).
    void AdvancePrefix();
    PackRequest NewRequest(bool ordered) const;
    // Sends `request` as 1124 to `partner`; false when the partner is not online.
    bool SendRequestTo(const PackRequest& request, uint32_t partner);
    void CloseFiles();

    ITransferJobHost& host_;
    const uint32_t fileId_;

    mutable std::mutex fieldsLock_;  // the texts below
    std::string fileName_;
    std::string localPath_;
    std::string progressPath_;

    std::atomic<bool> receiving_{false};
    std::atomic<bool> wholeFile_{false};
    std::atomic<bool> ordered_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> complete_{false};
    std::atomic<bool> tailDone_{false};
    std::atomic<float> percentage_{0};
    std::atomic<uint32_t> received_{0};
    std::atomic<int32_t> prefixEnd_{-1};
    std::atomic<uint32_t> sweep_{0};
    std::atomic<int> orderedStep_{0};
    std::atomic<int> lastSleepMs_{0};

    uint32_t size_ = 0;
    uint32_t packCount_ = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> packMap_;
    std::unique_ptr<RequestsInFlight> inFlight_;

    std::atomic<int> dataFd_{-1};
    std::atomic<int> progressFd_{-1};
    std::mutex storeLock_;  // one store at a time; also opening and closing the files

    // The job lock and what it guards.
    mutable std::mutex lock_;
    std::map<uint32_t, std::list<PackRequest>> fifo_;                 // requester ->
    std::map<uint32_t, std::map<uint32_t, PackRequest>> orderedQueues_;  // requester -> first ->
    std::vector<uint32_t> rotation_;
    size_t rotationPos_ = 0;
    int pending_ = 0;
    std::condition_variable queued_;  // a request was queued, or the job stops

    // Starting and stopping the thread.
    std::mutex threadLock_;
    std::thread thread_;
    Event threadEnded_{true};

    TransferCounters counters_;
};
