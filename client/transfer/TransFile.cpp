/*
 * Moves one file between this client and its peers in packs, as sender, receiver or both at once.
 * Requests from peers enter through AddAbsent, wait in queues per requester, and are answered by
 * the thread that StartTrans creates. In the other direction SendAbsentPackIdx asks partners for
 * missing packs, and SaveDataToFile stores what arrives and marks it in the pack map and the
 * progress file. Pack numbers count from 1, with 0 as an empty slot, while map indexes count from
 * 0. lock_ guards the queues, storeLock_ the files, fieldsLock_ the names and paths, and
 * threadLock_ starting and stopping.
 */
#include "client/transfer/TransFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "client/transfer/TransferNames.h"
#include "common/ErrorLog.h"
#include "common/Gbk.h"

namespace {

constexpr int kIdleSleepMs = 1000;
constexpr int kEmptyTurnSleepMs = 20;

std::mt19937& Rng() {
    // One generator per thread, so callers need no lock.
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

// Reads at a given position, so threads sharing the descriptor do not move each other's offset.
// The end of the file is no error: asking for 1000 bytes with 300 left gives true and got = 300.
bool ReadAll(int fd, uint8_t* out, size_t n, off_t at, size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pwrite(fd, data + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        // A write that takes no bytes counts as a failure, or the loop might never end. Bytes
        // written before a failure stay in the file.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

void CloseFd(std::atomic<int>& fd) {
    // The exchange takes the descriptor out before closing it, so two callers cannot close the
    // same number twice.
    const int f = fd.exchange(-1);
    if (f >= 0) ::close(f);
}

}  // namespace

namespace {

// How long a partner may take to answer a request when `packs` are queued there before its
// last one: the request interval, both pauses of every pack (the slower route), and a margin.
RequestsInFlight::Clock::duration AnswerTime(const TransferPacing& pacing, uint32_t packs) {
    // With pauses of 5 ms (UDP) and 8 ms (TCP), an interval of 200 ms and 30 packs, a pack costs
    // max(10, 8) = 10 ms and the result is 200 + 1000 + 2 * 30 * 10 = 1800 ms. The minimum of 1 ms
    // keeps the time growing with the queue when both pauses are 0.
    const int perPackMs = std::max(2 * pacing.udpPauseMs, pacing.tcpPauseMs);
    return std::chrono::milliseconds(pacing.requestIntervalMs + 1000 +
                                     2 * static_cast<int64_t>(packs) * std::max(perPackMs, 1));
}

}  // namespace

std::optional<uint32_t> ChooseAnyPartner(const std::vector<TransferRecord>& partners) {
    // An empty list must not go further: size() - 1 would wrap round to a huge upper bound.
    if (partners.empty()) return std::nullopt;
    std::uniform_int_distribution<size_t> pick(0, partners.size() - 1);
    return partners[pick(Rng())].clientNumber;
}

std::optional<uint32_t> ChooseOrderedPartner(const std::vector<TransferRecord>& partners,
                                             float ownPercentage) {
    // Partners at least as far on as this client are preferred. At an own 40 percent, partners at
    // 10, 40 and 70 leave the choice between the last two; the one at 10 is used only when nobody
    // is ahead.
    std::vector<TransferRecord> ahead, behind;
    for (const TransferRecord& p : partners)
        (p.percentage >= ownPercentage ? ahead : behind).push_back(p);
    return ChooseAnyPartner(ahead.empty() ? behind : ahead);
}

CTransFile::CTransFile(ITransferJobHost& host, uint32_t fileId) : host_(host), fileId_(fileId) {}

CTransFile::~CTransFile() {
    // The thread reads through dataFd_, so it is stopped before the files are closed. A job still
    // running reports to the host here, which therefore has to outlive it.
    Guarded("CTransFile::~CTransFile", [&] { StopTrans(true); });
    CloseFiles();
}

std::string CTransFile::FileName() const {
    // Returns a copy made under the lock, since another thread may be replacing the string.
    std::lock_guard guard(fieldsLock_);
    return fileName_;
}

void CTransFile::SetFileName(const std::string& name) {
    std::lock_guard guard(fieldsLock_);
    fileName_ = name;
}

std::string CTransFile::LocalPath() const {
    std::lock_guard guard(fieldsLock_);
    return localPath_;
}

std::string CTransFile::ProgressPath() const {
    std::lock_guard guard(fieldsLock_);
    return progressPath_;
}

void CTransFile::MarkWhole() {
    // The pack map is left alone: SendAbsentPack consults it only for a receiving job, so a file
    // shared from disk needs no marks.
    prefixEnd_.store(static_cast<int32_t>(packCount_) - 1);
    percentage_.store(100.0f);
}

bool CTransFile::HasPack(uint32_t index) const {
    // An index past the end counts as not present, so callers may probe beyond the last pack.
    return index < packCount_ && packMap_[index].load(std::memory_order_relaxed) != 0;
}

int CTransFile::PendingCount() const {
    std::lock_guard guard(lock_);
    return pending_;
}

// ---------------------------------------------------------------- files

void CTransFile::SetFileSize(uint32_t size) {
    // No lock is taken and the map is replaced, so this has to run before other threads use the
    // job, and before SetSaveFile, which loads saved marks into the new map.
    size_ = size;
    packCount_ = PackCount(size);
    packMap_ = std::make_unique<std::atomic<uint8_t>[]>(packCount_);
    for (uint32_t i = 0; i < packCount_; ++i) packMap_[i].store(0, std::memory_order_relaxed);
    inFlight_ = std::make_unique<RequestsInFlight>(packCount_);
}

// Returns true once the data file is open, even if the progress file could not be; the download
// then works but leaves no marks for a later run. It takes storeLock_ itself, so the caller must
// not hold it.
bool CTransFile::SetSaveFile(const std::string& requested) {
    bool ok = false;
    Guarded("CTransferSocket::SetSaveFile", [&] {
        std::lock_guard store(storeLock_);
        std::string path = requested;
        if (path.empty()) {
            // A job that already chose its path keeps it; else the download folder.
            path = LocalPath();
            if (path.empty()) path = host_.DownloadFolder() + SafeFileName(FileName());
        }
        const std::string progress = ProgressFilePath(path);
        {
            std::lock_guard guard(fieldsLock_);
            localPath_ = path;
            progressPath_ = progress;
        }
        CloseFd(dataFd_);
        CloseFd(progressFd_);
        // A job that only shares gets no progress file. progressFd_ stays at -1, which DeleteFiles
        // relies on.
        if (!receiving_.load()) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return;
            dataFd_.store(fd);
            ok = true;
            return;
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // The file gets its full length at once, so packs can be written at their places in any
        // order. Content already inside that length is kept, which resuming needs.
        if (::ftruncate(fd, static_cast<off_t>(size_)) != 0)
            ErrorLog::Write("CTransferSocket::SetSaveFile:SetLength");
        dataFd_.store(fd);
        ok = true;
        // Opened without O_CREAT first, to tell an earlier download from a new one: only an
        // existing file has marks to load.
        int pfd = ::open(progress.c_str(), O_RDWR | O_CLOEXEC);
        if (pfd >= 0) {
            std::vector<uint8_t> marks(packCount_, 0);
            size_t got = 0;
            ReadAll(pfd, marks.data(), marks.size(), 0, got);
            // One byte stands for one pack. If the file holds 6 bytes for 10 packs, the last 4
            // count as missing and are requested again. Only the map is filled here; the counts
            // come from CountLoadedPacks.
            for (size_t i = 0; i < got; ++i)
                if (marks[i] != 0) packMap_[i].store(1, std::memory_order_relaxed);
            progressFd_.store(pfd);
            return;
        }
        pfd = ::open(progress.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (pfd < 0) return;
        const std::vector<uint8_t> zeros(packCount_, 0);
        if (!zeros.empty()) WriteAll(pfd, zeros.data(), zeros.size(), 0);
        progressFd_.store(pfd);
    });
    return ok;
}

void CTransFile::CloseFiles() {
    std::lock_guard store(storeLock_);
    CloseFd(dataFd_);
    CloseFd(progressFd_);
}

// Derives the counters from the map. With packs 0, 1 and 3 of 4 present, received_ is 3,
// prefixEnd_ is 1 (the last index before the first gap) and the percentage is 75. If the first
// pack is missing, prefixEnd_ is -1.
void CTransFile::CountLoadedPacks() {
    uint32_t present = 0;
    for (uint32_t i = 0; i < packCount_; ++i)
        if (HasPack(i)) ++present;
    received_.store(present);
    int32_t end = -1;
    while (static_cast<uint32_t>(end + 1) < packCount_ && HasPack(static_cast<uint32_t>(end + 1)))
        ++end;
    prefixEnd_.store(end);
    // A job without packs also takes this branch, which keeps the division below from meeting a
    // zero.
    if (present == packCount_) {
        prefixEnd_.store(static_cast<int32_t>(packCount_) - 1);
        complete_.store(true);
        percentage_.store(100.0f);
    } else {
        percentage_.store(static_cast<float>(present) / static_cast<float>(packCount_) * 100.0f);
    }
}

void CTransFile::DeleteFiles() {
    // Stopping comes first because SaveDataToFile refuses packs once running_ is false; a late
    // pack could otherwise open the files again after they were removed.
    StopTrans(true);
    // Only a progress file this job opened is its own: a share's would-be progress path may
    // belong to another download beside it.
    const bool ownProgress = progressFd_.load() >= 0;
    // Sets progressFd_ to -1, so ownProgress has to be decided before it.
    CloseFiles();
    const std::string path = LocalPath(), progress = ProgressPath();
    if (!path.empty()) ::unlink(path.c_str());
    if (ownProgress && !progress.empty()) ::unlink(progress.c_str());
}

// ---------------------------------------------------------------- thread

void CTransFile::StartTrans(bool report) {
    std::lock_guard guard(threadLock_);
    if (running_.load()) return;
    FriendOffer offer;
    offer.fileId = fileId_;
    offer.fileName = CutText(Gbk::FromUtf8(FileName()), FriendOffer::kNameSize - 1);
    offer.fileSize = size_;
    offer.clientNumber = host_.SelfClient();
    if (report) host_.StartTransFile(offer);
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (thread_.joinable()) thread_.join();
    // Both the flag and the reset have to precede the new thread: it would leave its loop at once
    // on a false flag, and a reset after its Set would wipe out the signal.
    running_.store(true);
    threadEnded_.Reset();
    thread_ = std::thread([this] { SendAbsentPackThrd(); });
}

// Waits for the sending thread while holding threadLock_. It must therefore not be called from
// that thread, nor may the host start or stop this job from within StopTransFile.
void CTransFile::StopTrans(bool report) {
    std::lock_guard guard(threadLock_);
    if (!running_.load()) return;
    {
        // The flag changes under the lock the waiting thread tests it with. Otherwise the
        // notification could fall between its test and its sleep, and the stop would wait for the
        // whole timeout.
        std::lock_guard queues(lock_);
        running_.store(false);
    }
    queued_.notify_all();
    if (report) {
        TransferRecord r;
        r.fileId = fileId_;
        r.clientNumber = host_.SelfClient();
        r.percentage = percentage_.load();
        host_.StopTransFile(r);
    }
    // The thread sees the flag within one sleep or after the pack it is sending.
    if (thread_.joinable()) thread_.join();
}

void CTransFile::SendAbsentPackThrd() {
    while (running_.load()) {
        // A return inside this lambda ends one pass only; the while condition decides whether the
        // thread goes on.
        Guarded("CTransFile::SendAbsentPackThrd", [&] {
            {
                std::unique_lock guard(lock_);
                if ((fifo_.empty() && orderedQueues_.empty()) || rotation_.empty()) {
                    // Nobody asked yet: the first request ends the wait at once.
                    queued_.wait_for(guard, std::chrono::milliseconds(kIdleSleepMs),
                                     [&] { return pending_ > 0 || !running_.load(); });
                    return;
                }
            }
            const std::optional<PackRequest> request = TakeNextRequest();
            if (!request) {
                // This requester's turn is empty: a short sleep, cut short when anybody's
                // request waits.
                std::unique_lock guard(lock_);
                queued_.wait_for(guard, std::chrono::milliseconds(kEmptyTurnSleepMs),
                                 [&] { return pending_ > 0 || !running_.load(); });
                return;
            }
            SendAbsentPack(*request);
        });
    }
    threadEnded_.Set();
}

// ---------------------------------------------------------------- requests of peers

bool CTransFile::AddAbsent(const PackRequest& request) {
    // Returns false when the queues are full or this requester already has a request of the same
    // kind with the same first pack. With one starting at pack 5 waiting, another starting at 5 is
    // refused even if its other packs differ.
    std::lock_guard guard(lock_);
    if (pending_ >= kMaxPendingRequests) return false;
    const uint32_t requester = request.requester;
    // Has to be settled before the insertions below, since operator[] creates the entry. It keeps
    // a requester from entering rotation_ twice and getting two turns per round.
    const bool known = fifo_.count(requester) || orderedQueues_.count(requester);
    if (request.ordered) {
        auto it = orderedQueues_.find(requester);
        if (it != orderedQueues_.end() && it->second.count(request.FirstPack())) return false;
        orderedQueues_[requester].emplace(request.FirstPack(), request);
    } else {
        auto it = fifo_.find(requester);
        if (it != fifo_.end() &&
            std::any_of(it->second.begin(), it->second.end(), [&](const PackRequest& q) {
                return q.FirstPack() == request.FirstPack();
            }))
            return false;
        fifo_[requester].push_back(request);
    }
    if (!known) rotation_.push_back(requester);
    ++pending_;
    queued_.notify_all();
    return true;
}

// Gives each requester one request per turn, so a long queue cannot hold up the others. If A has
// three waiting and B one, the calls give A, B, A, nothing, A. An empty result therefore means
// only that this requester has nothing, not that all queues are empty.
std::optional<PackRequest> CTransFile::TakeNextRequest() {
    std::lock_guard guard(lock_);
    if (rotation_.empty()) return std::nullopt;
    if (rotationPos_ >= rotation_.size()) rotationPos_ = 0;
    const uint32_t requester = rotation_[rotationPos_++];
    if (auto it = fifo_.find(requester); it != fifo_.end() && !it->second.empty()) {
        PackRequest r = it->second.front();
        it->second.pop_front();
        --pending_;
        return r;
    }
    if (auto it = orderedQueues_.find(requester); it != orderedQueues_.end() && !it->second.empty()) {
        PackRequest r = it->second.begin()->second;
        it->second.erase(it->second.begin());
        --pending_;
        return r;
    }
    return std::nullopt;
}

void CTransFile::SendAbsentPack(const PackRequest& request) {
    Guarded("CTransFile::SendAbsentPack", [&] {
        const int fd = dataFd_.load();
        if (!running_.load() || fd < 0) return;
        const std::optional<OnlineUser> peer = host_.FindOnline(request.requester);
        // The request has already left its queue, so one from a peer who is no longer online is
        // dropped.
        if (!peer) return;
        const bool receiving = receiving_.load();
        // Each pack is read straight into its packet: one copy from the disk to the socket.
        std::vector<std::array<uint8_t, kPackDataPacketSize>> packets;
        std::vector<std::pair<uint32_t, uint16_t>> kept;  // pack number, bytes
        packets.reserve(PackRequest::kSlots);
        for (uint32_t number : request.packs) {
            if (!running_.load()) return;
            if (number == 0 || number > packCount_) continue;
            // While downloading, only packs already stored may be served: the file has its full
            // length from the start, so a missing pack would read as if it were data.
            if (receiving && !HasPack(number - 1)) continue;
            // The new packet is zeroed, so behind a short last pack the rest of the block goes out
            // as zeros. A failed read removes it again, which keeps packets[i] and kept[i] about
            // the same pack.
            packets.emplace_back();
            size_t got = 0;
            if (!ReadAll(fd, packets.back().data() + TransferHeader::kSize, kPackSize,
                         static_cast<off_t>(number - 1) * kPackSize, got) ||
                got == 0) {
                packets.pop_back();
                continue;
            }
            kept.emplace_back(number, static_cast<uint16_t>(got));
        }
        counters_.requestsAnswered.fetch_add(1);
        const uint32_t self = host_.SelfClient();
        for (size_t i = 0; i < kept.size(); ++i) {
            if (!running_.load()) return;
            auto& packet = packets[i];
            WritePackDataHeader(packet, fileId_, kept[i].first, kept[i].second, self,
                                request.requester);
            host_.SendToPeer(*peer, packet);
            counters_.packsSent.fetch_add(1);
        }
    });
}

// ---------------------------------------------------------------- receiving

bool CTransFile::SaveDataToFile(std::span<const uint8_t> data, uint32_t length,
                                uint32_t packNumber) {
    // A pack must be exactly as long as its place in the file: a longer last pack would grow
    // the file, a short one would leave a hole marked present.
    if (!running_.load() || packNumber == 0 || packNumber > packCount_ ||
        length != PackLength(packNumber) || data.size() < length || HasPack(packNumber - 1)) {
        counters_.packsDropped.fetch_add(1);
        return false;
    }
    const uint32_t index = packNumber - 1;
    bool stored = false;
    Guarded("CTransFile::SaveDataToFile", [&] {
        // Held over the test, the write and the mark, so the same pack arriving on two connections
        // is stored and counted once.
        std::unique_lock store(storeLock_);
        if (HasPack(index)) return;  // the same pack from another connection just now
        if (dataFd_.load() < 0) {
            // SetSaveFile takes storeLock_ itself. While it is free another thread may store this
            // pack, and reopening may load its mark, hence the second HasPack test below.
            store.unlock();
            SetSaveFile({});
            store.lock();
            if (HasPack(index)) return;
        }
        const int fd = dataFd_.load();
        for (int attempt = 0; attempt < kStoreAttempts && !stored; ++attempt) {
            if (fd >= 0 && WriteAll(fd, data.data(), length, static_cast<off_t>(index) * kPackSize))
                stored = true;
            else
                ErrorLog::Write("CTransFile::SaveDataToFile:WriteErr");
        }
        if (!stored) return;
        // Marked only after the data is written, with the progress file last. A progress byte
        // without its data would be taken for a stored pack on the next run, whereas a lost
        // progress byte only causes the pack to be fetched again.
        MarkPresent(index);
        if (const int pfd = progressFd_.load(); pfd >= 0) {
            const uint8_t one = 1;
            WriteAll(pfd, &one, 1, static_cast<off_t>(index));
        }
    });
    if (stored)
        counters_.packsReceived.fetch_add(1);
    else
        counters_.packsDropped.fetch_add(1);
    return stored;
}

uint32_t CTransFile::PackLength(uint32_t packNumber) const {
    if (packNumber == 0 || packNumber > packCount_) return 0;
    if (packNumber < packCount_) return kPackSize;
    // Only the last pack may be short: if 3 packs of 1000 bytes hold a file of 2500, it is 2500 -
    // 2 * 1000 = 500 bytes long. An exact multiple gives a full pack, not 0.
    return size_ - (packCount_ - 1) * kPackSize;
}

// The caller holds storeLock_ and has found the pack missing; a second call for the same index
// would count it twice. The mark has to be set before AdvancePrefix, which reads it.
void CTransFile::MarkPresent(uint32_t index) {
    packMap_[index].store(1, std::memory_order_relaxed);
    received_.fetch_add(1);
    if (inFlight_) inFlight_->Arrived(index);
    AdvancePrefix();
}

// Moves prefixEnd_ over every pack now present without a gap: from 1, with 2 and 3 present and 4
// missing, it goes to 3. Both storing and NextOrderedRequest call it, so the new value is set by
// compare and exchange.
void CTransFile::AdvancePrefix() {
    int32_t current = prefixEnd_.load();
    for (;;) {
        int32_t next = current;
        while (static_cast<uint32_t>(next + 1) < packCount_ &&
               HasPack(static_cast<uint32_t>(next + 1)))
            ++next;
        if (next == current) return;
        // Only forward: another thread may have moved it further meanwhile.
        if (prefixEnd_.compare_exchange_weak(current, next)) return;
        // A failed exchange has loaded the present value into current. If that is already as far
        // as next, the work is done; if not, including when the weak form fails for no reason, the
        // scan is repeated from there.
        if (current >= next) return;
    }
}

void CTransFile::UpdatePercent() {
    const uint32_t received = received_.load();
    // Also true for a job without packs, which avoids dividing by zero.
    if (received >= packCount_) {
        complete_.store(true);
        percentage_.store(100.0f);
        return;
    }
    const float p = static_cast<float>(received) / static_cast<float>(packCount_) * 100.0f;
    percentage_.store(std::clamp(p, 0.0f, 100.0f));
}

void CTransFile::SendTransFinishedPer() {
    // Cut off, not rounded: 99.9 is reported as 99.
    host_.SendTransFinishedPer(fileId_, static_cast<uint32_t>(std::trunc(percentage_.load())));
}

PackRequest CTransFile::NewRequest(bool ordered) const {
    PackRequest r;
    r.fileId = fileId_;
    r.requester = host_.SelfClient();
    r.ordered = ordered ? 1 : 0;
    return r;
}

// Collects missing packs from where the last call stopped, so repeated calls go through the whole
// file. Packs already on their way are passed over. An empty result means either that the file is
// complete or that this stretch has nothing to ask for at present.
std::optional<PackRequest> CTransFile::NextSweepRequest() {
    PackRequest r = NewRequest(false);
    const uint32_t front = static_cast<uint32_t>(prefixEnd_.load() + 1);
    uint32_t pos = sweep_.load();
    const bool fromFront = pos == front;
    bool wrapped = false;
    size_t filled = 0, onTheirWay = 0;
    const auto now = RequestsInFlight::Clock::now();
    while (filled < PackRequest::kSlots) {
        if (pos >= packCount_) {
            // The next call starts at the first gap. Going on from there in this call could put
            // the same pack into the request twice.
            pos = front;
            wrapped = true;
            break;
        }
        if (!HasPack(pos)) {
            if (inFlight_ && inFlight_->InFlight(pos, now))
                ++onTheirWay;
            else
                r.packs[filled++] = pos + 1;
        }
        ++pos;
    }
    sweep_.store(pos);
    // Only a scan from the first gap to the end that met neither a missing pack nor one on its way
    // proves the file complete. A scan begun further on says nothing about the packs before it.
    if (fromFront && wrapped && filled == 0 && onTheirWay == 0) {
        percentage_.store(100.0f);
        complete_.store(true);
        return std::nullopt;
    }
    if (filled == 0) return std::nullopt;
    return r;
}

std::optional<CTransFile::OrderedScan> CTransFile::NextOrderedRequest() {
    const int k = orderedStep_.load();
    OrderedScan scan;
    scan.request = NewRequest(true);
    if (static_cast<uint32_t>(prefixEnd_.load() + 1) >= packCount_) return std::nullopt;
    AdvancePrefix();
    // Step k starts k requests beyond the first missing pack: with that pack at index 100 and k =
    // 3, at 100 + 3 * kSlots. The sum is made in 64 bits so that it cannot wrap near the end of a
    // very large file.
    uint64_t pos = static_cast<uint64_t>(prefixEnd_.load() + 1) +
                   static_cast<uint64_t>(k) * PackRequest::kSlots;
    size_t filled = 0;
    bool end = false;
    while (filled < PackRequest::kSlots) {
        if (pos >= packCount_) {
            end = true;
            break;
        }
        if (!HasPack(static_cast<uint32_t>(pos)))
            scan.request.packs[filled++] = static_cast<uint32_t>(pos + 1);
        ++pos;
    }
    scan.stopPosition = static_cast<uint32_t>(std::min<uint64_t>(pos, packCount_));
    // Only step 0 begins at the first gap, so only there does an empty scan up to the end prove
    // that all packs are present.
    if (k == 0 && end && filled == 0) {
        percentage_.store(100.0f);
        complete_.store(true);
        return std::nullopt;
    }
    return scan;
}

void CTransFile::AdvanceOrderedStep(uint32_t stopPosition) {
    int k = orderedStep_.load() + 1;
    // Returns to the first gap after the last step, or once the scan has run too far ahead of it.
    // With prefixEnd_ at 99 and a stop at 500 the distance is 401. The subtraction is signed
    // because prefixEnd_ may be -1.
    if (k >= kOrderedSteps ||
        static_cast<int64_t>(stopPosition) - prefixEnd_.load() > kOrderedLookahead)
        k = 0;
    orderedStep_.store(k);
}

std::optional<PackRequest> CTransFile::NextTailRequest() {
    PackRequest r = NewRequest(false);
    size_t filled = 0;
    // Files of kTailPacks packs or fewer are searched whole; the test also prevents an unsigned
    // wrap.
    const uint32_t first = packCount_ > kTailPacks ? packCount_ - kTailPacks : 0;
    // Runs backwards over pack numbers: with 1000 and 998 missing at the end of 1000 packs, the
    // slots become 1000, 998.
    for (uint32_t i = packCount_; i > first && filled < PackRequest::kSlots; --i)
        if (!HasPack(i - 1)) r.packs[filled++] = i;
    if (filled == 0) {
        tailDone_.store(true);
        return std::nullopt;
    }
    return r;
}

bool CTransFile::SendRequestTo(const PackRequest& request, uint32_t partner) {
    const std::optional<OnlineUser> peer = host_.FindOnline(partner);
    if (!peer) return false;
    const auto packet = MakePackRequestPacket(request, host_.SelfClient(), partner);
    host_.SendToPeer(*peer, packet);
    counters_.requestsSent.fetch_add(1);
    return true;
}

void CTransFile::SendAbsentPackIdx() {
    Guarded("CTransFile::SendAbsentPackIdx", [&] {
        if (!running_.load()) return;
        if (ordered_.load()) {
            SendOrderAbsentPackIdx();
            return;
        }
        const auto partners = host_.Partners(fileId_);
        const auto now = RequestsInFlight::Clock::now();
        std::optional<uint32_t> partner;
        uint32_t load = 0;
        if (partners) partner = inFlight_->LeastLoaded(*partners, now, &load);
        // Every partner has half its queue of this job's packs: asking more would only be
        // refused there, so this pass waits.
        if (partner && load >= kMaxOutstandingPerPartner) return;
        // Runs even without a partner, because the sweep is also what discovers that the file is
        // complete. Packs picked but not sent are not recorded as on their way, so a later sweep
        // picks them again.
        const std::optional<PackRequest> r = NextSweepRequest();
        if (!r || !partner || !SendRequestTo(*r, *partner)) return;
        std::span<const uint32_t> slots(r->packs);
        // Slots are filled from the front, so the first 0 ends the used ones.
        const auto used = std::find(slots.begin(), slots.end(), 0u) - slots.begin();
        // Recorded only after sending succeeded. The time allowed covers the partner's existing
        // load as well: 10 packs outstanding and 20 new ones are given the time of 30.
        inFlight_->Record(*partner, slots.first(used),
                          now + AnswerTime(host_.Pacing(), load + static_cast<uint32_t>(used)));
    });
}

void CTransFile::SendOrderAbsentPackIdx() {
    Guarded("CTransFile::SendOrderAbsentPackIdx", [&] {
        // At steps 0, 10, 20 and so on the end of the file is requested too, until NextTailRequest
        // finds nothing missing there.
        if (orderedStep_.load() % 10 == 0 && !tailDone_.load()) SendTailAbsentPackIdx();
        const std::optional<OrderedScan> scan = NextOrderedRequest();
        if (!scan || !running_.load()) return;
        const auto partners = host_.Partners(fileId_);
        if (partners) {
            const auto partner = ChooseOrderedPartner(*partners, percentage_.load());
            if (!partner) return;  // the step stays
            SendRequestTo(scan->request, *partner);
        }
        // The step moves on even if the partner turned out to be offline: packs still missing are
        // met again when the steps return to 0.
        AdvanceOrderedStep(scan->stopPosition);
    });
}

void CTransFile::SendTailAbsentPackIdx() {
    Guarded("CTransFile::SendTailAbsentPackIdx", [&] {
        const std::optional<PackRequest> r = NextTailRequest();
        if (!r || !running_.load()) return;
        const auto partners = host_.Partners(fileId_);
        if (!partners) return;
        if (auto partner = ChooseAnyPartner(*partners)) SendRequestTo(*r, *partner);
    });
}
