#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/WireRecords.h"

class CTransFile;
class TransferHost;

// Files sent between friends without windows: the offer ids, the offers received and not yet
// answered, the friend transfer jobs this client made and the texts the chat shows of them. The
// jobs are the transfer host's (its friend job table and partner table); this unit makes them,
// names the friend as their one partner and takes them out again. Texts are UTF-8.

// Offer ids come from the clock (FileIdNow), which moves only every 86.4 ms: an id the clock
// repeats, or one a job already uses, gives way to the next free number, so no two offers of one
// run share an id.
class OfferIdAllocator {
public:
    explicit OfferIdAllocator(std::function<uint32_t()> clock);
    uint32_t Next(const std::function<bool(uint32_t)>& taken = {});

private:
    std::mutex lock_;
    std::function<uint32_t()> clock_;
    std::set<uint32_t> issued_;
};

// What the chat's periodic check does with the job of one progress window.
enum class ProgressStep {
    kRunning,   // nothing yet
    kArrived,   // a receiving job completed: stop it, show the finished line, then close with OK
    kFinished,  // stopped and complete: close with OK (1218)
    kFailed,    // stopped before completing: close with Cancel (1217)
};
ProgressStep JudgeProgress(bool receiving, bool running, bool complete);

// "\n<font size=2>你已经发出请求，等待对方回应！</font>\n"
std::string OfferSentLine();
// The "完成文件" line; `folder` (ending in '/') adds the folder link of a received file. The
// friend's 1218 ends in two line breaks, the own check's in one. `fileName` is plain text.
std::string FinishedLine(const std::string& fileName, const std::string& folder,
                         bool fromFriend);

// The offered file name: after the last '/' or '\', in GBK, cut to the record's 127 bytes
// without splitting a character.
std::string OfferName(const std::string& path);

class FriendFiles {
public:
    explicit FriendFiles(TransferHost& transfers, std::function<uint32_t()> clock = {});
    ~FriendFiles();
    FriendFiles(const FriendFiles&) = delete;
    FriendFiles& operator=(const FriendFiles&) = delete;

    // ---- the sender (UI thread)
    // The offer of the file at `path` (UTF-8) to `friendId`, with its sending job registered as
    // a friend job and started; it serves nobody until the friend accepts. nullopt when the file
    // cannot be read or does not fit the 32-bit size.
    std::optional<FriendOffer> MakeOffer(int friendId, const std::string& path);

    // ---- offers received (the session thread keeps them, the UI thread answers them)
    void KeepOffer(int friendId, const FriendOffer& offer);
    bool HoldsOffer(int friendId, uint32_t offerId) const;
    std::optional<FriendOffer> TakeOffer(int friendId, uint32_t offerId);
    // The receiving job of an accepted offer: in the download folder under the offered name made
    // plain (a fresh name when that one is taken), registered as a friend job with the friend
    // as partner, not started. Null when the file cannot be made or the id is in use.
    std::shared_ptr<CTransFile> Accept(const OnlineUser& sender, const FriendOffer& offer);

    // ---- the friend's answers (session thread); each only for a job made with that friend
    // 1216: the friend becomes the sending job's partner. The job's name, or nullopt.
    std::optional<std::string> OnAccepted(const OnlineUser& friendRecord, uint32_t fileId);
    // 1217: the job goes. Its name, or nullopt.
    std::optional<std::string> OnRefused(int friendId, uint32_t fileId);
    // 1218: the job is complete and stopped. Its finished line, or nullopt.
    std::optional<std::string> OnFinished(int friendId, uint32_t fileId);

    // ---- the chat's periodic check (UI thread)
    // The jobs with `friendId` whose partner list names the friend.
    std::vector<std::shared_ptr<CTransFile>> JobsWithPartner(int friendId) const;
    // Takes the job out of every table and destroys it (stopped with report).
    void Remove(uint32_t fileId);
    // What a progress window shows: a receiving job recounts its packs; a sending one tells the
    // share of the file it has sent.
    static float Percent(CTransFile& job);

    // The `transfers` of a chat's automation state: the offers held and the jobs with the friend.
    void Describe(int friendId, const std::set<uint32_t>& windows, nlohmann::json& out) const;

private:
    std::shared_ptr<CTransFile> JobOf(int friendId, uint32_t fileId) const;
    bool PathTaken(const std::string& path) const;

    TransferHost& transfers_;
    OfferIdAllocator ids_;
    mutable std::mutex lock_;
    std::map<int, std::map<uint32_t, FriendOffer>> received_;  // friend -> offer id ->
    std::map<uint32_t, int> friendOf_;                          // file id -> friend, jobs made here
};
