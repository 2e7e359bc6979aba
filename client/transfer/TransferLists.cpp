/*
 * Creates the downloads and shares lists, registers itself as the host's view, and turns share,
 * download and offer requests into host jobs. On a request, a new row is added only when the host
 * reports success with a job; in the other direction, the host's callbacks add rows for loaded
 * jobs or mark forbidden ones. The lists are held through weak pointers because a parent widget
 * may destroy them first, so code after construction tests a list before using it.
 */
#include "client/transfer/TransferLists.h"

#include "client/chat/ChatSanitizer.h"
#include "client/platform/FileDialogs.h"
#include "client/platform/MessageBox.h"
#include "common/Gbk.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

TransferLists* g_current = nullptr;

}  // namespace

TransferLists::TransferLists(TransferHost& host, TransferListActions actions)
    : host_(host), actions_(std::move(actions)) {
    downloads_ = new CDownFileListCtrl(host_);
    shares_ = new CShareFileListCtrl(host_);
    // This has to be the member: the constructor parameter of nearly the same name has already
    // been moved from.
    downloads_->SetActions(actions_);
    downloads_->SetShareList(shares_);
    shares_->SetShareCommand(actions_.shareFilm);
    // Registered only once both lists exist and are wired, so a callback finds them ready.
    host_.SetView(this);
    g_current = this;
}

TransferLists::~TransferLists() {
    // If a newer instance has taken the pointer meanwhile, it stays current.
    if (g_current == this) g_current = nullptr;
    // Detached before the lists are deleted, so the host no longer holds a pointer to this object
    // while it is torn down.
    host_.SetView(nullptr);
    // Lists no parent took are ours.
    if (downloads_ && !downloads_->parent()) delete downloads_.data();
    if (shares_ && !shares_->parent()) delete shares_.data();
}

TransferLists* TransferLists::Current() { return g_current; }

void TransferLists::OnMovieShare(QWidget* parent) {
    // "*.*" of the old filter meant every file.
    QString path = GetOpenFilePath(parent, QString(), QString(), QStringLiteral("*.* (*)"));
    if (path.isEmpty()) return;
    ShareFile(path.toStdString(), parent);
}

bool TransferLists::ShareFile(const std::string& path, QWidget* parent) {
    auto forbidden = [](const std::string& p) { return ForbiddenWords::Shared().Contains(p); };
    // The word test travels as a callback, and its verdict comes back as kForbiddenWord. Each
    // refusal below shows its box and returns before a row is made.
    JobOutcome<ShareResult> outcome = host_.ShareFile(path, forbidden);
    switch (outcome.result) {
        case ShareResult::kShared:
            break;
        case ShareResult::kAlreadyShared:
            ShowMessageBox(parent, Q(kTextAlreadyShared));
            return false;
        case ShareResult::kForbiddenWord:
            ShowMessageBox(parent, Q(kTextForbiddenWords), QMessageBox::Ok, QMessageBox::Warning,
                           Q(kCaptionWarning));
            return false;
        case ShareResult::kCannotOpen:
            ShowMessageBox(parent, Q(kTextCannotOpen));
            return false;
        case ShareResult::kTooLarge:
            ShowMessageBox(parent, Q(kTextTooLarge), QMessageBox::Ok, QMessageBox::Warning,
                           Q(kCaptionWarning));
            return false;
    }
    if (outcome.job && shares_) shares_->AddShareRow(*outcome.job);
    return true;
}

DownloadResult TransferLists::DownloadFilm(const FriendOffer& film, bool ordered) {
    JobOutcome<DownloadResult> outcome = host_.Download(film, ordered);
    // A refusal goes back without a message box, so telling the user is up to the caller.
    if (outcome.result != DownloadResult::kStarted) return outcome.result;
    if (outcome.job && downloads_) downloads_->AddDownloadRow(*outcome.job);
    if (actions_.showDownloads) actions_.showDownloads();
    return outcome.result;
}

void TransferLists::DownloadRoomFilm(const FriendOffer& offer, QWidget* parent) {
    if (offer.fileId == 0) return;
    // Looked up before Download so that a film already in the job table is started again instead
    // of being requested as a new job.
    if (host_.FindJob(offer.fileId)) {
        if (downloads_) downloads_->StartTrans(offer.fileId);
        ShowMessageBox(parent, Q(kTextAlreadyListed), QMessageBox::Ok, QMessageBox::Information,
                       Q(kCaptionConfirm));
        return;
    }
    // Unlike DownloadFilm, this path does not call `showDownloads`, so the view stays where it is.
    JobOutcome<DownloadResult> outcome = host_.Download(offer);
    if (outcome.result == DownloadResult::kStarted && outcome.job && downloads_)
        downloads_->AddDownloadRow(*outcome.job);
}

std::optional<FriendOffer> TransferLists::OfferRoomFilm(const std::string& path) {
    // A job that already has this path is reused and gets no second row.
    std::shared_ptr<CTransFile> job = host_.FindJobByPath(path);
    if (!job) {
        // The film plays already: the room offers it without the share command's word test.
        JobOutcome<ShareResult> outcome =
            host_.ShareFile(path, [](const std::string&) { return false; });
        // Both tests are needed: `job` is dereferenced below, so a success without a job must also
        // end here.
        if (outcome.result != ShareResult::kShared || !outcome.job) return std::nullopt;
        job = outcome.job;
        if (shares_) shares_->AddShareRow(*job);
    }
    FriendOffer offer;
    offer.fileId = job->FileId();
    // Job names are UTF-8, while offers carry GBK.
    offer.fileName = Gbk::FromUtf8(job->FileName());
    offer.fileSize = job->Size();
    return offer;
}

void TransferLists::OnDownloadLoaded(const std::shared_ptr<CTransFile>& job) {
    // A saved job may already be partly or fully received, so it takes a different row call than a
    // fresh download does.
    if (job && downloads_) downloads_->AddLoadedRow(*job);
}

void TransferLists::OnShareLoaded(const std::shared_ptr<CTransFile>& job) {
    if (job && shares_) shares_->AddShareRow(*job);
}

void TransferLists::OnTransferForbidden(uint32_t fileId, bool receiving) {
    if (receiving) {
        if (downloads_) downloads_->ShowForbidden(fileId);
    } else if (shares_) {
        shares_->ShowForbidden(fileId);
    }
}
