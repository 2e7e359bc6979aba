/*
 * Keeps two books on files passed between friends: offers received and still unanswered, and the
 * friend each job made here belongs to. A file sent runs through MakeOffer, then OnAccepted or
 * OnRefused, then OnFinished; one received runs through KeepOffer, TakeOffer and Accept. The jobs
 * themselves live in the transfer host, so an id found here is looked up there and may already be
 * gone. lock_ guards both books, because the session thread and the UI thread work on them.
 */
#include "client/friends/FriendFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/chat/ChatSanitizer.h"
#include "client/session/AccountRules.h"
#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferListLogic.h"
#include "client/transfer/TransferNames.h"
#include "common/Gbk.h"
#include "protocol/ClientIds.h"

// ---------------------------------------------------------------- ids

OfferIdAllocator::OfferIdAllocator(std::function<uint32_t()> clock) : clock_(std::move(clock)) {}

// The lock covers the whole search, so two threads cannot settle on one number. `taken` runs while
// it is held and must not call back into this allocator.
uint32_t OfferIdAllocator::Next(const std::function<bool(uint32_t)>& taken) {
    std::lock_guard guard(lock_);
    // With a clock reading of 500, 500 already issued and 501 used by a job, the result is 502.
    // Zero is passed over as well, so a count that wraps past 0xFFFFFFFF goes on at 1.
    uint32_t id = clock_();
    while (id == 0 || issued_.count(id) || (taken && taken(id))) ++id;
    // Numbers are not taken out again: an id stays reserved after its job has gone, so a late
    // answer to an old offer cannot hit a new one.
    issued_.insert(id);
    return id;
}

// ---------------------------------------------------------------- texts

ProgressStep JudgeProgress(bool receiving, bool running, bool complete) {
    // Must be tested before plain `running`: a received file can be complete while its job still
    // runs. A sending job in the same state stays kRunning until it is stopped.
    if (receiving && complete && running) return ProgressStep::kArrived;
    if (running) return ProgressStep::kRunning;
    return complete ? ProgressStep::kFinished : ProgressStep::kFailed;
}

std::string OfferSentLine() { return "\n<font size=2>你已经发出请求，等待对方回应！</font>\n"; }

std::string FinishedLine(const std::string& fileName, const std::string& folder,
                         bool fromFriend) {
    std::string line = "\n<font size=2>完成文件" + EscapeHtml(fileName) + "传输。";
    // A sent file passes an empty folder and gets no link. The link's target comes back through
    // ParseAnswerLink, which takes everything after the '?' as the folder.
    if (!folder.empty()) {
        const std::string f = EscapeHtml(folder);
        line += "保存在 <a href='#BROWSE_DIR?" + f + "'>" + f + "</a> 目录下。";
    }
    return line + (fromFriend ? "</font>\n\n" : "</font>\n");
}

std::string OfferName(const std::string& path) {
    // The cut comes after the conversion because the limit counts GBK bytes: 127 bytes hold 63
    // Chinese characters of two bytes each.
    return CutGbk(Gbk::FromUtf8(BaseName(path)), FriendOffer::kNameSize - 1);
}

// ---------------------------------------------------------------- the unit

FriendFiles::FriendFiles(TransferHost& transfers, std::function<uint32_t()> clock)
    : transfers_(transfers), ids_(clock ? std::move(clock) : std::function<uint32_t()>(FileIdNow)) {}

FriendFiles::~FriendFiles() = default;

std::optional<FriendOffer> FriendFiles::MakeOffer(int friendId, const std::string& path) {
    // Opening the file proves that it can be read, which a stat of the path would not show.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // fstat judges the very file that was opened. The type test is needed because a directory
    // opens with O_RDONLY too.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    // The record's size is 32 bits: a larger file would arrive cut.
    if (!regular || static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) return std::nullopt;

    FriendOffer offer;
    // The number must be free in both job tables of the host, the ordinary one and the one for
    // friends.
    offer.fileId = ids_.Next([this](uint32_t id) {
        return transfers_.FindJob(id) || transfers_.FindFriendJob(id);
    });
    offer.fileName = OfferName(path);
    offer.fileSize = static_cast<uint32_t>(st.st_size);

    auto job = std::make_shared<CTransFile>(transfers_, offer.fileId);
    // The job keeps the full UTF-8 name; only the offer carries the cut GBK form, so the two can
    // differ for a long name.
    job->SetFileName(BaseName(path));
    job->SetWholeFile(true);
    job->SetFileSize(offer.fileSize);
    if (!job->SetSaveFile(path)) return std::nullopt;
    job->MarkWhole();
    // Registered before the offer goes out, so that an answer always finds it.
    if (!transfers_.RegisterJob(job, true)) return std::nullopt;
    {
        // JobOf checks this entry; without it the friend's answers to the offer would be turned
        // away.
        std::lock_guard guard(lock_);
        friendOf_[offer.fileId] = friendId;
    }
    job->StartTrans(true);  // a friend job asks the server for nothing
    return offer;
}

