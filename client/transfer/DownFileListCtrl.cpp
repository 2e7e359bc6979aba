/*
 * Keeps the rows of a download table in step with the transfer host's jobs and carries out the
 * commands of its right-click menu. A row is tied to its job by file id, and the job is fetched
 * from the host anew for each action, so a row can outlast its job. OnRightClick stores the row
 * that was hit, and RunCommand passes the chosen id to a handler that finds its job through
 * RememberedJob. UpdateDownRate runs apart from the menu and copies what the rate table reports
 * into the cells.
 */
#include "client/transfer/DownFileListCtrl.h"

#include "client/platform/MessageBox.h"
#include "client/transfer/ShareFileListCtrl.h"
#include "client/transfer/TransferHost.h"
#include "common/ErrorLog.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

// The titles must stay in the order of kColName, kColPercent and kColRate (0, 1, 2), because
// UpdateDownRate writes its cells by those numbers.
CDownFileListCtrl::CDownFileListCtrl(TransferHost& host, QWidget* parent)
    : TransferListCtrl(host, {Q("名称"), Q("进度"), Q("速率")}, {90, 60, 60}, parent) {
    setObjectName(QString::number(kControlId));
}

int CDownFileListCtrl::AddDownloadRow(const CTransFile& job) {
    return AddRow(job.FileId(), {Q(job.FileName()), Q(kTextStartPercent), QString()}, kIconRunning);
}

int CDownFileListCtrl::AddLoadedRow(const CTransFile& job) {
    // Unlike a new download, a loaded one may already hold packs, so the rate table learns that
    // count before its first refresh.
    rates_.Seed(job.FileId(), job.ReceivedCount());
    return AddRow(job.FileId(),
                  {Q(job.FileName()), Q(LoadedPercentText(job.Percentage())), QString()},
                  job.Complete() ? kIconFinished : kIconRunning);
}

void CDownFileListCtrl::StartTrans(uint32_t fileId) {
    std::shared_ptr<CTransFile> job = host_.FindJob(fileId);
    // A running job returns before its row is looked up, so its icon stays as it is.
    if (!job || job->Running()) return;
    int row = FindRow(fileId);
    if (job->Complete()) {
        if (row >= 0) SetRowIcon(row, kIconFinished);
        return;
    }
    host_.StartDownload(fileId);
    // The job is started even when it has no row here; only the icon depends on one.
    if (row >= 0) SetRowIcon(row, kIconRunning);
}

void CDownFileListCtrl::UpdateDownRate() {
    Guarded("CDownFileListCtrl::UpdateDownRate", [&] {
        for (int row = 0; row < RowCount(); ++row) {
            std::shared_ptr<CTransFile> job = host_.FindJob(RowFileId(row));
            if (!job) continue;
            DownRowState state{job->FileId(), job->Complete(), job->ReceivedCount(),
                               job->Percentage(), RowIcon(row)};
            // Refresh works on the snapshot in `state`, and its answer names only what is to
            // change: an unset icon or an empty text leaves that cell alone.
            DownRowUpdate update = rates_.Refresh(state);
            if (update.icon) SetRowIcon(row, *update.icon);
            if (!update.percent.empty()) SetRowText(row, kColPercent, Q(update.percent));
            if (!update.rate.empty()) SetRowText(row, kColRate, Q(update.rate));
            if (update.sendFinished) job->SendTransFinishedPer();
        }
    });
}

void CDownFileListCtrl::ShowForbidden(uint32_t fileId) {
    int row = FindRow(fileId);
    if (row >= 0) SetRowIcon(row, kIconForbidden);
}

void CDownFileListCtrl::OnRightClick(int row) {
    // Stored even when it is -1 (a click beside the rows), so that a command does not act on the
    // row of an earlier click.
    remembered_ = row;
    std::vector<MenuEntry> menu = DownListMenu(row >= 0);
    if (row >= 0) menu = WithTodayFilmEntry(std::move(menu), todayFilm_.Offered());
    int id = PopupMenuChoice(this, menu);
    // 0 means that no command was chosen.
    if (id != 0) RunCommand(id);
}

