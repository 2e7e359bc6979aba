/*
 * Keeps the transfer jobs in two tables, ordinary and friend jobs, beside the partner lists and
 * the last reported percentages, which are keyed by file id under the same lock. One worker thread
 * has the receiving jobs ask for the packs they lack, another refreshes the percentages and
 * reports the growth. Peer datagrams are checked, matched to jobs by file id and handed over as
 * requests to queue or packs to store; what jobs send comes back through SendToPeer, which picks
 * the route and paces the thread. Work that sends, stores or stops a job is done on shared_ptr
 * copies after the tables' lock is released, because jobs call back into this host.
 */
#include "client/transfer/TransferHost.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "client/platform/Automation.h"
#include "client/platform/WindowMessages.h"
#include "client/transfer/TransferNames.h"
#include "common/ErrorLog.h"
#include "common/ExitFlag.h"
#include "common/Gbk.h"
#include "protocol/ClientIds.h"

namespace {

// ShareFile narrows the size to uint32_t, so 4294967295 bytes is the last size that passes and one
// byte more is refused.
constexpr uint64_t kMaxShareSize = 0xFFFFFFFFull;  // the size field is 32 bits

using Clock = std::chrono::steady_clock;

// The pause after a packet, kept as a deadline per sending thread: `ms` after the previous
// deadline, so the time the sleeps oversleep does not add up over thousands of packets. A
// thread that fell behind by more than one pause (it waited for work) starts afresh.
void PauseAfterSend(Clock::time_point sendStart, int ms) {
    // A pause of 0 leaves the thread's deadline as it was.
    if (ms <= 0) return;
    thread_local Clock::time_point next{};
    const auto pause = std::chrono::milliseconds(ms);
    // With a pause of 10 ms and a last deadline at 100, a send starting at 103 gives 110, however
    // late the sleep before it woke. A send starting at 150 finds 110 already past and gives 160,
    // so lost time is not made up by a burst.
    next = next + pause < sendStart ? sendStart + pause : next + pause;
    std::this_thread::sleep_until(next);
}

// A percentage from outside: NaN and out-of-range values are pinned to 0..100.
float CleanPercentage(float p) { return std::isfinite(p) ? std::clamp(p, 0.0f, 100.0f) : 0.0f; }

}  // namespace

TransferHost::TransferHost() : TransferHost(TransferHostLinks{}) {}

TransferHost::TransferHost(TransferHostLinks links)
    : links_(std::move(links)), stateHook_(std::make_shared<const TransferHost*>(this)) {
    // The provider holds only a weak pointer to the hook, so being registered does not keep the
    // hook alive. After the host is gone either lock() fails or the pointer inside is null, and
    // nothing is written to the state.
    Automation::AddStateProvider(
        [weak = std::weak_ptr<const TransferHost*>(stateHook_)](nlohmann::json& out) {
            if (auto p = weak.lock(); p && *p) (*p)->DescribeState(out);
        });
}

// The order matters: the state provider is cut off first, then the workers are joined so that no
// pass still holds copies of jobs, and the jobs go last. A job's destructor stops it with report,
// which calls back into this host, so that has to happen while the members still exist.
TransferHost::~TransferHost() {
    *stateHook_ = nullptr;
    StopWorkers();
    DeleteAllJobs();
}

void TransferHost::SetLinks(TransferHostLinks links) {
    std::lock_guard guard(linksLock_);
    links_ = std::move(links);
}

TransferHostLinks TransferHost::Links() const {
    std::lock_guard guard(linksLock_);
    return links_;
}

// The pointer is loaded anew for each packet; while it is null, packets for a TCP route are
// dropped without a pause.
void TransferHost::SetTcpLinks(ITcpPeerLinks* links) { tcp_.store(links); }

void TransferHost::SetView(ITransferView* view) { view_ = view; }

void TransferHost::SetConnectUserHandler(
    std::function<void(uint32_t, std::span<const uint8_t>)> handler) {
    std::lock_guard guard(linksLock_);
    connectUser_ = std::move(handler);
}

// The handler is copied out and called with the links lock released, so it can use this host's
// links itself.
void TransferHost::ProcessTcpConnectUser(uint32_t peerClient, std::span<const uint8_t> request) {
    std::function<void(uint32_t, std::span<const uint8_t>)> handler;
    {
        std::lock_guard guard(linksLock_);
        handler = connectUser_;
    }
    if (handler) handler(peerClient, request);
}

// ---------------------------------------------------------------- job host

uint32_t TransferHost::SelfClient() const {
    std::lock_guard guard(linksLock_);
    return links_.selfClient ? links_.selfClient() : 0;
}

