#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/LocalFiles.h"
#include "client/platform/WindowMessage.h"
#include "client/transfer/PeerLinks.h"
#include "client/transfer/TransFile.h"
#include "client/transfer/TransferSink.h"
#include "client/transfer/TransferView.h"
#include "common/Event.h"
#include "protocol/ServerMsg.h"
#include "protocol/TransferRecords.h"
#include "protocol/WireRecords.h"

// Where a UDP transfer packet goes for a peer: host text and port.
struct TransferUdpDestination {
    std::string host;
    uint16_t port = 0;
};

// What the host needs of the rest of the client. ClientSystem fills it from the session's
// tables, the UDP side and the options; tests and the benchmark fill it with their own.
// Every member may be called from any thread without the host's lock held.
struct TransferHostLinks {
    // The own client number.
    std::function<uint32_t()> selfClient;
    // The peer's record in the online user table (read under the session's main lock).
    std::function<std::optional<OnlineUser>(uint32_t client)> findOnline;
    // A server message (header and payload).
    std::function<int(const ServerMsgHeader&, std::span<const uint8_t>)> sendServerMsg;
    // The peer's route kind (0 direct, 1 and 3 TCP, 2 relay).
    std::function<int(uint32_t client)> routeKind;
    // The UDP destination of a transfer packet by the peer's route: its transfer in port, or
    // its relay (or the server) at 9850. nullopt when there is none.
    std::function<std::optional<TransferUdpDestination>(const OnlineUser& peer)> udpDestination;
    // Sends one datagram from the transfer out socket (which pauses after it by itself).
    std::function<int(std::span<const uint8_t> datagram, const TransferUdpDestination& to)>
        sendUdp;
    // The options: pacing values and the download folder.
    std::function<OptionData()> options;
    // The profile folder (FileList.dat; "down/" when the options name no download folder).
    std::string profileFolder;
    // The main window's mailbox: a 1126 from a TCP peer connection goes there as
    // WM_TRANSFER_FORBIDDEN, as the server's does.
    WindowHandle mainWindow;
};

// Outcomes of the user's commands, for the lists to turn into their message texts.
enum class ShareResult {
    kShared,
    kAlreadyShared,   // a job has this path already ("该文件已经共享!")
    kForbiddenWord,   // the path holds a forbidden word ("有不文明或受禁止文字！")
    kCannotOpen,      // "文件无法打开,可能文件不存在或正在使用！"
    kTooLarge,        // 4 GiB or more: the 32-bit size cannot describe it
};
enum class DownloadResult {
    kStarted,
    kAlreadyListed,  // "文件已经在下载列表！"
};
template <class Result>
struct JobOutcome {
    Result result;
    std::shared_ptr<CTransFile> job;  // the new job on success
};

// The transfers of the main window: the job table, the friend job table, the partner table and
// the progress table behind one lock of their own (never held across disk or socket I/O), the
// request thread and the progress thread. It answers the session (ITransferSink) and the peer
// packets from the UDP transfer sockets and the TCP peer connections (ITransferPacketSink).
class TransferHost : public ITransferSink, public ITransferPacketSink, public ITransferJobHost {
public:
    static constexpr int kProgressIntervalMs = 5000;
    static constexpr int kIdlePassMs = 1000;
    // Bound of each worker at shutdown.
    static constexpr int kStopWaitMs = 1000;

    TransferHost();
    explicit TransferHost(TransferHostLinks links);
    // Stops the workers and destroys every job (each stops with report).
    ~TransferHost() override;
    TransferHost(const TransferHost&) = delete;
    TransferHost& operator=(const TransferHost&) = delete;

    void SetLinks(TransferHostLinks links);
    // The TCP side of the routes (kinds 1 and 3); null: TCP routes carry nothing.
    void SetTcpLinks(ITcpPeerLinks* links);
    // Who answers a peer's connect-back request (1301): the TCP peer connections.
    void SetConnectUserHandler(
        std::function<void(uint32_t peerClient, std::span<const uint8_t> request)> handler);
    // The lists; null to detach. UI thread.
    void SetView(ITransferView* view);

    // ---- start-up and shutdown
    // FileList.dat: one job per record, registered and started; the view gets each row.
    // UI thread, after the login.
    void LoadFileList();
    // Writes FileList.dat from the job table; false when it cannot be written.
    bool SaveFileList();
    // The request thread and the progress thread (after the login).
    void StartWorkers();
    // Ends both workers, at most kStopWaitMs each. Idempotent.
    void StopWorkers();
    // Destroys every job of both tables (each stops with report) and empties the tables.
    void DeleteAllJobs();

    // ---- the lists' commands (UI thread)
    // Shares the file at `path` (UTF-8): a job holding the whole file, registered, saved and
    // started. `forbidden` tells whether the path holds a forbidden word.
    JobOutcome<ShareResult> ShareFile(const std::string& path,
                                      const std::function<bool(const std::string&)>& forbidden);
    // A download of a film record (FriendOffer layout, name in GBK): a receiving job under a
    // safe, free name in the download folder, registered, saved and started.
    JobOutcome<DownloadResult> Download(const FriendOffer& film, bool ordered = false);
    // Starts a stopped, incomplete download (with report). False when there is no such job.
    bool StartDownload(uint32_t fileId);
    // Stops a download (with report) and drops its partner list.
    bool StopDownload(uint32_t fileId);
    // Deletes an unfinished download with its data and progress files.
    bool DeleteDownload(uint32_t fileId);
    // A finished download becomes a share (it keeps running); FileList.dat is saved.
    bool FinishedDownloadToShare(uint32_t fileId);
    // Withdraws a share, deleting its file when `deleteFile`.
    bool DeleteShare(uint32_t fileId, bool deleteFile);
    // 1126 from the server (the main window's WM_TRANSFER_FORBIDDEN) or a TCP peer: stops the
    // job and tells the view.
    void ForbidTransFile(uint32_t fileId);

