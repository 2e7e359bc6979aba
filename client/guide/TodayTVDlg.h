#pragma once

#include <QDialog>
#include <QWidget>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "client/guide/GuideLinks.h"
#include "client/guide/GuideLogic.h"
#include "client/platform/Automation.h"
#include "client/platform/WindowMessage.h"
#include "client/platform/WindowMessages.h"
#include "protocol/StationRecord.h"

class CMedia_player;
class CRealPlayer;
class GuideListCtrl;
class QLabel;
class QLineEdit;
class QPushButton;

// The new station dialog (228 "新电台"): name 1009 and address 1161; 确定 refuses empty fields
// and stays open.
class CNewTodayTvDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 228, kEditName = 1009, kEditAddress = 1161;
    explicit CNewTodayTvDlg(QWidget* parent);
    const StationRecord& Station() const { return station_; }
    void accept() override;

private:
    QLineEdit *name_ = nullptr, *address_ = nullptr;
    StationRecord station_;
};

// The guide's TV page (dialog 226): the stations, each played by the embedded player 1142
// (rtsp:// and .rm), the second embedded player 1147, or opened as a web page in the desktop's
// browser (its address shown in 1148 inside 1165), as its address says.
class CTodayTVDlg : public QWidget, public AutomationTarget {
    Q_OBJECT
public:
    static constexpr int kDialogId = 226;
    static constexpr int kList = 1160, kMessage = 1003, kRealPlayer = 1142, kMediaPlayer = 1147,
                         kWebFrame = 1165, kWeb = 1148;

    CTodayTVDlg(GuideLinks links, QWidget* parent);
    ~CTodayTVDlg() override;

    WindowHandle Handle() const { return messages_->Handle(); }

    // 32987: one station record.
    void AddStation(std::span<const uint8_t> record);
    // GetTodayTV: the list and its records go, then 1131.
    void GetTodayTV();
    void OnPlay();
    void OnAddStation();
    void OnDelStation();
    void OnFullScreen();
    // The guide closes (or the page ends): both players stop, the web page is let go.
    void Close();

    const std::vector<StationRecord>& Stations() const { return stations_; }
    void AutomationDescribe(nlohmann::json& out) const override;

private:
    void OnRightClick(int row);
    void Show(StationPlayer which);
    void Insert(const StationRecord& station);

    GuideLinks links_;
    std::vector<int> lastMenu_;  // the commands of the last pop-up menu shown
    std::unique_ptr<MessageWindow> messages_;
    GuideListCtrl* list_ = nullptr;
    QLabel* message_ = nullptr;
    CRealPlayer* real_ = nullptr;
    CMedia_player* media_ = nullptr;
    QLabel* webFrame_ = nullptr;
    QLabel* web_ = nullptr;
    QPushButton* fullScreen_ = nullptr;
    std::vector<StationRecord> stations_;
};
