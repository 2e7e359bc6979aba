#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "client/guide/GuideLogic.h"
#include "client/transfer/TransferListCtrl.h"
#include "client/transfer/TransferListLogic.h"

class CShareFileListCtrl;
class CTransFile;

// What the lists ask of the main window: the search window, the share command, the outlook
// bar's downloads folder, and the desktop's player and file manager.
struct TransferListActions {
    std::function<void()> openSearch;                       // 32802
    std::function<void()> shareFilm;                        // 32803
    std::function<void()> showDownloads;                    // the folder "电影下载"
    std::function<void(const QString& path)> play;          // the external player
    std::function<void(const QString& folder)> openFolder;  // the file manager
};

// The downloads list (control 1001, folder "电影下载"): columns "名称", "进度", "速率"; a row per
// download with its job's file id. The right-click menu acts on the row last hit by a right
// click; the main window's status timer refreshes the rates every 2 s.
class CDownFileListCtrl : public TransferListCtrl {
    Q_OBJECT
public:
    static constexpr int kControlId = 1001;
    static constexpr int kColName = 0, kColPercent = 1, kColRate = 2;

    CDownFileListCtrl(TransferHost& host, QWidget* parent = nullptr);

    void SetActions(TransferListActions actions) { actions_ = std::move(actions); }
    // Where a deleted finished download goes on being offered.
    void SetShareList(CShareFileListCtrl* shares) { shares_ = shares; }
    // 123 "设为今日影视" for privileged users.
    void SetTodayFilmCommand(TodayFilmCommand command) { todayFilm_ = std::move(command); }

    // A new download: the name with icon 1 and "0%".
    int AddDownloadRow(const CTransFile& job);
    // A download loaded from FileList.dat: icon 4 when complete, else 1; the percentage as
    // "%0.2f"; the rate table gets its received count.
    int AddLoadedRow(const CTransFile& job);

    // The room's and friends' download of a job that is already listed: started again unless it
    // runs; its row shows icon 1, or 4 when complete.
    void StartTrans(uint32_t fileId);
    // Every 2000 ms: the rates and percentages, and the finished downloads.
    void UpdateDownRate();
    // The transfer was forbidden: the row keeps its texts and gets icon 3.
    void ShowForbidden(uint32_t fileId);

    int RememberedRow() const { return remembered_; }
    void OnRightClick(int row) override;
    // A command of the menu, on the remembered row.
    void RunCommand(int id);
    void OnStartTrans();
    void OnStopTrans();
    void OnDelTrans();
    void OnPlay();
    void OnOpenFolder();

private:
    std::shared_ptr<CTransFile> RememberedJob() const;

    TransferListActions actions_;
    CShareFileListCtrl* shares_ = nullptr;
    TodayFilmCommand todayFilm_;
    DownRateTable rates_;
    int remembered_ = 0;  // the row of the last right click, -1 for none
};