void FriendFiles::KeepOffer(int friendId, const FriendOffer& offer) {
    std::lock_guard guard(lock_);
    // Grouped by friend first, since each sender picks its own ids and two friends may pick the
    // same one. A repeated id from one friend replaces the earlier offer.
    received_[friendId][offer.fileId] = offer;
}

bool FriendFiles::HoldsOffer(int friendId, uint32_t offerId) const {
    std::lock_guard guard(lock_);
    auto f = received_.find(friendId);
    return f != received_.end() && f->second.count(offerId);
}

// Finding and erasing happen under one lock, so an offer can be taken once; a second try gets
// nullopt.
std::optional<FriendOffer> FriendFiles::TakeOffer(int friendId, uint32_t offerId) {
    std::lock_guard guard(lock_);
    auto f = received_.find(friendId);
    if (f == received_.end()) return std::nullopt;
    auto o = f->second.find(offerId);
    if (o == f->second.end()) return std::nullopt;
    FriendOffer offer = o->second;
    f->second.erase(o);
    return offer;
}

bool FriendFiles::PathTaken(const std::string& path) const {
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is missing still counts as
    // taken.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (transfers_.FindJobByPath(path)) return true;
    // Held across the calls to the host below, so PathTaken must not be called with lock_ already
    // held. Both paths of a job are compared, as a new download may collide with either.
    std::lock_guard guard(lock_);
    for (const auto& [id, friendId] : friendOf_)
        if (auto job = transfers_.FindFriendJob(id))
            if (job->LocalPath() == path || job->ProgressPath() == path) return true;
    return false;
}

namespace {

// The friend as a partner entry: client number, user id and display name.
TransferRecord PartnerOf(const OnlineUser& user, uint32_t fileId) {
    TransferRecord r;
    r.fileId = fileId;
    r.clientNumber = user.clientNumber;
    r.userId = user.userId;
    r.displayName = CutGbk(user.nickname, TransferRecord::kDisplayNameSize - 1);
    return r;
}

}  // namespace

std::shared_ptr<CTransFile> FriendFiles::Accept(const OnlineUser& sender, const FriendOffer& offer) {
    // The sender chose this id without knowing the jobs here. A clash refuses the offer, because
    // under another number the two sides would no longer mean the same file.
    if (transfers_.FindJob(offer.fileId) || transfers_.FindFriendJob(offer.fileId)) return nullptr;
    const std::string name = SafeFileName(Gbk::ToUtf8(offer.fileName));
    const std::string path = FreeDownloadPath(transfers_.DownloadFolder(), name,
                                              [this](const std::string& p) { return PathTaken(p); });
    if (path.empty()) return nullptr;
    auto job = std::make_shared<CTransFile>(transfers_, offer.fileId);
    // The job keeps the offered name even when FreeDownloadPath had to pick another one for the
    // file on disk.
    job->SetFileName(name);
    job->SetReceiving(true);
    job->SetFileSize(offer.fileSize);
    if (!job->SetSaveFile(path)) return nullptr;
    if (!transfers_.RegisterJob(job, true)) return nullptr;
    {
        std::lock_guard guard(lock_);
        friendOf_[offer.fileId] = sender.userId;
    }
    // The sender takes part in the file as a 1122 from the server would say.
    transfers_.ProcessStartTransFile(PartnerOf(sender, offer.fileId).Packed());
    return job;
}

// The id comes from a message, so the friend must match the one the job was made with. The lock is
// dropped before the host is asked, and the result is null when the host no longer has the job.
std::shared_ptr<CTransFile> FriendFiles::JobOf(int friendId, uint32_t fileId) const {
    {
        std::lock_guard guard(lock_);
        auto f = friendOf_.find(fileId);
        if (f == friendOf_.end() || f->second != friendId) return nullptr;
    }
    return transfers_.FindFriendJob(fileId);
}

std::optional<std::string> FriendFiles::OnAccepted(const OnlineUser& friendRecord,
                                                   uint32_t fileId) {
    auto job = JobOf(friendRecord.userId, fileId);
    // Only a file sent from here can be accepted by the friend; the id of a receiving job is
    // turned away.
    if (!job || job->Receiving()) return std::nullopt;
    transfers_.ProcessStartTransFile(PartnerOf(friendRecord, fileId).Packed());
    return job->FileName();
}

