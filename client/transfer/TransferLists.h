#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "client/transfer/DownFileListCtrl.h"
#include "client/transfer/ShareFileListCtrl.h"
#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferView.h"

class QWidget;

// The main window's transfer lists over the transfer host: the downloads list and the
// shared-file list with what makes their rows (the loaded jobs, a share, a download from a
// film record) and what marks them (a forbidden transfer). The main window makes one and puts
// the two lists into its outlook bar; the search window and the room window download through
// it. UI thread only.
class TransferLists : public ITransferView {
public:
    TransferLists(TransferHost& host, TransferListActions actions);
    ~TransferLists() override;
    TransferLists(const TransferLists&) = delete;
    TransferLists& operator=(const TransferLists&) = delete;

    // The process's lists while they exist (the room window's "下载" finds them here).
    static TransferLists* Current();

    CDownFileListCtrl* Downloads() const { return downloads_; }
    CShareFileListCtrl* Shares() const { return shares_; }
    TransferHost& Host() { return host_; }

    // OnMovieShare: the file dialog, then the share of the chosen file (messages over `parent`).
    void OnMovieShare(QWidget* parent);
    // The share of `path` (UTF-8) without the dialog; false when refused (the box was shown).
    bool ShareFile(const std::string& path, QWidget* parent);
    // A download of a film record (name in GBK): a receiving job and its row with icon 1 and
    // "0%"; the outlook bar shows the downloads. kAlreadyListed when the job table has it.
    // `ordered`: the film plays while it arrives (today's films).
    DownloadResult DownloadFilm(const FriendOffer& film, bool ordered = false);
    // The room's "下载" of the holder's film offer: a listed film is started again and the box
    // "文件已经在下载列表！" (caption "确认") shown; otherwise a new download.
    void DownloadRoomFilm(const FriendOffer& offer, QWidget* parent);
    // The room holder's film at `path` (UTF-8) as the room's film offer: the share that has
    // this path, or a new share (with its row). Nothing when the file cannot be shared.
    std::optional<FriendOffer> OfferRoomFilm(const std::string& path);

    // ---- ITransferView
    void OnDownloadLoaded(const std::shared_ptr<CTransFile>& job) override;
    void OnShareLoaded(const std::shared_ptr<CTransFile>& job) override;
    void OnTransferForbidden(uint32_t fileId, bool receiving) override;

private:
    TransferHost& host_;
    TransferListActions actions_;
    // Parent-owned once the outlook bar takes them; QPointer notices when the bar goes first.
    QPointer<CDownFileListCtrl> downloads_;
    QPointer<CShareFileListCtrl> shares_;
};