    // ---- reads for the lists and the automation
    std::shared_ptr<CTransFile> FindJob(uint32_t fileId) const;
    std::shared_ptr<CTransFile> FindFriendJob(uint32_t fileId) const;
    std::vector<std::shared_ptr<CTransFile>> Jobs() const;
    // The file's partner list (a copy; empty when the file has no entry), for the tool tip.
    std::vector<TransferRecord> PartnersOf(uint32_t fileId) const;
    bool HasPartnerEntry(uint32_t fileId) const;
    // Every distinct client number of the partner lists (the route prober's transfer pass).
    std::vector<uint32_t> PartnerClients() const;
    std::optional<float> ReportedProgress(uint32_t fileId) const;
    // The job whose local path equals `path` without regard to case.
    std::shared_ptr<CTransFile> FindJobByPath(const std::string& path) const;
    // The download folder, ending in '/', created when missing.
    std::string DownloadFolder() override;
    // The automation "transfers" field.
    void DescribeState(nlohmann::json& out) const;

    // ---- registering jobs made elsewhere (rooms, friends, guide)
    // Puts the job into the job table (or the friend job table) with an empty partner list.
    bool RegisterJob(const std::shared_ptr<CTransFile>& job, bool friendJob = false);
    // Removes the file id from the tables (job, friend job, partner, progress); returns the job.
    std::shared_ptr<CTransFile> UnregisterJob(uint32_t fileId);

    // ---- the workers' single passes (tests and the benchmark drive them)
    // One pass of SendAbsentPackIdxThrd; returns whether any job had partners.
    bool RunRequestPass();
    // One pass of SendTransFileFinishedPerThrd.
    void RunProgressPass();
    // The request thread's sleep after a job's request with `partners` partners.
    static int RequestSleepMs(int intervalMs, size_t partners);
    // Whether a progress report is due: `stored` the last reported percentage (none yet).
    static bool ProgressReportDue(std::optional<float> stored, float percentage);

    // ---- ITransferSink (the session's receiving thread)
    void ProcessStartTransFile(std::span<const uint8_t> record) override;
    void ProcessStopTransFile(std::span<const uint8_t> record) override;
    void ProcessTransFinishedPer(uint32_t fileId, uint32_t partner, uint32_t percent) override;
    void ProcessTcpConnectUser(uint32_t peerClient, std::span<const uint8_t> request) override;
    void RestartTransfers() override;
    void ClearTransferProgress() override;

    // ---- ITransferPacketSink (the sockets' and connections' receiving threads)
    void OnPackRequest(std::span<const uint8_t> body) override;
    void SaveDataToFile(uint32_t fileId, std::span<const uint8_t> data, uint32_t length,
                        uint32_t packNumber, uint32_t sender) override;
    void OnFirbidTransFile(uint32_t fileId) override;
    // A whole UDP datagram of the transfer pair: 1124 and 1125 checked and handed on.
    void OnTransferDatagram(std::span<const uint8_t> datagram);

    // ---- ITransferJobHost
    uint32_t SelfClient() const override;
    TransferPacing Pacing() const override;
    std::optional<OnlineUser> FindOnline(uint32_t client) const override;
    void SendToPeer(const OnlineUser& peer, std::span<const uint8_t> packet) override;
    std::optional<std::vector<TransferRecord>> Partners(uint32_t fileId) const override;
    void StartTransFile(const FriendOffer& offer) override;
    void StopTransFile(const TransferRecord& record) override;
    void SendTransFinishedPer(uint32_t fileId, uint32_t percent) override;

    // Packets dropped before reaching a job (unknown file id, bad fields).
    uint64_t UnroutedPacks() const { return unrouted_.load(); }

private:
    void SendAbsentPackIdxThrd();
    void SendTransFileFinishedPerThrd();
    bool Nap(int ms);
    TransferHostLinks Links() const;
    // Whether `path` is taken by a file on disk or by a job's data or progress file.
    bool PathTaken(const std::string& path) const;

    mutable std::mutex linksLock_;
    TransferHostLinks links_;
    std::atomic<ITcpPeerLinks*> tcp_{nullptr};
    std::function<void(uint32_t, std::span<const uint8_t>)> connectUser_;  // under linksLock_
    ITransferView* view_ = nullptr;  // UI thread only

    // The transfer tables' lock and the tables.
    mutable std::recursive_mutex lock_;
    std::map<uint32_t, std::shared_ptr<CTransFile>> jobs_;
    std::map<uint32_t, std::shared_ptr<CTransFile>> friendJobs_;
    std::map<uint32_t, std::vector<TransferRecord>> partners_;
    std::map<uint32_t, float> progress_;

    // One FileList.dat write at a time, each from a fresh copy of the table.
    std::mutex saveLock_;

    std::atomic<uint64_t> unrouted_{0};

    std::mutex workersLock_;
    std::atomic<bool> stop_{false};
    std::thread requestThread_, progressThread_;
    Event requestExit_{true}, progressExit_{true};
    Event wake_;
    bool workersStopped_ = false;

    std::shared_ptr<const TransferHost*> stateHook_;
};