// Unlike OnAccepted this has no test of direction: the friend can end a job that sends as well as
// one that receives.
std::optional<std::string> FriendFiles::OnRefused(int friendId, uint32_t fileId) {
    auto job = JobOf(friendId, fileId);
    if (!job) return std::nullopt;
    const std::string name = job->FileName();
    Remove(fileId);
    return name;
}

std::optional<std::string> FriendFiles::OnFinished(int friendId, uint32_t fileId) {
    auto job = JobOf(friendId, fileId);
    if (!job) return std::nullopt;
    // Complete is set before the stop. The other way round, a check falling between the two would
    // see a stopped, incomplete job, which JudgeProgress reads as kFailed.
    job->SetComplete(true);
    job->StopTrans(true);
    return FinishedLine(job->FileName(), job->Receiving() ? FolderOfPath(job->LocalPath()) : "",
                        true);
}

std::vector<std::shared_ptr<CTransFile>> FriendFiles::JobsWithPartner(int friendId) const {
    // The ids are copied first so that lock_ is not held while the host is asked about each job.
    std::vector<uint32_t> ids;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, f] : friendOf_)
            if (f == friendId) ids.push_back(id);
    }
    std::vector<std::shared_ptr<CTransFile>> out;
    for (uint32_t id : ids) {
        const std::vector<TransferRecord> partners = transfers_.PartnersOf(id);
        const bool named = std::any_of(partners.begin(), partners.end(),
                                       [&](const TransferRecord& p) { return p.userId == friendId; });
        // A sending job that the friend has not accepted yet has no such partner and is left out.
        if (!named) continue;
        if (auto job = transfers_.FindFriendJob(id)) out.push_back(std::move(job));
    }
    return out;
}

void FriendFiles::Remove(uint32_t fileId) {
    {
        std::lock_guard guard(lock_);
        // With this entry gone JobOf finds nothing for the id, even while the host still lists the
        // job.
        friendOf_.erase(fileId);
    }
    std::shared_ptr<CTransFile> job = transfers_.UnregisterJob(fileId);
    // A progress window may still hold the job: it stops here, not when the last holder goes.
    if (job) job->StopTrans(true);
}

float FriendFiles::Percent(CTransFile& job) {
    if (job.Receiving()) {
        job.UpdatePercent();
        return job.Percentage();
    }
    const uint32_t packs = job.PackCountOf();
    // An empty pack count would divide by zero below; it reads as done.
    if (packs == 0) return 100.0f;
    const double sent = static_cast<double>(job.Counters().packsSent.load());
    // 50 packs sent of 200 give 25. The cap holds the figure at 100 if the counter passes the pack
    // count.
    return static_cast<float>(std::min(100.0, sent * 100.0 / packs));
}

void FriendFiles::Describe(int friendId, const std::set<uint32_t>& windows,
                           nlohmann::json& out) const {
    out = nlohmann::json::array();
    std::vector<uint32_t> ids;
    {
        // Offers are written out under the lock; of the jobs only the ids are gathered here, and
        // the host is asked after it is released.
        std::lock_guard guard(lock_);
        if (auto f = received_.find(friendId); f != received_.end())
            for (const auto& [id, offer] : f->second)
                out.push_back({{"offer_id", id},
                               {"name", Gbk::ToUtf8(offer.fileName)},
                               {"direction", "receive"},
                               {"percent", 0.0},
                               {"state", "offered"},
                               {"window", false}});
        for (const auto& [id, f] : friendOf_)
            if (f == friendId) ids.push_back(id);
    }
    for (uint32_t id : ids) {
        auto job = transfers_.FindFriendJob(id);
        if (!job) continue;
        const bool window = windows.count(id) > 0;
        // The order matters: a complete job has usually stopped too and must not read as
        // "stopped". A running job without a progress window is "waiting".
        const char* state = job->Complete()  ? "complete"
                            : !job->Running() ? "stopped"
                            : window          ? "running"
                                              : "waiting";
        // A receiving job gives its stored percentage, since Percent would make it recount, and a
        // description should not change the job.
        out.push_back({{"offer_id", id},
                       {"name", job->FileName()},
                       {"direction", job->Receiving() ? "receive" : "send"},
                       {"percent", job->Receiving() ? job->Percentage() : Percent(*job)},
                       {"state", state},
                       {"window", window},
                       {"path", job->LocalPath()}});
    }
}