void CDownFileListCtrl::RunCommand(int id) {
    switch (id) {
        case kCmdStartTrans:
            Guarded("CDownFileListCtrl::OnStartTrans", [&] { OnStartTrans(); });
            break;
        case kCmdStopTrans:
            Guarded("CDownFileListCtrl::OnStopTrans", [&] { OnStopTrans(); });
            break;
        case kCmdDelTrans:
            Guarded("CDownFileListCtrl::OnDelTrans", [&] { OnDelTrans(); });
            break;
        case kCmdPlay:
            Guarded("CDownFileListCtrl::OnPlay", [&] { OnPlay(); });
            break;
        case kCmdOpenFolder:
            Guarded("CDownFileListCtrl::OnOpenFolder", [&] { OnOpenFolder(); });
            break;
        case kCmdFilmSearch:
            if (actions_.openSearch) actions_.openSearch();
            break;
        case kCmdSetTodayMovie:
            Guarded("CDownFileListCtrl::OnSetTodayMovie", [&] {
                std::shared_ptr<CTransFile> job = RememberedJob();
                // Tested again because RunCommand is public and can be reached without the menu
                // that hides this entry.
                if (job && todayFilm_.Offered()) todayFilm_.set(job->FileId());
            });
            break;
        default:
            break;
    }
}

std::shared_ptr<CTransFile> CDownFileListCtrl::RememberedJob() const {
    // Rows may have been removed since the click, so the remembered index can lie past the end.
    // The result is also null when the host no longer has the job.
    if (remembered_ < 0 || remembered_ >= RowCount()) return nullptr;
    return host_.FindJob(RowFileId(remembered_));
}

void CDownFileListCtrl::OnStartTrans() {
    std::shared_ptr<CTransFile> job = RememberedJob();
    if (!job) {
        ShowMessageBox(this, Q(kTextChooseFile));
        return;
    }
    if (job->Complete()) {
        SetRowIcon(remembered_, kIconFinished);
        return;
    }
    // The icon is set even if the job already runs, which puts it right on a row that showed
    // another one.
    if (!job->Running()) host_.StartDownload(job->FileId());
    SetRowIcon(remembered_, kIconRunning);
}

void CDownFileListCtrl::OnStopTrans() {
    std::shared_ptr<CTransFile> job = RememberedJob();
    if (!job) {
        ShowMessageBox(this, Q(kTextChooseFile));
        return;
    }
    if (job->Complete()) {
        SetRowIcon(remembered_, kIconFinished);
        return;
    }
    // There is no Running() test here, so a job that already stands still is passed to the host as
    // well.
    host_.StopDownload(job->FileId());
    SetRowIcon(remembered_, kIconStopped);
}

void CDownFileListCtrl::OnDelTrans() {
    std::shared_ptr<CTransFile> job = RememberedJob();
    if (!job) {
        ShowMessageBox(this, Q(kTextChooseFile));
        return;
    }
    if (ShowMessageBox(this, Q(kAskDeleteDownload), QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Question, Q(kCaptionConfirm)) != QMessageBox::Yes)
        return;
    const uint32_t fileId = job->FileId();
    // The rows may have changed while the box was open.
    const int row = FindRow(fileId);
    // Completeness is read after the question was answered, so a download that finished while the
    // box was open becomes a share and is not deleted. The shared pointer keeps the job usable for
    // AddShareRow.
    if (job->Complete()) {
        // A finished download goes on being offered, now as a share.
        if (host_.FinishedDownloadToShare(fileId) && shares_) shares_->AddShareRow(*job);
    } else {
        host_.DeleteDownload(fileId);
    }
    rates_.Forget(fileId);
    if (row >= 0) RemoveRow(row);
    // Removing a row moves the later ones up: after deleting row 2, the old row 3 is row 2, and a
    // kept index would aim the next command at it. With -1, RememberedJob returns null until the
    // next right click.
    remembered_ = -1;
}

void CDownFileListCtrl::OnPlay() {
    std::shared_ptr<CTransFile> job = RememberedJob();
    if (job && actions_.play) actions_.play(Q(job->LocalPath()));
}

void CDownFileListCtrl::OnOpenFolder() {
    std::shared_ptr<CTransFile> job = RememberedJob();
    // Without a job the general download folder is opened, so this command also works from a click
    // beside the rows.
    std::string folder = job ? FolderOfPath(job->LocalPath()) : host_.DownloadFolder();
    if (actions_.openFolder) actions_.openFolder(Q(folder));
}