// Without an options link the defaults of OptionData apply. The request interval is kept at 1 ms
// or more (0 becomes 1, 70000 becomes 60000), while the two upload pauses may be 0, which turns
// the pause after a send off.
TransferPacing TransferHost::Pacing() const {
    OptionData o;
    {
        std::lock_guard guard(linksLock_);
        if (links_.options) o = links_.options();
    }
    return {std::clamp(o.downloadSpeed, 1, 60000), std::clamp(o.udpUploadSpeed, 0, 1000),
            std::clamp(o.tcpUploadSpeed, 0, 1000)};
}

std::string TransferHost::DownloadFolder() {
    std::string folder, profile;
    {
        std::lock_guard guard(linksLock_);
        if (links_.options) folder = links_.options().downloadFolder;
        profile = links_.profileFolder;
    }
    // With no folder in the options the downloads go under the profile: "/p" gives "/p/down/", and
    // an empty profile gives "./down/".
    if (folder.empty()) {
        folder = profile.empty() ? std::string(".") : profile;
        if (folder.back() != '/') folder.push_back('/');
        folder.append("down/");
    }
    if (folder.back() != '/') folder.push_back('/');
    std::error_code ec;
    // The error_code form does not throw on a file system error: the path is returned even if the
    // folder could not be made, and opening the data file then shows the failure.
    std::filesystem::create_directories(folder, ec);
    return folder;
}

std::optional<OnlineUser> TransferHost::FindOnline(uint32_t client) const {
    std::function<std::optional<OnlineUser>(uint32_t)> find;
    {
        std::lock_guard guard(linksLock_);
        find = links_.findOnline;
    }
    // Client 0 stands for nobody and is refused before the lookup, which runs without the links
    // lock.
    if (!find || client == 0) return std::nullopt;
    return find(client);
}

// Sends one packet by the peer's route. The three link functions are copied first, so that neither
// the send nor the sleep after it holds the links lock and stalls the other threads. A packet
// without a destination or a link is dropped silently; the caller gets no result.
void TransferHost::SendToPeer(const OnlineUser& peer, std::span<const uint8_t> packet) {
    std::function<int(uint32_t)> routeKind;
    std::function<std::optional<TransferUdpDestination>(const OnlineUser&)> destination;
    std::function<int(std::span<const uint8_t>, const TransferUdpDestination&)> sendUdp;
    {
        std::lock_guard guard(linksLock_);
        routeKind = links_.routeKind;
        destination = links_.udpDestination;
        sendUdp = links_.sendUdp;
    }
    const int kind = routeKind ? routeKind(peer.clientNumber) : 0;
    const TransferPacing pacing = Pacing();
    // Taken before the send, so the time the send itself needs counts as part of the pause.
    const Clock::time_point start = Clock::now();
    // Kinds 0 and 2 go out as UDP datagrams, and 0 is also what a missing routeKind link gives.
    // Other kinds are passed on to the TCP links.
    if (kind == 0 || kind == 2) {
        if (!destination || !sendUdp) return;
        const std::optional<TransferUdpDestination> to = destination(peer);
        if (!to) return;
        sendUdp(packet, *to);
        // The transfer's pause comes on top of the socket's own pause after every datagram
        // (the same option): two pauses from one send to the next.
        PauseAfterSend(start, 2 * pacing.udpPauseMs);
        return;
    }
    ITcpPeerLinks* tcp = tcp_.load();
    // The pause follows only a packet the TCP links took; the UDP branch above pauses whatever
    // sendUdp returned.
    if (tcp && tcp->SendTransferPacket(peer.clientNumber, kind, packet))
        PauseAfterSend(start, pacing.tcpPauseMs);
}

std::optional<std::vector<TransferRecord>> TransferHost::Partners(uint32_t fileId) const {
    std::lock_guard guard(lock_);
    auto it = partners_.find(fileId);
    if (it == partners_.end()) return std::nullopt;
    return it->second;
}

// The friend test looks in the table, so a friend job has to be registered before it is started
// with report, or it would be announced like any other.
void TransferHost::StartTransFile(const FriendOffer& offer) {
    {
        std::lock_guard guard(lock_);
        if (friendJobs_.count(offer.fileId)) return;  // friend transfers are not announced
    }
    ServerMsgHeader h = MakeServerMsgHeader(MSG_START_TRANSFER, 0, 0, {}, SelfClient());
    const auto payload = offer.Packed();
    if (auto send = Links().sendServerMsg) send(h, payload);
}

void TransferHost::StopTransFile(const TransferRecord& record) {
    ServerMsgHeader h = MakeServerMsgHeader(MSG_STOP_TRANSFER, 0, 0, {}, SelfClient());
    const auto payload = record.Packed();
    if (auto send = Links().sendServerMsg) send(h, payload);
}

