/*
 * Carries files between this side and one friend of a chat: it offers them, answers the friend's
 * offers and follows the running transfers. The offers and jobs live in the FriendFiles passed in,
 * while messages and page lines go out through the hooks. An accepted offer becomes a job, and the
 * timer then finds it, gives it a progress window and later clears both away. Windows are keyed by
 * file id, and that map decides which transfers still need one. Folders of received files are
 * remembered, so that a clicked folder link can be checked against them.
 */
#include "client/friends/FriendChatFiles.h"

#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "client/chat/ChatSanitizer.h"
#include "client/friends/FriendFiles.h"
#include "client/friends/FriendLogic.h"
#include "client/friends/FriendTransFileProgDlg.h"
#include "client/platform/FileDialogs.h"
#include "client/transfer/TransFile.h"
#include "client/transfer/TransferListLogic.h"
#include "common/ErrorLog.h"
#include "common/Gbk.h"
#include "protocol/ServerMsg.h"

FriendChatFiles::FriendChatFiles(FriendFiles& files, int friendId, Hooks hooks, QWidget* chat)
    : files_(files), friendId_(friendId), hooks_(std::move(hooks)), chat_(chat) {
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this,
            [this] { Guarded("CFriendChatDlg::OnTimer", [&] { OnTimer(); }); });
    timer_->start(kCheckMs);
}

FriendChatFiles::~FriendChatFiles() { CloseAll(); }

void FriendChatFiles::OnMenuTransfile() {
    const QString path = GetOpenFilePath(chat_, QStringLiteral("发送文件"), QString(),
                                         QStringLiteral("*.* (*)"));
    if (path.isEmpty()) return;
    Offer(path.toStdString());
}

void FriendChatFiles::Offer(const std::string& path) {
    std::optional<FriendOffer> offer = files_.MakeOffer(friendId_, path);
    if (!offer) return;
    const auto payload = offer->Packed();
    hooks_.sendToFriend(MSG_FILE_OFFER, payload);
    hooks_.addLine(OfferSentLine());
}

bool FriendChatFiles::HoldsOffer(uint32_t offerId) const {
    return files_.HoldsOffer(friendId_, offerId);
}

// The offer is taken out first, and when none comes back the click has no effect: no message goes
// out and the line stays.
void FriendChatFiles::Answer(const AnswerLink& link) {
    const uint32_t offerId = static_cast<uint32_t>(link.number);
    std::optional<FriendOffer> offer = files_.TakeOffer(friendId_, offerId);
    if (!offer) return;
    // The name comes as GBK from the other side and ends up in an HTML line, so it is converted to
    // UTF-8 and then escaped.
    const std::string fileName = EscapeHtml(Gbk::ToUtf8(offer->fileName));
    const auto payload = offer->Packed();
    if (link.action == LinkAction::AgreeTransFile) {
        std::optional<OnlineUser> sender = hooks_.friendRecord();
        std::shared_ptr<CTransFile> job;
        // The job stays null when there is no friend record or Accept gives none; both cases end
        // in the refusal below.
        if (sender) job = files_.Accept(*sender, *offer);
        // A file that cannot be made here is refused, so the sender's job does not wait.
        if (!job) {
            hooks_.sendToFriend(MSG_FILE_REFUSED, payload);
            hooks_.removeLine(link.token);
            // The line's wording follows the link's action, so a changed copy makes the page
            // report a refusal although the user agreed.
            AnswerLink refused = link;
            refused.action = LinkAction::RejectTransFile;
            hooks_.addLine(AnsweredLine(refused, hooks_.displayName(), fileName));
            return;
        }
        hooks_.sendToFriend(MSG_FILE_ACCEPTED, payload);
        hooks_.removeLine(link.token);
        hooks_.addLine(AnsweredLine(link, hooks_.displayName(), fileName));
        job->StartTrans(true);
        return;
    }
    hooks_.sendToFriend(MSG_FILE_REFUSED, payload);
    hooks_.removeLine(link.token);
    hooks_.addLine(AnsweredLine(link, hooks_.displayName(), fileName));
}

void FriendChatFiles::OnBrowseDir(const std::string& folder) {
    const std::string decoded = QUrl::fromPercentEncoding(QByteArray::fromStdString(folder)).toStdString();
    // The folder must match, after decoding, one stored by OnTimer for a finished transfer; other
    // paths are ignored.
    if (!folders_.count(decoded)) return;
    if (hooks_.openFolder) hooks_.openFolder(decoded);
}

CFriendTransFileProgDlg* FriendChatFiles::ProgressWindow(uint32_t fileId) const {
    auto w = windows_.find(fileId);
    return w == windows_.end() ? nullptr : w->second.data();
}

void FriendChatFiles::OnTimer() {
    // 1. A window for every transfer with this friend that has it as partner.
    for (const std::shared_ptr<CTransFile>& job : files_.JobsWithPartner(friendId_)) {
        // An entry whose window is already gone still counts, so its transfer gets no second
        // window before the step below forgets it.
        if (windows_.count(job->FileId())) continue;
        auto* w = new CFriendTransFileProgDlg(job, hooks_.sendToFriend, chat_);
        windows_[job->FileId()] = w;
        w->show();
    }
    // 2. Finished and stopped transfers.
    std::vector<uint32_t> ended;
    // Ids are only collected here, because Forget erases from the map and would invalidate this
    // loop's iterator.
    for (auto& [id, w] : windows_) {
        if (!w) {
            ended.push_back(id);
            continue;
        }
        CTransFile& job = *w->Job();
        const ProgressStep step = JudgeProgress(job.Receiving(), job.Running(), job.Complete());
        if (step == ProgressStep::kRunning) continue;
        if (step == ProgressStep::kArrived) {
            job.StopTrans(true);
            const std::string folder = FolderOfPath(job.LocalPath());
            folders_.insert(folder);
            hooks_.addLine(FinishedLine(job.FileName(), folder, false));
        }
        if (step == ProgressStep::kFailed)
            w->OnCancel();
        else
            w->OnOK();
        ended.push_back(id);
    }
    // 3. Their jobs and windows go.
    for (uint32_t id : ended) Forget(id);
}

void FriendChatFiles::Forget(uint32_t fileId) {
    files_.Remove(fileId);
    auto w = windows_.find(fileId);
    if (w == windows_.end()) return;
    // Deletion waits for the event loop, whereas CloseAll, which the destructor runs, deletes the
    // windows at once.
    if (w->second) w->second->deleteLater();
    windows_.erase(w);
}

void FriendChatFiles::CloseAll() {
    // Each window is cancelled before its job is removed, and erasing is left to a second loop
    // over the copied ids.
    std::vector<uint32_t> ids;
    for (auto& [id, w] : windows_) {
        if (w) w->OnCancel();
        ids.push_back(id);
    }
    for (uint32_t id : ids) {
        files_.Remove(id);
        auto w = windows_.find(id);
        if (w != windows_.end() && w->second) delete w->second.data();
        windows_.erase(id);
    }
}

void FriendChatFiles::Describe(nlohmann::json& out) const {
    std::set<uint32_t> shown;
    for (const auto& [id, w] : windows_)
        if (w) shown.insert(id);
    files_.Describe(friendId_, shown, out);
}
