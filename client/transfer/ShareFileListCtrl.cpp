/*
 * Fills the list of shared files and carries out its popup menu. A right click yields a command
 * id, which RunCommand passes to the withdrawal, the share callback or the today's-film callback.
 * The file id given to a row ties the list to the host, and later calls find the row by it.
 */
#include "client/transfer/ShareFileListCtrl.h"

#include "client/platform/MessageBox.h"
#include "client/transfer/TransferHost.h"
#include "common/ErrorLog.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

CShareFileListCtrl::CShareFileListCtrl(TransferHost& host, QWidget* parent)
    : TransferListCtrl(host, {Q("标识"), Q("名称"), Q("路径")}, {60, 100, 150}, parent) {
    setObjectName(QString::number(kControlId));
}

int CShareFileListCtrl::AddShareRow(const CTransFile& job) {
    return AddRow(job.FileId(),
                  {Q(FileIdText(job.FileId())), Q(job.FileName()), Q(job.LocalPath())},
                  kIconStopped);
}

void CShareFileListCtrl::ShowForbidden(uint32_t fileId) {
    int row = FindRow(fileId);
    if (row >= 0) SetRowIcon(row, kIconForbidden);
}

// The clicked row is ignored: the commands act on the current item. An id of 0 runs nothing.
void CShareFileListCtrl::OnRightClick(int) {
    int id = PopupMenuChoice(this, WithTodayFilmEntry(ShareListMenu(), todayFilm_.Offered()));
    if (id != 0) RunCommand(id);
}

void CShareFileListCtrl::RunCommand(int id) {
    if (id == kCmdDelTrans)
        Guarded("CShareFileListCtrl::OnDelTrans", [&] { OnDelTrans(); });
    else if (id == kCmdFilmShare && share_)
        share_();
    else if (id == kCmdSetTodayMovie)
        Guarded("CShareFileListCtrl::OnSetTodayMovie", [&] {
            QTreeWidgetItem* item = currentItem();
            // Qt can keep a current item that is not selected, so both are checked.
            if (item && item->isSelected() && todayFilm_.Offered())
                todayFilm_.set(RowFileId(indexOfTopLevelItem(item)));
        });
}

void CShareFileListCtrl::OnDelTrans() {
    QTreeWidgetItem* item = currentItem();
    if (!item || !item->isSelected()) {
        ShowMessageBox(this, Q(kTextChooseFile));
        return;
    }
    const uint32_t fileId = RowFileId(indexOfTopLevelItem(item));
    // Yes passes true to DeleteShare and No passes false; both then remove the row, while Cancel
    // changes nothing.
    QMessageBox::StandardButton answer = ShowMessageBox(
        this, Q(kAskDeleteShareFiles), QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
        QMessageBox::Question, Q(kCaptionConfirm));
    if (answer == QMessageBox::Cancel) return;
    host_.DeleteShare(fileId, answer == QMessageBox::Yes);
    // Looked up again by id, as rows can shift while the message box runs its event loop.
    int row = FindRow(fileId);
    if (row >= 0) RemoveRow(row);
}
