#pragma once

#include <functional>

#include "client/guide/GuideLogic.h"
#include "client/transfer/TransferListCtrl.h"

class CTransFile;

// The shared-file list (control 1002, folder "电影共享"): columns "标识" (the file id), "名称",
// "路径"; a row per share with its job's file id. Its menu withdraws the selected share or
// shares another file.
class CShareFileListCtrl : public TransferListCtrl {
    Q_OBJECT
public:
    static constexpr int kControlId = 1002;
    static constexpr int kColId = 0, kColName = 1, kColPath = 2;

    CShareFileListCtrl(TransferHost& host, QWidget* parent = nullptr);

    // "添加共享" (32803): the main window's share command.
    void SetShareCommand(std::function<void()> share) { share_ = std::move(share); }
    // 123 "设为今日影视" for privileged users.
    void SetTodayFilmCommand(TodayFilmCommand command) { todayFilm_ = std::move(command); }

    // A share: the file id as "%d", the name, the path; icon 0.
    int AddShareRow(const CTransFile& job);
    // The transfer was forbidden: the row gets icon 3.
    void ShowForbidden(uint32_t fileId);

    void OnRightClick(int row) override;
    void RunCommand(int id);
    // 104: withdraws the selected share, asking whether its file goes too.
    void OnDelTrans();

private:
    std::function<void()> share_;
    TodayFilmCommand todayFilm_;
};