void TransferHost::SendTransFinishedPer(uint32_t fileId, uint32_t percent) {
    // The file id and the percentage travel in two signed header fields with no payload; an id of
    // 2^31 or more keeps its bits but reads as negative there.
    ServerMsgHeader h = MakeServerMsgHeader(MSG_TRANSFER_PROGRESS, static_cast<int32_t>(fileId),
                                            static_cast<int32_t>(percent), {}, SelfClient());
    if (auto send = Links().sendServerMsg) send(h, {});
}

// ---------------------------------------------------------------- tables

std::shared_ptr<CTransFile> TransferHost::FindJob(uint32_t fileId) const {
    std::lock_guard guard(lock_);
    auto it = jobs_.find(fileId);
    return it == jobs_.end() ? nullptr : it->second;
}

std::shared_ptr<CTransFile> TransferHost::FindFriendJob(uint32_t fileId) const {
    std::lock_guard guard(lock_);
    auto it = friendJobs_.find(fileId);
    return it == friendJobs_.end() ? nullptr : it->second;
}

// Only the ordinary jobs; friend jobs are left out.
std::vector<std::shared_ptr<CTransFile>> TransferHost::Jobs() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<CTransFile>> out;
    for (const auto& [id, job] : jobs_) out.push_back(job);
    return out;
}

// Turns a missing entry into an empty list. HasPartnerEntry tells the two apart: registering a job
// creates the entry, stopping a download removes it.
std::vector<TransferRecord> TransferHost::PartnersOf(uint32_t fileId) const {
    return Partners(fileId).value_or(std::vector<TransferRecord>{});
}

bool TransferHost::HasPartnerEntry(uint32_t fileId) const {
    std::lock_guard guard(lock_);
    return partners_.count(fileId) != 0;
}

// A client that is a partner for several files appears once.
std::vector<uint32_t> TransferHost::PartnerClients() const {
    std::vector<uint32_t> out;
    std::lock_guard guard(lock_);
    for (const auto& [id, list] : partners_)
        for (const TransferRecord& p : list)
            if (std::find(out.begin(), out.end(), p.clientNumber) == out.end())
                out.push_back(p.clientNumber);
    return out;
}

