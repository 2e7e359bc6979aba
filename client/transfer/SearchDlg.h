#pragma once

#include <QDialog>
#include <functional>
#include <span>

#include "client/guide/GuideLogic.h"
#include "client/transfer/TransferListLogic.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class TransferLists;

// The film search window (dialog 129, no caption): the keyword 1002, "搜索" 999, "下载" 105 and
// the results list 1000 ("编号", "文件名称", "大小"). Made once by the main window, modeless,
// then only shown and hidden; it runs one search with its empty keyword when it is made.
class CSearchDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 129;
    static constexpr int kEditKeyword = 1002, kComboHidden = 1003, kBtnSearch = 999,
                         kBtnDownload = 105, kListResults = 1000;

    // `sendSearch` sends 1121 with the record (the session).
    CSearchDlg(TransferLists& lists, std::function<void(const FilmSearchRecord&)> sendSearch,
               QWidget* parent = nullptr);

    // 999: a new search for the keyword; the results so far go.
    void OnBnClickedButtonSearch();
    // 32982: one result (the 144-byte film record); the same file id twice makes one row.
    void AddTransFile(std::span<const uint8_t> record);
    // 105: downloads the selected film.
    void OnDownLoad();
    // 123 "设为今日影视" for privileged users: the selected film becomes today's film.
    void SetTodayFilmCommand(TodayFilmCommand command) { todayFilm_ = std::move(command); }
    void OnSetTodayMovie();

    const FilmSearchResults& Results() const { return results_; }

private:
    void OnListContextMenu(const QPoint& pos);
    bool RowSelected() const;

    TransferLists& lists_;
    std::function<void(const FilmSearchRecord&)> sendSearch_;
    QLineEdit* keyword_ = nullptr;
    QComboBox* hidden_ = nullptr;
    QPushButton* search_ = nullptr;
    QPushButton* download_ = nullptr;
    QTreeWidget* list_ = nullptr;
    FilmSearchResults results_;
    TodayFilmCommand todayFilm_;
};