std::optional<float> TransferHost::ReportedProgress(uint32_t fileId) const {
    std::lock_guard guard(lock_);
    auto it = progress_.find(fileId);
    if (it == progress_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<CTransFile> TransferHost::FindJobByPath(const std::string& path) const {
    std::lock_guard guard(lock_);
    for (const auto& [id, job] : jobs_) {
        const std::string p = job->LocalPath();
        // The comparison ignores case, so "/a/Film.avi" finds a job on "/a/film.avi". The length
        // is compared first because it is cheap and because strcasecmp stops at a null byte.
        if (p.size() == path.size() && strcasecmp(p.c_str(), path.c_str()) == 0) return job;
    }
    return nullptr;
}

bool TransferHost::PathTaken(const std::string& path) const {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as taken. The disk is
    // asked before the lock is taken, to keep the tables free meanwhile.
    if (::lstat(path.c_str(), &st) == 0) return true;
    std::lock_guard guard(lock_);
    // A job can own a path that does not exist on disk yet, such as a download whose file could
    // not be opened. Its progress file's path is reserved in the same way.
    for (const auto* table : {&jobs_, &friendJobs_})
        for (const auto& [id, job] : *table)
            if (job->LocalPath() == path || job->ProgressPath() == path) return true;
    return false;
}

// Adds the job to one table and never replaces: false means the id is already there. The other
// table is not looked at, so one id can stand in both, which the packet handlers allow for.
// Partners can be known before the job, since ProcessStartTransFile creates entries for ids
// without one.
bool TransferHost::RegisterJob(const std::shared_ptr<CTransFile>& job, bool friendJob) {
    if (!job) return false;
    std::lock_guard guard(lock_);
    auto& table = friendJob ? friendJobs_ : jobs_;
    if (!table.emplace(job->FileId(), job).second) return false;
    partners_[job->FileId()];  // an empty list unless partners are known already
    return true;
}

// Takes the id out of both tables together with its partners and its reported progress. When both
// tables had it, the job from the ordinary table is returned. Handing it out keeps its destructor,
// which reports to the server, from running under this lock.
std::shared_ptr<CTransFile> TransferHost::UnregisterJob(uint32_t fileId) {
    std::lock_guard guard(lock_);
    std::shared_ptr<CTransFile> job;
    if (auto it = jobs_.find(fileId); it != jobs_.end()) {
        job = it->second;
        jobs_.erase(it);
    }
    if (auto it = friendJobs_.find(fileId); it != friendJobs_.end()) {
        if (!job) job = it->second;
        friendJobs_.erase(it);
    }
    partners_.erase(fileId);
    progress_.erase(fileId);
    return job;
}

void TransferHost::DeleteAllJobs() {
    // Swapping empties the tables in one step, so other threads find no job while these are being
    // stopped. A job that someone still holds lives on until that copy is dropped.
    std::map<uint32_t, std::shared_ptr<CTransFile>> jobs, friendJobs;
    {
        std::lock_guard guard(lock_);
        jobs.swap(jobs_);
        friendJobs.swap(friendJobs_);
        partners_.clear();
        progress_.clear();
    }
    // Each job stops with report as it goes, outside the tables' lock.
    jobs.clear();
    friendJobs.clear();
}

// ---------------------------------------------------------------- FileList.dat

bool TransferHost::SaveFileList() {
    // Held over both the snapshot and the write; otherwise an older snapshot could be written
    // after a newer one and bring back a deleted entry. It is taken before the tables' lock, which
    // is released before the disk is touched.
    std::lock_guard save(saveLock_);
    std::vector<FileListEntry> entries;
    {
        std::lock_guard guard(lock_);
        // Friend jobs are not saved, so they do not come back through LoadFileList.
        for (const auto& [id, job] : jobs_) {
            FileListEntry e;
            e.fileId = id;
            // The whole-file flag alone decides the kind, which is how a finished download turned
            // into a share is loaded as a share next time.
            e.kind = job->WholeFile() ? FileListEntry::kShare : FileListEntry::kDownload;
            e.finished = job->Complete();
            e.name = job->FileName();
            e.path = job->LocalPath();
            e.size = job->Size();
            entries.push_back(std::move(e));
        }
    }
    const std::string folder = Links().profileFolder;
    if (folder.empty()) return false;
    return ::SaveFileList(folder, entries);
}

void TransferHost::LoadFileList() {
    const std::string folder = Links().profileFolder;
    if (folder.empty()) return;
    std::vector<FileListEntry> entries;
    ::LoadFileList(folder, entries);
    for (const FileListEntry& e : entries) {
        Guarded("CTolvaneDlg::LoadFileList", [&] {
            // An id that already has a job is skipped, and the return leaves only this entry's
            // lambda; the loop goes on with the next one.
            if (FindJob(e.fileId)) return;
            auto job = std::make_shared<CTransFile>(*this, e.fileId);
            const bool share = e.kind == FileListEntry::kShare;
            // The setters come in this order for a reason: the receiving flag decides how
            // SetSaveFile opens the data file, and the pack map made by SetFileSize must exist
            // before SetSaveFile loads the progress marks into it.
            job->SetWholeFile(share);
            job->SetReceiving(!share);
            job->SetComplete(e.finished);
            job->SetFileName(e.name);
            job->SetFileSize(e.size);
            // The result is not tested: an entry whose file cannot be opened still becomes a job
            // and stays listed.
            job->SetSaveFile(e.path);
            if (!RegisterJob(job)) return;
            if (share) {
                job->MarkWhole();
                job->StartTrans(true);
                if (view_) view_->OnShareLoaded(job);
            } else {
                // Works from the marks SetSaveFile has just loaded, so it has to follow that call
                // and come before the start, which would otherwise announce a percentage not yet
                // counted.
                job->CountLoadedPacks();
                job->StartTrans(true);
                if (view_) view_->OnDownloadLoaded(job);
            }
        });
    }
}

// ---------------------------------------------------------------- the lists' commands

JobOutcome<ShareResult> TransferHost::ShareFile(
    const std::string& path, const std::function<bool(const std::string&)>& forbidden) {
    // The cheap checks come first, the table and then the forbidden words, so a refused path is
    // never opened. Only ordinary jobs are searched here, ignoring case.
    if (FindJobByPath(path)) return {ShareResult::kAlreadyShared, nullptr};
    if (forbidden && forbidden(path)) return {ShareResult::kForbiddenWord, nullptr};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {ShareResult::kCannotOpen, nullptr};
    struct stat st {};
    // A directory can be opened read-only as well, so the type has to be checked. Asking the open
    // descriptor makes type and size belong to the very file that was opened.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return {ShareResult::kCannotOpen, nullptr};
    if (static_cast<uint64_t>(st.st_size) > kMaxShareSize) return {ShareResult::kTooLarge, nullptr};

    // If the generated id is 500 and jobs hold 500 and 501, the share gets 502. Both tables are
    // asked, because partners and progress are kept by id alone.
    uint32_t fileId = FileIdNow();
    while (FindJob(fileId) || FindFriendJob(fileId)) ++fileId;
    auto job = std::make_shared<CTransFile>(*this, fileId);
    job->SetFileName(BaseName(path));
    job->SetWholeFile(true);
    job->SetFileSize(static_cast<uint32_t>(st.st_size));
    if (!job->SetSaveFile(path)) return {ShareResult::kCannotOpen, nullptr};
    // Needs the pack count set by SetFileSize, since it puts the prefix end at the last pack.
    job->MarkWhole();
    // The id was free when tested, but another thread may have taken it since; emplace settles it,
    // and the loser's job is dropped before it was ever started.
    if (!RegisterJob(job)) return {ShareResult::kAlreadyShared, nullptr};
    SaveFileList();
    job->StartTrans(true);
    return {ShareResult::kShared, job};
}

JobOutcome<DownloadResult> TransferHost::Download(const FriendOffer& film, bool ordered) {
    if (FindJob(film.fileId)) return {DownloadResult::kAlreadyListed, nullptr};
    // The name comes from another client in GBK. It is converted to UTF-8 and passed through
    // SafeFileName before it becomes part of a local path, and PathTaken then steers
    // FreeDownloadPath away from names in use.
    const std::string name = SafeFileName(Gbk::ToUtf8(film.fileName));
    const std::string path = FreeDownloadPath(DownloadFolder(), name,
                                              [this](const std::string& p) { return PathTaken(p); });
    auto job = std::make_shared<CTransFile>(*this, film.fileId);
    job->SetFileName(name);
    job->SetReceiving(true);
    job->SetOrdered(ordered);
    // Sets the number of packs: 2500 bytes make 3, two of 1024 bytes and a last one of 452. The
    // receiving flag must be set by the time SetSaveFile runs, so that the file is opened for
    // writing.
    job->SetFileSize(film.fileSize);
    // A job without its file yet tries again when the first pack arrives.
    job->SetSaveFile(path);
    if (!RegisterJob(job)) return {DownloadResult::kAlreadyListed, nullptr};
    SaveFileList();
    job->StartTrans(true);
    return {DownloadResult::kStarted, job};
}

// True means the job exists, not that it was started: a complete or already running one is left as
// it is.
bool TransferHost::StartDownload(uint32_t fileId) {
    auto job = FindJob(fileId);
    if (!job) return false;
    if (!job->Complete() && !job->Running()) job->StartTrans(true);
    return true;
}

bool TransferHost::StopDownload(uint32_t fileId) {
    auto job = FindJob(fileId);
    if (!job) return false;
    // A complete download is left running with its partners, so it goes on answering requests.
    if (job->Complete()) return true;
    if (job->Running()) job->StopTrans(true);
    std::lock_guard guard(lock_);
    // Without an entry OnPackRequest drops requests for this file at once. The next start message
    // from a partner creates the entry again.
    partners_.erase(fileId);
    return true;
}

// The local shared_ptr keeps the job alive after it leaves the tables. Its files are deleted last,
// when no packet can find the job any more and the saved list no longer names it.
bool TransferHost::DeleteDownload(uint32_t fileId) {
    auto job = FindJob(fileId);
    if (!job) return false;
    job->StopTrans(true);
    UnregisterJob(fileId);
    SaveFileList();
    job->DeleteFiles();
    return true;
}

// The same job stays in its table and only its flags change. No longer receiving, it is passed
// over by the request thread, and the saved list now records it as a share.
bool TransferHost::FinishedDownloadToShare(uint32_t fileId) {
    auto job = FindJob(fileId);
    if (!job || !job->Complete()) return false;
    job->SetReceiving(false);
    job->SetWholeFile(true);
    job->MarkWhole();
    SaveFileList();
    return true;
}

// Takes an ordinary job or, failing that, a friend job. Unless deleteFile is set, the file stays
// on disk and only the sharing ends.
bool TransferHost::DeleteShare(uint32_t fileId, bool deleteFile) {
    auto job = FindJob(fileId);
    if (!job) job = FindFriendJob(fileId);
    if (!job) return false;
    job->StopTrans(true);
    UnregisterJob(fileId);
    SaveFileList();
    if (deleteFile) job->DeleteFiles();
    return true;
}

void TransferHost::ForbidTransFile(uint32_t fileId) {
    Guarded("CTolvaneDlg::OnFirbidTransFile", [&] {
        auto job = FindJob(fileId);
        if (!job) return;
        // The job is stopped but stays in the tables; the view is told whether it was a download
        // or a share and decides what to show.
        job->StopTrans(true);
        if (view_) view_->OnTransferForbidden(fileId, job->Receiving());
    });
}

// ---------------------------------------------------------------- workers

int TransferHost::RequestSleepMs(int intervalMs, size_t partners) {
    // More partners shorten the wait, down to a quarter. With an interval of 900 ms, one partner
    // gives 900, two 450, three 337 (2700 / 8, rounded down) and four or more 225.
    if (partners == 0) return 0;
    if (partners == 1) return intervalMs;
    if (partners == 2) return intervalMs / 2;
    if (partners == 3) return 3 * intervalMs / 8;
    return intervalMs / 4;
}

// Limits the reports to growth of more than one point: after 40.0, 41.0 is not due but 41.5 is.
// The last rule lets the end through, so 100 is reported even after 99.6, and only once. A
// percentage that falls is not reported.
bool TransferHost::ProgressReportDue(std::optional<float> stored, float percentage) {
    if (!stored) return true;
    if (percentage > *stored + 1.0f) return true;
    return std::trunc(percentage) == 100.0f && percentage > *stored;
}

bool TransferHost::Nap(int ms) { return SleepUnlessStopped(stop_, ms); }

void TransferHost::StartWorkers() {
    std::lock_guard guard(workersLock_);
    // Stopping is final: after StopWorkers this call does nothing. Before that it can be repeated,
    // as a thread that is still joinable is not started twice.
    if (workersStopped_) return;
    stop_.store(false);
    if (!requestThread_.joinable()) {
        // Reset before the thread starts, so that StopWorkers waits for this thread's end and not
        // for an earlier signal.
        requestExit_.Reset();
        requestThread_ = std::thread([this] { SendAbsentPackIdxThrd(); });
    }
    if (!progressThread_.joinable()) {
        progressExit_.Reset();
        progressThread_ = std::thread([this] { SendTransFileFinishedPerThrd(); });
    }
}

void TransferHost::StopWorkers() {
    std::lock_guard guard(workersLock_);
    workersStopped_ = true;
    // Set before the sleepers are woken; a thread woken first could find the flag still clear and
    // go back to sleep.
    stop_.store(true);
    WakeStoppedSleepers();
    // The bounded waits of the shutdown; a join after them only waits for a send under way.
    for (auto [thread, exit] : {std::pair{&requestThread_, &requestExit_},
                                std::pair{&progressThread_, &progressExit_}}) {
        if (!thread->joinable()) continue;
        exit->Wait(kStopWaitMs);
        thread->join();
    }
}

// Makes one request for each active download in turn and sleeps after each, so the downloads share
// one thread: two of them with one partner each at 900 ms get a request about every 1800 ms.
// Returns whether any had a partner; if none did, the caller takes the idle nap instead of
// spinning.
bool TransferHost::RunRequestPass() {
    bool busy = false;
    std::vector<std::shared_ptr<CTransFile>> jobs;
    {
        std::lock_guard guard(lock_);
        for (const auto* table : {&jobs_, &friendJobs_})
            for (const auto& [id, job] : *table) jobs.push_back(job);
    }
    for (const auto& job : jobs) {
        if (stop_.load() || ExitRequested()) break;
        if (!job->Receiving() || job->Complete() || !job->Running()) continue;
        job->SendAbsentPackIdx();
        size_t n = 0;
        {
            // Counted after the request, under a short lock of its own, because the list may have
            // changed since the snapshot and no lock may be held during the sleep.
            std::lock_guard guard(lock_);
            if (auto it = partners_.find(job->FileId()); it != partners_.end())
                n = it->second.size();
        }
        if (n == 0) continue;
        busy = true;
        const int sleep = RequestSleepMs(Pacing().requestIntervalMs, n);
        job->SetLastRequestSleepMs(sleep);
        Nap(sleep);
    }
    return busy;
}

void TransferHost::SendAbsentPackIdxThrd() {
    while (!stop_.load() && !ExitRequested()) {
        bool busy = false;
        // busy is set only when the pass returns; a pass cut short leaves it false, and the thread
        // naps before trying again.
        Guarded("CTolvaneDlg::SendAbsentPackIdxThrd", [&] { busy = RunRequestPass(); });
        if (!busy) Nap(kIdlePassMs);
    }
    requestExit_.Set();
}

// Refreshes every job's percentage, running or not, and sends those that have grown enough.
void TransferHost::RunProgressPass() {
    std::vector<std::shared_ptr<CTransFile>> jobs;
    {
        std::lock_guard guard(lock_);
        for (const auto* table : {&jobs_, &friendJobs_})
            for (const auto& [id, job] : *table) jobs.push_back(job);
    }
    for (const auto& job : jobs) {
        if (job->WholeFile())
            job->MarkWhole();
        else
            job->UpdatePercent();
        const float p = job->Percentage();
        bool report = false;
        {
            std::lock_guard guard(lock_);
            auto it = progress_.find(job->FileId());
            if (ProgressReportDue(it == progress_.end() ? std::nullopt : std::optional(it->second),
                                  p)) {
                // Noted under the lock before the report goes out, so the next pass measures
                // growth from this value. The sending itself waits until the lock is released.
                progress_[job->FileId()] = p;
                report = true;
            }
        }
        if (report) job->SendTransFinishedPer();
    }
}

void TransferHost::SendTransFileFinishedPerThrd() {
    while (!stop_.load() && !ExitRequested()) {
        Guarded("CTolvaneDlg::SendTransFileFinishedPerThrd", [&] { RunProgressPass(); });
        Nap(kProgressIntervalMs);
    }
    progressExit_.Set();
}

// ---------------------------------------------------------------- session

void TransferHost::ProcessStartTransFile(std::span<const uint8_t> payload) {
    Guarded("CSysInfoSocketClient::ProcessStartTransFile", [&] {
        auto record = TransferRecord::Unpack(payload);
        // The server may name this client too; listing it would make a job ask itself for packs.
        // The online check comes before the tables' lock is taken.
        if (!record || record->clientNumber == 0 || record->clientNumber == SelfClient()) return;
        if (!FindOnline(record->clientNumber)) return;
        record->percentage = CleanPercentage(record->percentage);
        std::lock_guard guard(lock_);
        // Creates the entry when there is none, even without a job for the id, so a partner
        // announced early is not lost.
        auto& list = partners_[record->fileId];
        auto same = std::find_if(list.begin(), list.end(), [&](const TransferRecord& p) {
            return p.clientNumber == record->clientNumber;
        });
        // A repeated start replaces the old record, so a client is listed at most once per file,
        // with its latest percentage, even a lower one.
        if (same != list.end()) list.erase(same);
        list.push_back(*record);
    });
}

void TransferHost::ProcessStopTransFile(std::span<const uint8_t> payload) {
    Guarded("CSysInfoSocketClient::ProcessStopTransFile", [&] {
        auto record = TransferRecord::Unpack(payload);
        if (!record) return;
        std::lock_guard guard(lock_);
        auto it = partners_.find(record->fileId);
        if (it == partners_.end()) return;
        auto& list = it->second;
        auto same = std::find_if(list.begin(), list.end(), [&](const TransferRecord& p) {
            return p.clientNumber == record->clientNumber;
        });
        // The entry stays even when its last partner leaves; an empty list still lets
        // OnPackRequest accept requests for an ordinary job.
        if (same != list.end()) list.erase(same);
    });
}

void TransferHost::ProcessTransFinishedPer(uint32_t fileId, uint32_t partner, uint32_t percent) {
    Guarded("CSysInfoSocketClient::ProcessTransFinishedPer", [&] {
        const float p = static_cast<float>(std::min<uint32_t>(percent, 100));
        std::lock_guard guard(lock_);
        auto it = partners_.find(fileId);
        if (it == partners_.end()) return;
        for (TransferRecord& r : it->second)
            if (r.clientNumber == partner) {
                // A partner's percentage only rises here: 250 is taken as 100, and 40 after 55 is
                // ignored. A new start message is what can lower it.
                if (p > r.percentage) r.percentage = p;
                return;
            }
    });
}

// Only jobs running now are restarted, so a download the user stopped stays stopped. They are
// collected under the lock and restarted outside it, since both steps report through this host.
void TransferHost::RestartTransfers() {
    std::vector<std::shared_ptr<CTransFile>> running;
    {
        std::lock_guard guard(lock_);
        for (const auto* table : {&jobs_, &friendJobs_})
            for (const auto& [id, job] : *table)
                if (job->Running()) running.push_back(job);
    }
    for (const auto& job : running) {
        job->StopTrans(true);
        job->StartTrans(true);
    }
}

void TransferHost::ClearTransferProgress() {
    std::lock_guard guard(lock_);
    // With no stored value ProgressReportDue is true, so the next progress pass reports each job
    // again.
    progress_.clear();
}

// ---------------------------------------------------------------- peer packets

void TransferHost::OnPackRequest(std::span<const uint8_t> body) {
    Guarded("CTolvaneDlg::OnSendAbsentPack", [&] {
        auto request = PackRequest::Unpack(body);
        if (!request || request->requester == 0 || request->requester == SelfClient()) return;
        std::shared_ptr<CTransFile> job, friendJob;
        {
            std::lock_guard guard(lock_);
            auto partners = partners_.find(request->fileId);
            // No entry means the file is unknown or its download was stopped, and the request is
            // dropped. For an ordinary job the entry alone is enough; the requester need not be
            // listed.
            if (partners == partners_.end()) return;
            if (auto it = jobs_.find(request->fileId); it != jobs_.end()) job = it->second;
            // A file offered to a friend goes to that friend only, not to whoever names its id.
            const bool partner = std::any_of(
                partners->second.begin(), partners->second.end(),
                [&](const TransferRecord& p) { return p.clientNumber == request->requester; });
            if (auto it = friendJobs_.find(request->fileId); it != friendJobs_.end() && partner)
                friendJob = it->second;
        }
        if (job) job->AddAbsent(*request);
        // The same object may stand in both tables; it gets the request once.
        if (friendJob && friendJob != job) friendJob->AddAbsent(*request);
    });
}

void TransferHost::SaveDataToFile(uint32_t fileId, std::span<const uint8_t> data, uint32_t length,
                                  uint32_t packNumber, uint32_t sender) {
    Guarded("CTolvaneDlg::SaveDataToFile", [&] {
        // Pack numbers start at 1, so 0 is invalid, and a pack has 1 to 1024 bytes. The data may
        // be longer than the stated length but not shorter. Packs refused here and packs without a
        // job share one counter.
        if (packNumber == 0 || length == 0 || length > kPackSize || data.size() < length) {
            unrouted_.fetch_add(1);
            return;
        }
        std::shared_ptr<CTransFile> job, friendJob;
        {
            std::lock_guard guard(lock_);
            if (auto it = jobs_.find(fileId); it != jobs_.end()) job = it->second;
            if (auto it = friendJobs_.find(fileId); it != friendJobs_.end()) friendJob = it->second;
        }
        if (!job && !friendJob) {
            unrouted_.fetch_add(1);
            return;
        }
        // Stores run on this receiving thread; the job's store lock keeps them apart.
        if (job) job->SaveDataToFile(data, length, packNumber);
        if (friendJob && friendJob != job) friendJob->SaveDataToFile(data, length, packNumber);
    });
}

void TransferHost::OnFirbidTransFile(uint32_t fileId) {
    // The lists live on the UI thread: the notice goes the way the server's 1126 goes.
    const WindowHandle window = Links().mainWindow;
    if (window) {
        PostMsg(window, WM_TRANSFER_FORBIDDEN, static_cast<WParam>(fileId));
        return;
    }
    // Without a window to post to, the job is stopped on the calling thread and no view is told.
    if (auto job = FindJob(fileId)) job->StopTrans(true);
}

// Entry point for peer datagrams. Both kinds must be addressed to this client and hold as many
// bytes as their header claims. Bad pack data is counted as unrouted, a bad request is dropped
// uncounted, and unknown codes are ignored.
void TransferHost::OnTransferDatagram(std::span<const uint8_t> datagram) {
    auto h = TransferHeader::Unpack(datagram);
    if (!h) return;
    const uint32_t self = SelfClient();
    switch (h->code) {
        case kPacketPackRequest: {
            // A request has a fixed body size, so the stated length must match it exactly.
            if (h->length != PackRequest::kSize || datagram.size() < kPackRequestPacketSize ||
                h->addressee != self)
                return;
            const auto body = datagram.subspan(TransferHeader::kSize, PackRequest::kSize);
            // The requester named inside must be the one who sent it.
            auto request = PackRequest::Unpack(body);
            if (!request || request->requester != h->sender) return;
            OnPackRequest(body);
            return;
        }
        case kPacketPackData:
            // The size is tested before subspan is called, which must not reach past the datagram.
            // Bytes after the stated length are cut off.
            if (h->length == 0 || h->length > kPackSize ||
                datagram.size() < TransferHeader::kSize + h->length || h->addressee != self) {
                unrouted_.fetch_add(1);
                return;
            }
            SaveDataToFile(h->fileId, datagram.subspan(TransferHeader::kSize, h->length),
                           h->length, h->packNumber, h->sender);
            return;
        default:
            return;
    }
}

// ---------------------------------------------------------------- automation

void TransferHost::DescribeState(nlohmann::json& out) const {
    nlohmann::json transfers = nlohmann::json::array();
    // Held for the whole walk, so jobs and partner lists fit together. The jobs' own values are
    // read one by one while their threads run, so they may stem from slightly different moments.
    std::lock_guard guard(lock_);
    for (const auto* table : {&jobs_, &friendJobs_}) {
        for (const auto& [id, job] : *table) {
            nlohmann::json partners = nlohmann::json::array();
            if (auto it = partners_.find(id); it != partners_.end())
                for (const TransferRecord& p : it->second)
                    partners.push_back({{"client", p.clientNumber}, {"percentage", p.percentage}});
            const TransferCounters& c = job->Counters();
            transfers.push_back({{"file_id", id},
                                 {"name", job->FileName()},
                                 {"path", job->LocalPath()},
                                 {"friend", table == &friendJobs_},
                                 {"receiving", job->Receiving()},
                                 {"whole_file", job->WholeFile()},
                                 {"complete", job->Complete()},
                                 {"running", job->Running()},
                                 {"percentage", job->Percentage()},
                                 {"received", job->ReceivedCount()},
                                 {"pack_count", job->PackCountOf()},
                                 {"prefix_end", job->PrefixEnd()},
                                 {"ordered", job->Ordered()},
                                 {"partners", partners},
                                 {"request_sleep_ms", job->LastRequestSleepMs()},
                                 {"requests_sent", c.requestsSent.load()},
                                 {"requests_answered", c.requestsAnswered.load()},
                                 {"packs_sent", c.packsSent.load()},
                                 {"packs_received", c.packsReceived.load()},
                                 {"packs_dropped", c.packsDropped.load()}});
        }
    }
    // Sets only this key, leaving what other state providers have put into the object.
    out["transfers"] = transfers;
}
